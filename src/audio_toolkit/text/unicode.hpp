#pragma once

// The Unicode facts the text rules rely on, answered by ICU: character classes, full case
// mappings (ß upper-cases to SS), simple case folding and white space. Text is UTF-8, read by
// the system's UTF-8 reader: an ill-formed sequence is one U+FFFD, so no input can throw.

#include "utils/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::audio_toolkit::text {

struct DecodedChar {
    char32_t code_point;
    std::size_t length; // bytes
};

// The character that starts at `offset` (which must be below text.size()).
inline DecodedChar decode_at(std::string_view text, std::size_t offset)
{
    auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80)
        return { byte, 1 };
    auto decoded = utils::decode_utf8_multibyte(text, offset);
    return { decoded.code_point, decoded.length };
}
// The character that ends at `offset` (which must be above 0).
inline DecodedChar decode_before(std::string_view text, std::size_t offset)
{
    auto decoded = utils::decode_utf8_before(text, offset);
    return { decoded.code_point, decoded.length };
}

using utils::append_utf8;

// Unicode scalar values in the text.
std::size_t char_count(std::string_view text);

bool is_alphabetic(char32_t);   // the Alphabetic property
bool is_numeric(char32_t);      // general categories Nd, Nl, No
bool is_letter(char32_t);       // general category L
bool is_decimal_digit(char32_t); // general category Nd
bool is_uppercase(char32_t);    // the Uppercase property
bool is_non_ascii_white_space(char32_t);
bool is_non_ascii_regex_word_char(char32_t);

// Alphabetic or numeric.
inline bool is_alphanumeric(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_alphabetic(c) || is_numeric(c);
}

// The White_Space property.
inline bool is_white_space(char32_t c)
{
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return is_non_ascii_white_space(c);
}

// A word character of a Unicode regular expression (\w): alphabetic, a mark, a decimal digit,
// a connector punctuation or a join control.
inline bool is_regex_word_char(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return is_non_ascii_regex_word_char(c);
}

// Full case mappings of one character, independent of locale.
void append_lower(std::string& out, char32_t code_point);
void append_upper(std::string& out, char32_t code_point);
// Full case mappings of a whole text (final sigma in context), independent of locale.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Simple case folding, the equivalence a case-insensitive regular expression uses.
char32_t fold_case(char32_t code_point);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);
bool contains_alphanumeric(std::string_view text);

// The White_Space property as an RE2 character class body, for the shared patterns whose
// "\s" must be Unicode white space (RE2's own \s is ASCII only).
inline constexpr std::string_view kWhiteSpaceClass
    = "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

}
