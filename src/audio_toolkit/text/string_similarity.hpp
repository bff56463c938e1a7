#pragma once

// The string similarity measures of the custom-word correction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvid::audio_toolkit::text {

// Edit distance with insertions, deletions and substitutions of one element each costing 1.
// Computed with a single row over `b`.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);
// The same on bytes; exact for ASCII text such as match keys.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// One side of many distance computations, prepared once: ASCII keys of up to 64 bytes are
// compared bit-parallel (Hyyrö's form of Myers' algorithm), other keys with the row above.
class LevenshteinKey {
public:
    explicit LevenshteinKey(std::string_view key);

    std::size_t distance_to(std::string_view other) const;
    std::string_view key() const { return m_key; }

private:
    std::string m_key;
    bool m_bit_parallel { false };
    std::array<std::uint64_t, 128> m_positions {}; // per ASCII byte: the bits of the key positions holding it
};

// A Soundex variant on lower-case ASCII letters: the first letter stays a letter, the others are
// coded (b f p v 1, c g j k q s x z 2, d t 3, l 4, m n 5, r 6, h w 9, vowels and y 0), nines
// are removed, equal neighbours merged, zeros removed, and the result cut or padded with "0"
// to four characters. "pfister" gives "p123", where classic Soundex gives "P236".
std::string soundex_code(std::string_view key);

}
