#pragma once

// Keeping the custom words in step with the plain terms of the personal dictionary: the terms
// of the previous dictionary leave the custom words, the terms of the new one join them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::settings {

// Equal byte length, and every byte equal once A-Z are mapped to a-z. Any other byte must match
// exactly, so "Köln" equals "köln" but not "KÖLN".
bool equals_ignore_ascii_case(std::string_view word, std::string_view term);

// The custom words that equal no term, one at a time, in the order of the custom words. Both
// lists are only read and must outlive the sequence; a removed word costs no allocation.
class MissingTermWords {
public:
    MissingTermWords(std::vector<std::string> const& custom_words, std::vector<std::string> const& terms);

    // A copy of the next word that equals no term; empty after the last custom word.
    std::optional<std::string> next();

private:
    bool equals_a_term(std::string_view word) const;

    std::vector<std::string> const& m_custom_words;
    std::vector<std::string> const& m_terms;
    std::size_t m_position { 0 };
};

MissingTermWords next_missing_term_ignore_case(
    std::vector<std::string> const& custom_words, std::vector<std::string> const& terms);

// A longer term stays a dictionary term but never becomes a custom word.
inline constexpr std::size_t max_custom_word_term_chars = 50;

// The custom words without the old terms, then each new term that is at most 50 characters long
// and not yet in the list (under the same comparison), in the order of the new terms. Duplicates
// that the custom words already held among themselves stay.
std::vector<std::string> join_dictionary_terms(std::vector<std::string> const& custom_words,
    std::vector<std::string> const& old_terms, std::vector<std::string> const& new_terms);

}
