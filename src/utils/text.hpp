#pragma once

// Byte-level text helpers shared by every subsystem. Unicode-aware work (case mapping beyond
// ASCII, word boundaries) lives in the text rules, over ICU.

#include "utils/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvid::utils {

// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trim_ascii_whitespace(std::string_view text);

// A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}
