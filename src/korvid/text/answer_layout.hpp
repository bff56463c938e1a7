#pragma once

// Undoing how language models dress up a cleaned dictation: one outer code fence or pair of
// quotation marks comes off, and the paragraphs of a short dictation are joined into running
// text, except where a greeting, a sign-off, a list or a colon calls for a break.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvid::text {

// A dictation of at most this many words is short: its answer's paragraphs are joined.
inline constexpr std::size_t kShortDictationMaxWords = 79;

std::string unwrap_answer(std::string_view answer);

// `dictation` is the recognised text as it entered the pipeline, before any rule.
std::string tidy_answer_layout(std::string_view answer, std::string_view dictation);

bool is_sign_off(std::string_view line);
bool starts_with_list_marker(std::string_view line);

// The first `count` words, stripped of surrounding non-alphanumeric characters, lower-cased,
// joined by one blank.
std::string first_words(std::string_view text, std::size_t count);

}
