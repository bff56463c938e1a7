#include "bin/korvid-llm/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace korvid::llm {

namespace {

struct Decoded {
    char32_t code_point { 0 };
    std::size_t length { 0 }; // bytes taken; 0 when the sequence at the start is invalid
    std::size_t valid_prefix { 0 }; // for invalid sequences: bytes that still form a valid start
    bool incomplete { false }; // invalid only because the input ended
};

// One UTF-8 sequence at `bytes[at]`, with the well-formedness table of Unicode (no overlongs,
// no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    auto const lead = byte(at);
    if (lead < 0x80)
        return { lead, 1, 0, false };
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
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
        return { 0, 0, 0, false };
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size())
            return { 0, 0, i, true };
        auto const next = byte(at + i);
        if (next < low || next > high)
            return { 0, 0, i, false };
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
    }
    return { value, need + 1, 0, false };
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

}

std::string utf8_fault(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        auto const decoded = decode_one(bytes, at);
        if (decoded.length == 0) {
            if (decoded.incomplete)
                return fmt::format("incomplete utf-8 byte sequence from index {}", at);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", decoded.valid_prefix ? decoded.valid_prefix : 1, at);
        }
        at += decoded.length;
    }
    return {};
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto const decoded = decode_one(bytes, at);
        if (decoded.length == 0) {
            text += "\xEF\xBF\xBD";
            at += decoded.valid_prefix ? decoded.valid_prefix : 1;
            continue;
        }
        text.append(bytes.substr(at, decoded.length));
        at += decoded.length;
    }
    return text;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto const decoded = decode_one(text, 0);
        if (decoded.length == 0 || !is_white_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        auto const decoded = decode_one(text, start);
        if (decoded.length == 0 || !is_white_space(decoded.code_point))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string_view strip_leading_byte_order_marks(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom))
        text.remove_prefix(bom.size());
    return text;
}

}
