#pragma once

// Finding a spoken phrase as a whole phrase in a transcript, whatever the letter case and
// whatever separators the recogniser put between its words: 'e mail' matches 'E-Mail',
// 'e, mail' and 'E  Mail', but not the 'mail' inside 'Email'.
//
// A phrase is literal words joined by runs of white space, commas or hyphens; it is matched
// directly on the case-folded text instead of through a regular expression, which would cost a
// compile per dictionary entry and a full scan of the text on every dictation.

#include "audio_toolkit/text/folded_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::text {

using audio_toolkit::text::FoldedText;

struct Span {
    std::size_t start; // byte offsets, end exclusive
    std::size_t end;

    bool operator==(Span const&) const = default;
};

class PhrasePattern {
public:
    // The words of the phrase, case-folded; never empty.
    explicit PhrasePattern(std::vector<std::u32string> words);

    // The first whole-phrase match starting at byte `from` or later.
    std::optional<Span> find_whole(FoldedText const& text, std::size_t from) const;

    std::vector<std::u32string> const& words() const { return m_words; }

private:
    // The character index after the phrase when it starts at character `index`.
    std::optional<std::size_t> match_at(FoldedText const& text, std::size_t index) const;

    std::vector<std::u32string> m_words;
};

// Many phrases matched together: one walk over the text finds every whole-phrase match of every
// phrase, so that the cost follows the text and its matches, not the number of phrases.
class PhraseSet {
public:
    struct Match {
        std::size_t phrase; // index given to add()
        std::size_t start;  // character indices, end exclusive
        std::size_t end;
    };

    void add(std::size_t phrase, PhrasePattern const& pattern);

    // The most characters a match can span once each separator run is read as one character.
    std::size_t reach() const { return m_reach; }

    // Every whole-phrase match, by start and then by length; `steps` counts the characters walked.
    void find_all(FoldedText const& text, std::vector<Match>& out, std::size_t& steps) const;

private:
    static constexpr char32_t kSeparatorRun = 0x110000; // no character has this value

    std::uint32_t child(std::uint32_t node, char32_t c) const;

    std::unordered_map<std::uint64_t, std::uint32_t> m_edges;
    std::vector<std::vector<std::size_t>> m_phrases_at { {} }; // node -> phrases ending there
    std::size_t m_reach { 0 };
};

// White space, "," or "-": what may stand between the words of a phrase.
bool is_phrase_separator(char32_t);

// A letter or number in the Unicode sense, or "_": what a whole phrase must not touch.
bool is_word_character(char32_t);

// The phrase's words split at white space, "," and "-"; none when it has no words.
std::optional<PhrasePattern> phrase_regex(std::string_view phrase);

std::optional<Span> find_whole_word(std::string_view text, PhrasePattern const& pattern, std::size_t from);

// Every whole-phrase match replaced by `replacement` taken literally; none when nothing matched.
std::optional<std::string> replace_whole_words(std::string_view text, PhrasePattern const& pattern, std::string_view replacement);
std::optional<std::string> replace_whole_words(FoldedText const& text, PhrasePattern const& pattern, std::string_view replacement);

}
