#pragma once

// The filter every transcript passes through last: filler words out, stuttered words collapsed,
// white space normalised, and a result without any letter or digit emptied.

#include "audio_toolkit/text/folded_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::audio_toolkit::text {

// The common fillers, then the extras of the code's base language (the part before "-" or "_").
std::vector<std::string> filler_words_for_language(std::optional<std::string_view> language);

// One filler word as a whole word (Unicode word boundaries on both sides), compared without
// regard to case, together with one comma or full stop right after it.
class FillerPattern {
public:
    explicit FillerPattern(std::string_view word);

    struct Match {
        std::size_t start; // byte offsets, end exclusive
        std::size_t end;
    };
    // The first match that starts at character `from_index` or later.
    std::optional<Match> find(FoldedText const& text, std::size_t from_index, std::size_t* next_index) const;

private:
    std::u32string m_folded;
};

// None for a word that can match nothing sensible: an empty word would match at every word
// boundary and strip the comma or full stop after every word.
std::optional<FillerPattern> filler_word_regex(std::string_view word);

std::string remove_filler_words(std::string_view text, std::vector<FillerPattern> const& patterns);

// Appends `piece`; while `pending_capital` is set, the piece's first alphanumeric character is
// upper-cased (full mapping) and the flag cleared. A piece without one leaves the flag set.
void capitalize_first_alphanumeric(std::string& output, std::string_view piece, bool& pending_capital);

// A purely alphabetic word repeated three or more times in a row (ignoring case) is kept once.
std::vector<std::string_view> collapse_repeated_words(std::vector<std::string_view> const& words);

// `custom_filler_words`, when present (even empty), replaces the built-in lists.
std::string filter_transcript_output(std::string_view text, bool filler_word_removal_enabled,
    std::optional<std::vector<std::string>> const& custom_filler_words, std::optional<std::string_view> language);

}
