/*
 * Turns a list of decoded symbols into text and timed records, keeping no state between calls.
 * recognise walks the symbols once and grows segments, words and tokens side by side, linking them
 * by index into the result's vectors. The leading language tag is read from the raw text for its
 * name and measured in symbols so that it can be skipped. visible_text applies the same skipping
 * to give plain text for a stream whose tag may still be incomplete.
 */
#include "recognition.hpp"

namespace transcribe::reference {

namespace {

// Multiplies before dividing to keep precision and drops the fraction: at 16 kHz, sample 840 is 52
// ms.
std::int64_t ms_of(std::int64_t sample) { return sample * 1000 / kSampleRate; }

std::string trim(std::string text)
{
    // An empty or all-blank text leaves here, so the search from the end below is sure to find
    // something.
    auto const first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Number of leading symbols that form a complete language tag.
std::size_t tag_length(std::vector<DecodedSymbol> const& symbols)
{
    if (symbols.empty() || symbols[0].character != kLanguageMark)
        return 0;
    // "#de#" has its second mark at index 3 and gives 4. "##" names nothing and gives 0, and a
    // mark beyond index 11 is too far away to close a tag.
    for (std::size_t i = 1; i < symbols.size() && i < 12; ++i)
        if (symbols[i].character == kLanguageMark)
            return i > 1 ? i + 1 : 0;
    return 0;
}

}

std::optional<std::string> language_tag(std::string_view raw)
{
    if (raw.size() < 3 || raw[0] != kLanguageMark)
        return std::nullopt;
    auto const end = raw.find(kLanguageMark, 1);
    // Allows one to ten characters between the marks, the same range as tag_length. "#de#hallo"
    // finds the mark at 3 and returns "de".
    if (end == std::string_view::npos || end < 2 || end > 11)
        return std::nullopt;
    return std::string(raw.substr(1, end - 1));
}

std::string visible_text(std::vector<DecodedSymbol> const& symbols)
{
    std::string text;
    std::size_t first = tag_length(symbols);
    // A tag still arriving is not text yet.
    if (first == 0 && !symbols.empty() && symbols[0].character == kLanguageMark && symbols.size() < 12)
        first = symbols.size();
    for (std::size_t i = first; i < symbols.size(); ++i) {
        // A segment break and a decoded blank can meet, so each checks for an existing blank. Runs
        // shrink to one and a leading blank is dropped, but a trailing one stays.
        if (symbols[i].segment_start && !text.empty() && text.back() != ' ')
            text.push_back(' ');
        if (symbols[i].character == ' ' && (text.empty() || text.back() == ' '))
            continue;
        text.push_back(symbols[i].character);
    }
    return text;
}

Recognition recognise(std::vector<DecodedSymbol> const& symbols)
{
    Recognition result;
    for (auto const& s : symbols) {
        // The raw text keeps the tag and all decoded blanks, with one more blank at each later
        // segment start.
        if (s.segment_start && !result.raw_text.empty())
            result.raw_text.push_back(' ');
        result.raw_text.push_back(s.character);
    }
    result.language = language_tag(result.raw_text);

    std::size_t const first = tag_length(symbols);
    int segment = -1;
    int word = -1;
    bool in_word = false;
    for (std::size_t i = first; i < symbols.size(); ++i) {
        auto const& s = symbols[i];
        // The first symbol after a tag usually lacks segment_start, because the tag's opening mark
        // carried it, so the negative index opens the first segment.
        if (segment < 0 || s.segment_start) {
            ResultSegment next;
            next.t0_ms = ms_of(s.start_sample);
            next.first_word = int(result.words.size());
            next.first_token = int(result.tokens.size());
            result.segments.push_back(next);
            ++segment;
            in_word = false;
        }
        auto& current = result.segments.back();
        ResultToken token;
        token.id = s.symbol;
        token.p = s.purity;
        token.t0_ms = ms_of(s.start_sample);
        token.t1_ms = ms_of(s.end_sample);
        token.seg_index = segment;
        token.text = std::string(1, s.character);
        if (s.character == ' ') {
            in_word = false;
            // A blank is assigned to the word before it, without counting in that word's n_tokens.
            // Ahead of any word it gets 0.
            token.word_index = word < 0 ? 0 : word;
        } else {
            if (!in_word) {
                ResultWord next;
                next.t0_ms = token.t0_ms;
                next.seg_index = segment;
                // The token is pushed at the end of the loop, so the current size is already its
                // index.
                next.first_token = int(result.tokens.size());
                result.words.push_back(next);
                ++word;
                ++current.n_words;
                in_word = true;
            }
            auto& w = result.words.back();
            w.text.push_back(s.character);
            w.t1_ms = token.t1_ms;
            ++w.n_tokens;
            token.word_index = word;
        }
        current.text.push_back(s.character);
        current.t1_ms = token.t1_ms;
        ++current.n_tokens;
        result.tokens.push_back(std::move(token));
    }
    // Trimming waits until each segment is complete. A segment of blanks alone stays in the list
    // with empty text and adds nothing to the full text.
    for (auto& s : result.segments) {
        s.text = trim(s.text);
        if (!s.text.empty())
            result.text += (result.text.empty() ? "" : " ") + s.text;
    }
    return result;
}

}
