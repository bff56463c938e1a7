// whisper.cpp's segments and tokens as the layer's result records.

#include "whisper_engine.hpp"

#include <algorithm>

namespace transcribe::whisper {

namespace {

// U+FFFD in UTF-8, three bytes that stand in for each invalid or unfinished sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that cannot start one.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // Reached by continuation bytes 0x80 to 0xBF met out of place, by 0xC0 and 0xC1, and by 0xF5
    // upwards, which would encode past U+10FFFF.
    return 0;
}

// `index` counts from the lead byte at 0, so 1 is the second byte, the one place where the allowed
// range depends on the lead.
bool continuation_fits(unsigned char lead, int index, unsigned char byte)
{
    if ((byte & 0xC0) != 0x80)
        return false;
    if (index != 1)
        return true;
    // The second byte rules out overlong forms, surrogates and code points past U+10FFFF.
    if (lead == 0xE0)
        return byte >= 0xA0;
    if (lead == 0xED)
        return byte <= 0x9F;
    if (lead == 0xF0)
        return byte >= 0x90;
    if (lead == 0xF4)
        return byte <= 0x8F;
    return true;
}

// Joins token bytes into valid UTF-8: complete characters go out at once, the start of a
// character still missing bytes waits for the next token.
class Utf8Joiner {
public:
    // The valid text that `bytes` completes; an incomplete tail is kept.
    std::string push(std::string_view bytes)
    {
        m_pending.append(bytes);
        std::string out;
        std::size_t i = 0;
        while (i < m_pending.size()) {
            auto const lead = static_cast<unsigned char>(m_pending[i]);
            int const length = sequence_length(lead);
            // Only the one byte is dropped, so a run of stray bytes yields one U+FFFD for each of
            // them.
            if (length == 0) {
                out.append(kReplacement);
                ++i;
                continue;
            }
            int have = 1;
            while (have < length && i + std::size_t(have) < m_pending.size()
                && continuation_fits(lead, have, static_cast<unsigned char>(m_pending[i + std::size_t(have)])))
                ++have;
            if (have == length) {
                out.append(m_pending, i, std::size_t(length));
                i += std::size_t(length);
            } else if (i + std::size_t(have) == m_pending.size()) {
                // Leaves `i` on the lead byte, so the erase below keeps the partial character. For
                // C3 then A9, the first push returns nothing and the second returns the whole
                // character.
                break; // may still be completed by the next token
            } else {
                out.append(kReplacement);
                // Skips the bytes that did fit but not the one that broke the sequence, which may
                // start a character itself: E2 82 41 gives U+FFFD and then "A".
                i += std::size_t(have);
            }
        }
        m_pending.erase(0, i);
        return out;
    }

    // What is left when no more bytes come: an unfinished character.
    std::string flush()
    {
        // However many bytes are waiting, they are the start of one character and become one
        // U+FFFD.
        std::string out = m_pending.empty() ? "" : std::string(kReplacement);
        m_pending.clear();
        return out;
    }

private:
    // Between pushes this is empty or a well-formed start of one character, so at most three
    // bytes.
    std::string m_pending;
};

std::string trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\n\r");
    return std::string(text.substr(first, last - first + 1));
}

// Judges the token's raw bytes. A token of spaces or newlines alone returns false and stays with
// the current word, so " the" opens a word and " " does not.
bool starts_new_word(std::string_view bytes)
{
    return !bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\n')
        && bytes.find_first_not_of(" \n") != std::string_view::npos;
}

std::int64_t clamp_ms(std::int64_t value, std::int64_t low, std::int64_t high)
{
    // std::clamp is undefined when low exceeds high; raising high to low makes the result low in
    // that case.
    return std::clamp(value, low, std::max(low, high));
}

}

std::string valid_utf8(std::string_view bytes)
{
    Utf8Joiner joiner;
    auto text = joiner.push(bytes);
    return text + joiner.flush();
}

