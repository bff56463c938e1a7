#pragma once

// Turns decoded tone symbols into the engine's result records: texts, the language tag,
// segments, words and tokens with their times.

#include "backend.hpp"
#include "tone_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace transcribe::reference {

using transcribe::Recognition;
using transcribe::ResultSegment;
using transcribe::ResultToken;
using transcribe::ResultWord;

Recognition recognise(std::vector<DecodedSymbol> const& symbols);

// The language tag at the start of decoded text ("#de#..." gives "de").
std::optional<std::string> language_tag(std::string_view raw_text);
// Text as the user sees it: the complete leading tag removed, segment breaks as one blank.
std::string visible_text(std::vector<DecodedSymbol> const& symbols);

}
