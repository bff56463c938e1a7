#include "audio_toolkit/text/string_similarity.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace korvid::audio_toolkit::text {

namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// One row of the classic table over `b`; stops once every entry of a row exceeds `limit`,
// because the distance can then only grow.
template<typename CharT>
std::optional<std::size_t> bounded_distance(
    std::basic_string_view<CharT> a, std::basic_string_view<CharT> b, std::size_t limit)
{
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

std::optional<std::size_t> levenshtein_distance_within(std::string_view a, std::string_view b, std::size_t limit)
{
    return bounded_distance(a, b, limit);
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
