#pragma once

// Reading one spoken German date at a position of a text: "5.3.", "5. März 2024",
// "fünften dritten", "der erste Juni zweitausendfünfundzwanzig". The text is cut into tokens
// (digit runs and letter runs); the parsers work on those tokens. All offsets are byte offsets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::dates {

struct DateToken {
    std::string text;       // the piece, lower-cased
    bool is_number;         // digits, optionally ending in one "."
    std::uint32_t value;    // the number (0 for words)
    std::size_t digits;     // characters without the trailing "." (0 for words)
    std::size_t start;
    std::size_t end;        // exclusive, a trailing "." included
    bool dotted;            // a number ending in "." (an ordinal dot)

    bool operator==(DateToken const&) const = default;
};

struct DateMatch {
    std::uint32_t month;    // 1-12
    bool has_year;
    std::uint32_t year;     // when has_year
    std::size_t start;      // start of the day token
    std::size_t end;
    std::size_t next;       // index of the first token after the date
    std::uint32_t day;      // 1-31

    bool operator==(DateMatch const&) const = default;
};

struct YearMatch {
    std::uint32_t year;
    std::size_t end;
    std::size_t next;

    bool operator==(YearMatch const&) const = default;
};

// Runs of one to four decimal digits with an optional dot, or runs of letters.
std::vector<DateToken> date_tokens(std::string_view text);

// A date whose day is the token at `index`.
std::optional<DateMatch> parse_date_at(std::string_view text, std::vector<DateToken> const& tokens, std::size_t index);

// A year at token `year_index` that follows the month token at `month_index`.
std::optional<YearMatch> parse_year_after(
    std::string_view text, std::vector<DateToken> const& tokens, std::size_t month_index, std::size_t year_index);

// A German ordinal word in lower case ("zweiten" 2, "einunddreißigsten" 31).
std::optional<std::uint32_t> parse_ordinal(std::string_view word);

// A German number word 0-99 in lower case ("siebenundvierzig" 47).
std::optional<std::uint32_t> parse_cardinal(std::string_view word);

// Whether every character of [from, to) is Unicode white space; an empty range is.
bool only_whitespace_between(std::string_view text, std::size_t from, std::size_t to);

}
