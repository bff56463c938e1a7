#pragma once

// UTF-8 for the whole system: reading one character, validating, lossy conversion, writing, and
// the Unicode White_Space property. Well-formedness is Unicode's: no overlong forms, no
// surrogates, nothing above U+10FFFF. An ill-formed sequence is read as one U+FFFD that covers
// its maximal valid start (at least one byte), as Unicode recommends.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvid::utils {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
    char32_t code_point; // U+FFFD for an ill-formed sequence
    std::size_t length;  // bytes read, at least 1
    bool valid;
    bool incomplete;     // ill-formed only because the text ends inside the sequence
};

// The character that starts at `offset` (below text.size()).
Utf8Char decode_utf8_multibyte(std::string_view text, std::size_t offset);
inline Utf8Char decode_utf8(std::string_view text, std::size_t offset)
{
    auto const byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80)
        return { byte, 1, true, false };
    return decode_utf8_multibyte(text, offset);
}

// The character that ends at `offset` (above 0), as reading forward from its start reads it; else
// U+FFFD of the last byte.
Utf8Char decode_utf8_before(std::string_view text, std::size_t offset);

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading and trailing Unicode white space removed; an ill-formed byte is no white space.
std::string_view trim_unicode_white_space(std::string_view text);

}
