#pragma once

// The personal dictionary as the profile stores it (free text, one entry per line): vocabulary
// terms, and replacements "spoken -> written". Also the two small helpers every caller of the
// dictionary needs: whether the person speaks German and English, and the bounded term list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::text {

struct Replacement {
    std::string spoken;  // trimmed, never empty
    std::string written; // trimmed, may be empty (the phrase is deleted)

    bool operator==(Replacement const&) const = default;
};

struct DictionaryRules {
    std::vector<std::string> terms;        // in line order, duplicates kept
    std::vector<Replacement> replacements; // longest spoken form first, stable

    bool operator==(DictionaryRules const&) const = default;
};
using ParsedDictionary = DictionaryRules;

inline constexpr std::size_t kMaxTermChars = 60;

DictionaryRules parse_dictionary(std::string_view text);

// Sorts by the character count of `spoken`, longest first; equal lengths keep their order.
void sort_replacements(std::vector<Replacement>& replacements);

// True when one code's primary part (before "-" or "_") is exactly "de" and one's is exactly "en".
bool speaks_german_and_english(std::vector<std::string> const& languages);

// The terms joined by ", " while the joined characters, the reserve and the next term stay
// within 598 characters; the first term that does not fit ends the list.
inline constexpr std::size_t kTermBudgetChars = 598;
std::string join_terms_within_budget(std::vector<std::string> const& terms, std::size_t reserved);

}
