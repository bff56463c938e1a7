#pragma once

// The dates of a short dictated text as numeric German dates (DD.MM.YYYY): the first date or
// range ("3. bis 5. Mai") as one text, or every complete date rewritten in place. A mention
// without a year takes one from its neighbours, else the current local year.

#include "korvid/dates/local_clock.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::dates {

struct DateMention {
    unsigned day;
    std::optional<unsigned> month; // missing for the day that opens a range until filled
    std::optional<int> year;
    std::size_t start;             // byte offsets, end exclusive
    std::size_t end;

    bool operator==(DateMention const&) const = default;
};

struct FoundDate {
    std::size_t start;
    std::size_t end;
    std::string text;

    bool operator==(FoundDate const&) const = default;
};

// Words that may join two dates of a range.
bool is_range_word(std::string_view word);

std::vector<DateMention> find_date_mentions(std::string_view text);

std::optional<FoundDate> first_date_text(std::string_view text, Clock const& clock = system_clock());

// first_date_text, when at most `max_words_before` whitespace-separated words precede the date;
// reads only as much of the text as that answer depends on.
std::optional<FoundDate> first_date_text_near(std::string_view text, std::size_t max_words_before,
    Clock const& clock = system_clock());

std::string convert_date_mentions(std::string_view text, Clock const& clock = system_clock());

}