Recognition assemble(std::vector<RawSegment> const& raw_segments, std::int64_t span_ms, bool token_times)
{
    Recognition result;
    for (auto const& raw : raw_segments) {
        ResultSegment segment;
        segment.t0_ms = clamp_ms(raw.t0_ms, 0, span_ms);
        // Starting the range at the clamped start keeps the end from preceding it. With a span of
        // 10000, a raw 10200 to 10400 becomes 10000 to 10000.
        segment.t1_ms = clamp_ms(raw.t1_ms, segment.t0_ms, span_ms);
        int const seg_index = int(result.segments.size());
        segment.first_word = int(result.words.size());
        segment.first_token = int(result.tokens.size());

        // One joiner per segment, so a character cut off at a segment's end never takes bytes from
        // the next segment.
        Utf8Joiner joiner;
        std::string text;
        for (std::size_t i = 0; i < raw.tokens.size(); ++i) {
            auto const& r = raw.tokens[i];
            ResultToken token;
            token.id = r.id;
            token.p = r.p;
            token.text = joiner.push(r.bytes);
            if (i + 1 == raw.tokens.size())
                token.text += joiner.flush();
            // Both times must be known; otherwise the token takes the whole segment's range.
            if (token_times && r.t0_ms >= 0 && r.t1_ms >= 0) {
                token.t0_ms = clamp_ms(r.t0_ms, segment.t0_ms, segment.t1_ms);
                token.t1_ms = clamp_ms(r.t1_ms, token.t0_ms, segment.t1_ms);
            } else {
                token.t0_ms = segment.t0_ms;
                token.t1_ms = segment.t1_ms;
            }
            token.seg_index = seg_index;
            // The first token opens a word even without a leading space, so `words.back()` below
            // belongs to this segment. " hel", "lo", " you" make two words, the first with two
            // tokens.
            bool const new_word = result.words.size() == std::size_t(segment.first_word) || starts_new_word(r.bytes);
            if (new_word) {
                ResultWord word;
                word.t0_ms = token.t0_ms;
                word.seg_index = seg_index;
                word.first_token = int(result.tokens.size());
                result.words.push_back(word);
            }
            auto& word = result.words.back();
            word.text += token.text;
            word.t1_ms = std::max(word.t0_ms, token.t1_ms);
            ++word.n_tokens;
            // Provisional: the merging below can remove words, and the indices are then written
            // again.
            token.word_index = int(result.words.size()) - 1;
            text += token.text;
            result.tokens.push_back(std::move(token));
        }

        // Words that hold nothing visible (a token of blanks alone) join the word before them.
        auto const first = std::size_t(segment.first_word);
        // The pass keeps each word's tokens one contiguous run, which the renumbering below relies
        // on.
        std::vector<ResultWord> kept;
        for (std::size_t w = first; w < result.words.size(); ++w) {
            auto word = result.words[w];
            word.text = trim(word.text);
            if (word.text.empty() && !kept.empty()) {
                kept.back().n_tokens += word.n_tokens;
                kept.back().t1_ms = std::max(kept.back().t1_ms, word.t1_ms);
            } else if (word.text.empty() && w + 1 < result.words.size()) {
                // With no word kept yet, a leading blank hands its tokens and start time forward.
                // The next round copies the changed word, so several blanks in a row add up: an
                // empty token before " Hi" gives "Hi" two tokens from the blank's first.
                result.words[w + 1].first_token = word.first_token;
                result.words[w + 1].n_tokens += word.n_tokens;
                result.words[w + 1].t0_ms = word.t0_ms;
            } else if (!word.text.empty()) {
                kept.push_back(std::move(word));
            }
        }
        result.words.resize(first);
        for (auto& word : kept)
            result.words.push_back(std::move(word));
        // Removed words shift those after them, so each token's index is set again from the final
        // word ranges.
        for (std::size_t w = first; w < result.words.size(); ++w) {
            auto const& word = result.words[w];
            for (int t = word.first_token; t < word.first_token + word.n_tokens; ++t)
                result.tokens[std::size_t(t)].word_index = int(w);
        }
        // No visible word remains, so the tokens take the index of the last word of an earlier
        // segment, or 0 if there is none. That word's own token range does not include them.
        if (result.words.size() == first)
            for (std::size_t t = std::size_t(segment.first_token); t < result.tokens.size(); ++t)
                result.tokens[t].word_index = first > 0 ? int(first) - 1 : 0;

        // Counted after the merge, since the number of words may have dropped.
        segment.n_words = int(result.words.size()) - segment.first_word;
        segment.n_tokens = int(result.tokens.size()) - segment.first_token;
        segment.text = trim(text);
        // Blank segments add no separator to the full text, yet are still stored, which keeps
        // `seg_index` equal to the position in `raw_segments`.
        if (!segment.text.empty())
            result.text += (result.text.empty() ? "" : " ") + segment.text;
        result.segments.push_back(std::move(segment));
    }
    return result;
}

}
