/*
 * Answers character-class questions and maps case for UTF-8 text with the help of ICU. ASCII takes
 * a short path through plain comparisons in nearly all of these functions; other characters go to
 * ICU's property tables, or through UTF-16 for the case mappings, since ICU's string functions
 * work on that. The scanning functions step with decode_at or decode_before and advance by the
 * decoded length, so they never cut a character in two. Trimming and splitting return views into
 * the caller's text, which has to outlive them.
 */
#include "audio_toolkit/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>

namespace korvid::audio_toolkit::text {

namespace {

constexpr char kRootLocale[] = "";

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string to_utf16(std::string_view text)
{
    std::u16string out;
    // The byte count is enough room: one to three UTF-8 bytes become one UTF-16 unit and four
    // bytes become two.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto decoded = decode_at(text, offset);
        offset += decoded.length;
        if (decoded.code_point <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(decoded.code_point));
        } else {
            // Characters above U+FFFF need a surrogate pair, for example U+1F600 becomes D83D
            // DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(decoded.code_point)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(decoded.code_point)));
        }
    }
    return out;
}

void append_utf16(std::string& out, char16_t const* units, int32_t length)
{
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(units, i, length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
}

enum class Mapping { Lower, Upper };

// Appends the mapped text to `out` without clearing it. The buffer allows three units for each
// source unit, enough for cases such as U+0390, whose upper-case form has three. If ICU still
// reports an overflow, it also returns the length needed, and the second attempt uses that.
void append_mapped(std::string& out, std::u16string const& source, Mapping mapping)
{
    if (source.empty())
        return;
    std::u16string buffer(source.size() * 3 + 4, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The status has to start afresh on each attempt, because ICU functions return at once
        // when they are handed a failure code.
        UErrorCode status = U_ZERO_ERROR;
        auto const* src = reinterpret_cast<UChar const*>(source.data());
        auto* dest = reinterpret_cast<UChar*>(buffer.data());
        auto capacity = static_cast<int32_t>(buffer.size());
        auto source_length = static_cast<int32_t>(source.size());
        int32_t length = mapping == Mapping::Lower
            ? u_strToLower(dest, capacity, src, source_length, kRootLocale, &status)
            : u_strToUpper(dest, capacity, src, source_length, kRootLocale, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            buffer.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(status))
            break;
        append_utf16(out, buffer.data(), length);
        return;
    }
    // ICU could not map: keep the text as it was rather than lose it.
    append_utf16(out, source.data(), static_cast<int32_t>(source.size()));
}

std::u16string single_char_utf16(char32_t code_point)
{
    std::u16string units;
    if (code_point <= 0xFFFF) {
        units.push_back(static_cast<char16_t>(code_point));
    } else {
        units.push_back(static_cast<char16_t>(U16_LEAD(code_point)));
        units.push_back(static_cast<char16_t>(U16_TRAIL(code_point)));
    }
    return units;
}

}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += decode_at(text, offset).length)
        ++count;
    return count;
}

// Wider than is_letter: the Roman numeral U+2167 is alphabetic and also numeric, but it is not a
// letter.
bool is_alphabetic(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c)
{
    if (c < 0x80)
        return c >= '0' && c <= '9';
    // Wider than is_decimal_digit: a superscript two has category No, so it counts here but not
    // there.
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_letter(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool is_decimal_digit(char32_t c)
{
    if (c < 0x80)
        return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_non_ascii_white_space(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Titlecase characters such as U+01C5 do not have the Uppercase property, so they give false.
bool is_uppercase(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// Not the same set as is_alphanumeric: a superscript two is alphanumeric but no word character,
// while a combining mark is a word character. An "a" followed by a combining diaeresis therefore
// has no word boundary inside it.
bool is_non_ascii_regex_word_char(char32_t c)
{
    auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || u_hasBinaryProperty(uc, UCHAR_JOIN_CONTROL))
        return true;
    auto mask = U_GET_GC_MASK(uc);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// The character is mapped without its neighbours, so a capital sigma always becomes the ordinary
// small sigma; only to_lower on a whole text can produce the final form.
void append_lower(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    append_mapped(out, single_char_utf16(c), Mapping::Lower);
}

void append_upper(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
        return;
    }
    append_mapped(out, single_char_utf16(c), Mapping::Upper);
}

std::string to_lower(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (char c : text)
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return out;
    }
    // The text goes to ICU in one piece because the mapping of a sigma depends on the letters
    // around it.
    append_mapped(out, to_utf16(text), Mapping::Lower);
    return out;
}

std::string to_upper(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (char c : text)
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
        return out;
    }
    append_mapped(out, to_utf16(text), Mapping::Upper);
    return out;
}

// Gives exactly one character for one character, so folded text keeps the character positions of
// its source. "ß" therefore stays "ß" and does not match "ss", while the Kelvin sign U+212A folds
// to "k".
char32_t fold_case(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string_view trim_white_space_start(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto decoded = decode_at(text, start);
        if (!is_white_space(decoded.code_point))
            break;
        start += decoded.length;
    }
    return text.substr(start);
}

std::string_view trim_white_space(std::string_view text)
{
    // Trimming the start first means `end` counts within the shortened view; a text of nothing but
    // white space is empty by now, and the loop below does not run.
    text = trim_white_space_start(text);
    std::size_t end = text.size();
    while (end > 0) {
        auto decoded = decode_before(text, end);
        if (!is_white_space(decoded.code_point))
            break;
        end -= decoded.length;
    }
    return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t offset = 0;
    // npos means that no word is open. For "a  b" the first space closes the word begun at 0, the
    // second finds none open and adds nothing, and "b" opens at 3.
    std::size_t word_start = std::string_view::npos;
    while (offset < text.size()) {
        auto decoded = decode_at(text, offset);
        if (is_white_space(decoded.code_point)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, offset - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = offset;
        }
        offset += decoded.length;
    }
    // A word that runs to the end of the text meets no white space to close it, so it is added
    // here.
    if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start));
    return words;
}

bool contains_alphanumeric(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_at(text, offset);
        if (is_alphanumeric(decoded.code_point))
            return true;
        offset += decoded.length;
    }
    return false;
}

}
