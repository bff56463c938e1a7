/*
 * Cleans transcript text in stages, driven by filter_transcript_output. It picks a word list,
 * builds a FillerPattern for each non-empty word, lets remove_filler_words cut the matches one
 * pattern at a time, then splits the rest into words, collapses repeats and joins them with single
 * spaces. Matching works on a FoldedText addressed by character index, while cutting works on the
 * UTF-8 string by byte offset, so a FoldedText is only good for the exact string it was built
 * from.
 */
#include "audio_toolkit/text/output_filter.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace korvid::audio_toolkit::text {

namespace {

constexpr std::string_view kCommonFillers[] = {
    "uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm", "ahm", "hmm", "hm", "mmm", "хм", "ммм",
};

struct LanguageFillers {
    std::string_view language;
    std::vector<std::string_view> words;
};

std::vector<LanguageFillers> const& language_fillers()
{
    static std::vector<LanguageFillers> const table = {
        { "en", { "um", "ah", "eh" } },
        { "de", { "äh", "ähm" } },
        { "fr", { "euh" } },
    };
    return table;
}

RE2 const& whitespace_run()
{
    static RE2 const pattern("[" + std::string(kWhiteSpaceClass) + "]{2,}");
    return pattern;
}

bool word_char_before(FoldedText const& text, std::size_t index)
{
    return index > 0 && is_regex_word_char(text.code_point(index - 1));
}

bool word_char_at(FoldedText const& text, std::size_t index)
{
    return index < text.size() && is_regex_word_char(text.code_point(index));
}

// True when exactly one side of `index` is a word character; beyond either end of the text counts
// as non-word. In "um, so" indexes 0 and 2 are boundaries and index 1 is not.
bool is_boundary(FoldedText const& text, std::size_t index)
{
    return word_char_before(text, index) != word_char_at(text, index);
}

// Empty output counts as a sentence end, so a capitalised filler at the very start can hand its
// capital on. Only the last non-space character is looked at, so a closing quote after a full stop
// gives false.
bool is_sentence_end(std::string_view output)
{
    auto trimmed = trim_white_space(output);
    if (trimmed.empty())
        return true;
    auto last = decode_before(trimmed, trimmed.size()).code_point;
    return last == '.' || last == '!' || last == '?' || last == U'\u2026';
}

}

std::vector<std::string> filler_words_for_language(std::optional<std::string_view> language)
{
    std::vector<std::string> words(std::begin(kCommonFillers), std::end(kCommonFillers));
    if (!language)
        return words;
    // Without a separator find_first_of returns npos and the whole code is kept. "en-US" gives
    // "en"; the comparison below is case-sensitive, so "EN" adds no extras.
    auto base = language->substr(0, language->find_first_of("-_"));
    for (auto const& extra : language_fillers()) {
        if (extra.language == base)
            words.insert(words.end(), extra.words.begin(), extra.words.end());
    }
    return words;
}

FillerPattern::FillerPattern(std::string_view word)
    : m_folded(fold_literal(word))
{
}

std::optional<FillerPattern::Match> FillerPattern::find(
    FoldedText const& text, std::size_t from_index, std::size_t* next_index) const
{
    if (m_folded.empty())
        return std::nullopt;
    auto positions = text.positions_of(m_folded[0]);
    // The binary search needs positions_of to return ascending indexes. Candidates are the places
    // where the filler's first folded character occurs, and one that fails a boundary or literal
    // check just gives way to the next.
    for (auto it = std::lower_bound(positions.begin(), positions.end(), from_index); it != positions.end(); ++it) {
        std::size_t index = *it;
        if (!is_boundary(text, index))
            continue;
        auto end = match_literal_at(text, index, m_folded);
        if (!end || !is_boundary(text, *end))
            continue;
        std::size_t after = *end;
        // At most one mark goes with the filler: "um..." leaves "..".
        if (after < text.size() && (text.code_point(after) == ',' || text.code_point(after) == '.'))
            ++after;
        // This is a character index, while Match holds byte offsets. For "ähm," at the start of a
        // text the next index is 4 but the match ends at byte 5.
        if (next_index)
            *next_index = after;
        return Match { text.offset(index), text.offset(after) };
    }
    return std::nullopt;
}

std::optional<FillerPattern> filler_word_regex(std::string_view word)
{
    if (word.empty())
        return std::nullopt;
    return FillerPattern(word);
}

