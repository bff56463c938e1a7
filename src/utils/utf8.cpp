/*
 * Reads UTF-8 one character at a time and writes it back. Validation, lossy conversion and
 * trimming at the front step forward by the decoded length, which is at least 1, so their loops
 * end. Trimming at the back uses the backward reader, which looks for a start byte and then lets
 * the forward reader decide.
 */
#include "utils/utf8.hpp"

#include <cstdint>

namespace korvid::utils {

Utf8Char decode_utf8_multibyte(std::string_view text, std::size_t offset)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    auto const lead = byte(offset);
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        // The narrowed second-byte ranges reject what the lead byte alone cannot: overlong forms
        // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { kReplacementCharacter, 1, false, false };
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (offset + i >= text.size())
            return { kReplacementCharacter, i, false, true };
        auto const next = byte(offset + i);
        // The length covers the bytes accepted so far, not the one that failed. E2 82 41 stops at
        // i = 2, so 41 is read next as a character of its own.
        if (next < low || next > high)
            return { kReplacementCharacter, i, false, false };
        // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
        low = 0x80;
        high = 0xBF;
        // Six bits are added per byte: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return { value, need + 1, true, false };
}

Utf8Char decode_utf8_before(std::string_view text, std::size_t offset)
{
    auto const last = static_cast<std::uint8_t>(text[offset - 1]);
    if (last < 0x80)
        return { last, 1, true, false };
    // What reading forward from the nearest start within four bytes gives, when it ends here.
    auto const before = text.substr(0, offset);
    for (std::size_t back = 1; back <= 4 && back <= offset; ++back) {
        auto const lead = static_cast<std::uint8_t>(text[offset - back]);
        if ((lead & 0xC0) == 0x80 && back < 4 && back < offset)
            continue;
        auto decoded = decode_utf8(before, offset - back);
        // A shorter result means that the last byte does not belong to that sequence. For E2 82 AC
        // 80 the start is four bytes back but the character has three, so the final 80 is reported
        // alone.
        if (decoded.length == back)
            return decoded;
        break;
    }
    return { kReplacementCharacter, 1, false, false };
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto const decoded = decode_utf8(bytes, offset);
        if (!decoded.valid)
            return false;
        offset += decoded.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    // Only a first estimate: U+FFFD takes three bytes, so replacing single bad bytes can outgrow
    // it.
    text.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto const decoded = decode_utf8(bytes, offset);
        if (decoded.valid)
            text.append(bytes.substr(offset, decoded.length));
        else
            append_utf8(text, kReplacementCharacter);
        offset += decoded.length;
    }
    return text;
}

void append_utf8(std::string& out, char32_t c)
{
    // The size of the value picks one to four bytes. U+00E9 takes the two-byte form: 0xC0 | 3 and
    // 0x80 | 0x29 give C3 A9.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto const decoded = decode_utf8(text, 0);
        if (!decoded.valid || !is_unicode_white_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    // The emptiness check matters again, since the first loop may have removed everything and the
    // backward reader needs a byte before its offset.
    while (!text.empty()) {
        auto const decoded = decode_utf8_before(text, text.size());
        if (!decoded.valid || !is_unicode_white_space(decoded.code_point))
            break;
        text.remove_suffix(decoded.length);
    }
    return text;
}

}
