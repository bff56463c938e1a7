#pragma once

// Byte-level text checks for the line protocol: UTF-8 validity, lossy reading and the Unicode
// White_Space trim that request lines and answers get, over the system's UTF-8 reader.

#include "utils/utf8.hpp"

#include <string>
#include <string_view>

namespace korvid::llm {

// Rust-style description of the first invalid sequence ("invalid utf-8 sequence of 1 bytes from
// index 3", "incomplete utf-8 byte sequence from index 3"), or empty when `bytes` is valid UTF-8.
std::string utf8_fault(std::string_view bytes);

using utils::is_valid_utf8;

// Reads `bytes` as UTF-8 with every maximal invalid sequence replaced by U+FFFD.
using utils::utf8_lossy;

// Removes Unicode White_Space at both ends.
inline std::string_view trim_white_space(std::string_view text) { return utils::trim_unicode_white_space(text); }

// Removes every U+FEFF at the start.
std::string_view strip_leading_byte_order_marks(std::string_view text);

}
