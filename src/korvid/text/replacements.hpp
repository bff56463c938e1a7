#pragma once

// The replacement pass of the personal dictionary: every entry's spoken phrase, as a whole
// phrase, is replaced by its written form, and the text is tidied where something changed.

#include "korvid/text/dictionary.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvid::text {

// Entries apply in list order, each to the result of the one before.
std::string apply_replacements(std::string_view text, std::vector<Replacement> const& replacements);

// For people who speak German and English: the German-inflected forms of "removen", unless the
// dictionary already has a replacement for the same spoken form; the list is sorted again.
DictionaryRules add_builtin_replacements(DictionaryRules rules);

}
