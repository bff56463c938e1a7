#pragma once

// Correction of the person's custom words: words and groups of up to three words of a
// transcript that are spelled or sound almost like a custom word are replaced by it, keeping the
// punctuation around them and adapting the letter case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::audio_toolkit::text {

inline constexpr double kDefaultWordCorrectionThreshold = 0.18;

// The key a word is compared by: its alphanumeric characters, each lower-cased (full mapping).
std::string normalize_for_match(std::string_view text);

// Only keys of ASCII letters and digits take part in the correction, on either side.
bool is_usable_key(std::string_view key);

struct CustomWordKey {
    std::string key;
    std::size_t word_index; // position of its custom word in the list

    bool operator==(CustomWordKey const&) const = default;
};

// For each custom word in order: its own key, and for a word with "&" also the key with "&"
// read as " and " when that differs ("AT&T" gives "att" and "atandt"). Unusable keys are left out.
std::vector<CustomWordKey> custom_word_keys(std::vector<std::string> const& custom_words);

struct WordPunctuation {
    std::string_view leading;  // before the first alphanumeric character
    std::string_view trailing; // after the last alphanumeric character

    bool operator==(WordPunctuation const&) const = default;
};

// A word without any alphanumeric character is all punctuation: both parts are the whole word.
WordPunctuation split_word_punctuation(std::string_view word);

// The corrected transcript, its words joined by single blanks (the input's white space is not
// kept, also when nothing is replaced). A threshold of 0 or less corrects nothing.
std::string apply_custom_words(std::string_view transcript, std::vector<std::string> const& custom_words, double threshold);

}
