#pragma once

// The string similarity measures of the custom-word correction.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::audio_toolkit::text {

// Edit distance with insertions, deletions and substitutions of one element each costing 1.
// Computed with a single row over `b`.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);
// The same on bytes; exact for ASCII text such as match keys.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// The distance when it is at most `limit`; none as soon as it must exceed it, which lets a
// caller that only accepts near matches stop early.
std::optional<std::size_t> levenshtein_distance_within(std::string_view a, std::string_view b, std::size_t limit);

// A Soundex variant on lower-case ASCII letters: the first letter stays a letter, the others are
// coded (b f p v 1, c g j k q s x z 2, d t 3, l 4, m n 5, r 6, h w 9, vowels and y 0), nines
// are removed, equal neighbours merged, zeros removed, and the result cut or padded with "0"
// to four characters. "pfister" gives "p123", where classic Soundex gives "P236".
std::string soundex_code(std::string_view key);

}