void capitalize_first_alphanumeric(std::string& output, std::string_view piece, bool& pending_capital)
{
    if (!pending_capital) {
        output.append(piece);
        return;
    }
    for (std::size_t offset = 0; offset < piece.size();) {
        auto decoded = decode_at(piece, offset);
        // A digit uses up the flag too: "3 cats" stays as it is, because upper-casing "3" changes
        // nothing and the rest is appended untouched.
        if (is_alphanumeric(decoded.code_point)) {
            output.append(piece.substr(0, offset));
            append_upper(output, decoded.code_point);
            output.append(piece.substr(offset + decoded.length));
            pending_capital = false;
            return;
        }
        offset += decoded.length;
    }
    output.append(piece);
}

// Each pattern works on the result of the one before, so a capital can travel through several
// fillers. With "uh" before "um", "Uh, um, so" becomes " Um, so" and then "  So"; the leading
// spaces are left for the caller to trim.
std::string remove_filler_words(std::string_view text, std::vector<FillerPattern> const& patterns)
{
    std::string current(text);
    std::optional<FoldedText> folded;
    for (auto const& pattern : patterns) {
        if (!folded)
            folded.emplace(current);
        std::string output;
        bool pending_capital = false;
        bool removed = false;
        std::size_t copy_from = 0;
        std::size_t index = 0;
        while (auto match = pattern.find(*folded, index, &index)) {
            capitalize_first_alphanumeric(output, std::string_view(current).substr(copy_from, match->start - copy_from), pending_capital);
            // The text before the match must already be in `output` here, since that decides
            // whether the filler opened a sentence. A capitalised filler in mid-sentence passes
            // nothing on.
            if (is_uppercase(decode_at(current, match->start).code_point) && is_sentence_end(output))
                pending_capital = true;
            copy_from = match->end;
            removed = true;
        }
        if (!removed)
            continue;
        capitalize_first_alphanumeric(output, std::string_view(current).substr(copy_from), pending_capital);
        // The folded text describes the old `current`, so it is dropped before the string is
        // replaced and rebuilt for the next pattern. A pattern that removed nothing leaves it in
        // place for reuse.
        folded.reset();
        current = std::move(output);
    }
    return current;
}

std::vector<std::string_view> collapse_repeated_words(std::vector<std::string_view> const& words)
{
    std::vector<std::string> lower;
    lower.reserve(words.size());
    for (auto word : words)
        lower.push_back(to_lower(word));

    std::vector<std::string_view> out;
    out.reserve(words.size());
    std::size_t position = 0;
    while (position < words.size()) {
        auto const& key = lower[position];
        bool alphabetic = true;
        for (std::size_t offset = 0; offset < key.size() && alphabetic;) {
            auto decoded = decode_at(key, offset);
            alphabetic = is_alphabetic(decoded.code_point);
            offset += decoded.length;
        }
        std::size_t run = 1;
        if (alphabetic) {
            while (position + run < words.size() && lower[position + run] == key)
                ++run;
        }
        out.push_back(words[position]);
        // A run of two advances by one, so both words are kept: "no no" stays, while "No no no"
        // becomes "No", the first spelling. Words with punctuation attached, such as "no,", fail
        // the alphabetic test and are not collapsed.
        position += run >= 3 ? run : 1;
    }
    return out;
}

std::string filter_transcript_output(std::string_view text, bool filler_word_removal_enabled,
    std::optional<std::vector<std::string>> const& custom_filler_words, std::optional<std::string_view> language)
{
    std::string working(text);
    if (filler_word_removal_enabled) {
        auto words = custom_filler_words ? *custom_filler_words : filler_words_for_language(language);
        std::vector<FillerPattern> patterns;
        patterns.reserve(words.size());
        for (auto const& word : words) {
            if (auto pattern = filler_word_regex(word))
                patterns.push_back(std::move(*pattern));
        }
        working = remove_filler_words(working, patterns);
    }

    // These words are views into `working`, which therefore has to stay unchanged until they are
    // joined.
    auto words = collapse_repeated_words(split_white_space(working));
    std::string joined;
    joined.reserve(working.size());
    for (auto word : words) {
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(word);
    }
    RE2::GlobalReplace(&joined, whitespace_run(), " ");
    auto trimmed = trim_white_space(joined);
    if (!contains_alphanumeric(trimmed))
        return std::string();
    return std::string(trimmed);
}

}
