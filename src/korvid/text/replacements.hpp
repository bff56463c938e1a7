#pragma once

// The replacement pass of the personal dictionary: every entry's spoken phrase, as a whole
// phrase, is replaced by its written form, and the text is tidied where something changed.

#include "korvid/text/dictionary.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::text {

// Characters walked and copied by a replacement pass, so that its cost can be bounded.
struct ReplacementWork {
    std::size_t steps { 0 };
};

// Entries apply in list order, each to the result of the one before. All entries are matched in
// one walk over the text; only when an entry's written form or the tidying makes a new match for
// a later entry are the entries applied one after another.
std::string apply_replacements(std::string_view text, std::vector<Replacement> const& replacements,
    ReplacementWork* work = nullptr);

// The entries applied one after another, each to the whole text: what apply_replacements must
// always equal.
std::string apply_replacements_in_order(std::string_view text, std::vector<Replacement> const& replacements,
    ReplacementWork* work = nullptr);

// For people who speak German and English: the German-inflected forms of "removen", unless the
// dictionary already has a replacement for the same spoken form; the list is sorted again.
DictionaryRules add_builtin_replacements(DictionaryRules rules);

}
