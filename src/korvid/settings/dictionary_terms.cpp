/*
 * Replaces one set of dictionary terms in the custom words by another. The words that match an old
 * term are filtered out first, then the new terms are added unless too long or already there. Both
 * steps use the same comparison, which ignores case for A-Z alone.
 */
#include "korvid/settings/dictionary_terms.hpp"

#include <algorithm>

namespace korvid::settings {

namespace {

// Independent of the locale, and bytes of multi-byte characters pass through unchanged.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unicode scalar values of UTF-8 text: the bytes that are not continuation bytes.
std::size_t char_count(std::string_view text)
{
    // "Köln" has 5 bytes but counts 4, since the second byte of "ö" is a continuation byte.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool contains_ignore_ascii_case(std::vector<std::string> const& words, std::string_view term)
{
    return std::any_of(words.begin(), words.end(),
        [&](std::string const& word) { return equals_ignore_ascii_case(word, term); });
}

}

bool equals_ignore_ascii_case(std::string_view word, std::string_view term)
{
    if (word.size() != term.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(word[i]) != ascii_lower(term[i]))
            return false;
    }
    return true;
}

MissingTermWords::MissingTermWords(std::vector<std::string> const& custom_words, std::vector<std::string> const& terms)
    : m_custom_words(custom_words)
    , m_terms(terms)
{
}

bool MissingTermWords::equals_a_term(std::string_view word) const
{
    return std::any_of(m_terms.begin(), m_terms.end(),
        [&](std::string const& term) { return equals_ignore_ascii_case(word, term); });
}

std::optional<std::string> MissingTermWords::next()
{
    while (m_position < m_custom_words.size()) {
        // The position moves on before the test, so the next call resumes behind this word whether
        // it is returned or skipped.
        auto const& word = m_custom_words[m_position++];
        if (!equals_a_term(word))
            return word;
    }
    return std::nullopt;
}

MissingTermWords next_missing_term_ignore_case(
    std::vector<std::string> const& custom_words, std::vector<std::string> const& terms)
{
    return MissingTermWords(custom_words, terms);
}

std::vector<std::string> join_dictionary_terms(std::vector<std::string> const& custom_words,
    std::vector<std::string> const& old_terms, std::vector<std::string> const& new_terms)
{
    std::vector<std::string> joined;
    joined.reserve(custom_words.size() + new_terms.size());
    // Old terms go first: with the words Foo and Bar, old term foo and new term FOO, the result is
    // Bar, FOO.
    auto remaining = next_missing_term_ignore_case(custom_words, old_terms);
    while (auto word = remaining.next())
        joined.push_back(std::move(*word));

    for (auto const& term : new_terms) {
        if (char_count(term) > max_custom_word_term_chars)
            continue;
        // Checked against the growing list, so a term repeated within new_terms joins once, in its
        // first spelling.
        if (contains_ignore_ascii_case(joined, term))
            continue;
        joined.push_back(term);
    }
    return joined;
}

}
