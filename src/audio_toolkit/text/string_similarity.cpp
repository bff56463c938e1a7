/*
 * Measures how alike two strings are, by edit distance and by sound. The plain distance functions
 * share one table routine, bounded_distance, called without an effective limit. LevenshteinKey
 * prepares one side once and then handles a whole column of that table per byte of the other side
 * with 64-bit arithmetic, falling back to the table when the key does not fit. soundex_code stands
 * apart and reduces a key to four characters.
 */
#include "audio_toolkit/text/string_similarity.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <vector>

namespace korvid::audio_toolkit::text {

namespace {

// The largest size_t, so no distance can exceed it: bounded_distance then always returns a value,
// and its callers may dereference the result unchecked.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// One row of the classic table over `b`; stops once every entry of a row exceeds `limit`,
// because the distance can then only grow.
template<typename CharT>
std::optional<std::size_t> bounded_distance(
    std::basic_string_view<CharT> a, std::basic_string_view<CharT> b, std::size_t limit)
{
    // Each insertion or deletion changes the length by one, so the length difference is a lower
    // bound on the distance. Subtracting the smaller size keeps the unsigned result from wrapping.
    auto difference = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (difference > limit)
        return std::nullopt;
    // Keys are short: keep the row on the stack unless it is long.
    std::array<std::size_t, 128> stack_row;
    std::vector<std::size_t> heap_row;
    std::size_t* row = stack_row.data();
    if (b.size() + 1 > stack_row.size()) {
        heap_row.resize(b.size() + 1);
        row = heap_row.data();
    }
    std::iota(row, row + b.size() + 1, std::size_t { 0 });
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` saves the previous row's entry to the upper left, which the single row is
        // about to overwrite. For "no" against "go" the row goes from 0 1 2 to 1 1 2 and then 2 2
        // 1, so the distance is 1.
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t row_minimum = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({ above + 1, row[j - 1] + 1, diagonal + cost });
            diagonal = above;
            row_minimum = std::min(row_minimum, row[j]);
        }
        if (row_minimum > limit)
            return std::nullopt;
    }
    if (row[b.size()] > limit)
        return std::nullopt;
    return row[b.size()];
}

// '9' and '0' are markers for soundex_code: a '9' is dropped before equal neighbours merge, a '0'
// only afterwards, so it still keeps equal digits apart. Anything not listed, upper-case letters
// included, gives '0'.
char soundex_digit(char letter)
{
    switch (letter) {
    case 'b': case 'f': case 'p': case 'v':
        return '1';
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z':
        return '2';
    case 'd': case 't':
        return '3';
    case 'l':
        return '4';
    case 'm': case 'n':
        return '5';
    case 'r':
        return '6';
    case 'h': case 'w':
        return '9';
    default:
        return '0';
    }
}

}

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b)
{
    return *bounded_distance(a, b, kUnbounded);
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b)
{
    return *bounded_distance(a, b, kUnbounded);
}

LevenshteinKey::LevenshteinKey(std::string_view key)
    : m_key(key)
{
    bool ascii = std::all_of(m_key.begin(), m_key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || m_key.size() > 64)
        return;
    m_bit_parallel = true;
    // Bit i stands for key position i, hence the limit of 64 bytes. For "aba" the entry of 'a' is
    // binary 101 and that of 'b' is 010.
    for (std::size_t i = 0; i < m_key.size(); ++i)
        m_positions[static_cast<unsigned char>(m_key[i])] |= std::uint64_t { 1 } << i;
}

std::size_t LevenshteinKey::distance_to(std::string_view other) const
{
    if (!m_bit_parallel)
        return levenshtein_distance(m_key, other);
    std::size_t length = m_key.size();
    if (length == 0)
        return other.size();
    std::uint64_t const last = std::uint64_t { 1 } << (length - 1);
    // A shift by 64 would be undefined, so a full-length key gets all ones directly. The ones mean
    // that each further key byte costs one more against an empty `other`, which is why `distance`
    // starts at the key length.
    std::uint64_t vertical_plus = length == 64 ? ~std::uint64_t { 0 } : (last << 1) - 1;
    std::uint64_t vertical_minus = 0;
    std::size_t distance = length;
    for (char c : other) {
        auto byte = static_cast<unsigned char>(c);
        // The table has 128 entries, so a non-ASCII byte must not index it; it simply matches no
        // key position.
        std::uint64_t matches = byte < 0x80 ? m_positions[byte] : 0;
        std::uint64_t x = matches | vertical_minus;
        std::uint64_t diagonal_zero = (((x & vertical_plus) + vertical_plus) ^ vertical_plus) | x;
        std::uint64_t horizontal_plus = vertical_minus | ~(diagonal_zero | vertical_plus);
        std::uint64_t horizontal_minus = vertical_plus & diagonal_zero;
        // Only the bit of the last key position changes the distance of the whole key. For key "a"
        // against "a" the distance starts at 1, horizontal_minus has that bit set, and the result
        // is 0.
        if (horizontal_plus & last)
            ++distance;
        else if (horizontal_minus & last)
            --distance;
        // The added 1 is the table's top edge, where each further byte of `other` costs one more
        // against an empty key.
        x = (horizontal_plus << 1) | 1;
        vertical_minus = x & diagonal_zero;
        vertical_plus = (horizontal_minus << 1) | ~(x | diagonal_zero);
    }
    return distance;
}

std::string soundex_code(std::string_view key)
{
    if (key.empty())
        return "0000";
    std::string coded(1, key[0]);
    for (std::size_t i = 1; i < key.size(); ++i) {
        char digit = soundex_digit(key[i]);
        if (digit != '9')
            coded.push_back(digit);
    }
    std::string merged;
    // "ashcraft" is coded a226013 once the h is gone; merging gives a26013, dropping zeros a2613,
    // and the cut a261. In "cases" the zero between the two 2s keeps both, giving c220.
    for (char c : coded) {
        if (merged.empty() || merged.back() != c)
            merged.push_back(c);
    }
    std::string code(1, merged[0]);
    for (std::size_t i = 1; i < merged.size(); ++i) {
        if (merged[i] != '0')
            code.push_back(merged[i]);
    }
    code.resize(4, '0');
    return code;
}

}
