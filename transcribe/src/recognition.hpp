#pragma once

// Turns decoded tone symbols into the engine's result records: texts, the language tag,
// segments, words and tokens with their times.

#include "tone_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace transcribe::reference {

struct ResultSegment {
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int first_word { 0 }, n_words { 0 }, first_token { 0 }, n_tokens { 0 };
    std::string text;
};
struct ResultWord {
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int seg_index { 0 }, first_token { 0 }, n_tokens { 0 };
    std::string text;
};
struct ResultToken {
    int id { 0 };
    float p { 0 };
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int seg_index { 0 }, word_index { 0 };
    std::string text;
};

struct Recognition {
    std::string raw_text;  // every decoded character, the language tag included
    std::string text;      // the spoken text: tag removed, segments joined by one blank
    std::optional<std::string> language;
    std::vector<ResultSegment> segments;
    std::vector<ResultWord> words;
    std::vector<ResultToken> tokens;
};

Recognition recognise(std::vector<DecodedSymbol> const& symbols);

// The language tag at the start of decoded text ("#de#..." gives "de").
std::optional<std::string> language_tag(std::string_view raw_text);
// Text as the user sees it: the complete leading tag removed, segment breaks as one blank.
std::string visible_text(std::vector<DecodedSymbol> const& symbols);

}
