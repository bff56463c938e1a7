#include "korvid/text/phrase_match.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>

namespace korvid::text {

namespace at = audio_toolkit::text;

namespace {

bool is_separator(char32_t c)
{
    return c == ',' || c == '-' || at::is_white_space(c);
}

}

bool is_word_character(char32_t c)
{
    return c == '_' || at::is_alphanumeric(c);
}

PhrasePattern::PhrasePattern(std::vector<std::u32string> words)
    : m_words(std::move(words))
{
}

std::optional<std::size_t> PhrasePattern::match_at(FoldedText const& text, std::size_t index) const
{
    for (std::size_t w = 0; w < m_words.size(); ++w) {
        if (w > 0) {
            std::size_t separators = index;
            while (separators < text.size() && is_separator(text.code_point(separators)))
                ++separators;
            if (separators == index)
                return std::nullopt;
            index = separators;
        }
        auto end = at::match_literal_at(text, index, m_words[w]);
        if (!end)
            return std::nullopt;
        index = *end;
    }
    return index;
}

std::optional<Span> PhrasePattern::find_whole(FoldedText const& text, std::size_t from) const
{
    // Trying each later start in turn finds the same first accepted match as retrying one
    // character after each rejected one; starts right after a word character are rejected anyway.
    auto positions = text.positions_of(m_words.front().front());
    auto first = std::lower_bound(positions.begin(), positions.end(), text.index_at_or_after(from));
    for (auto it = first; it != positions.end(); ++it) {
        std::size_t start = *it;
        if (start > 0 && is_word_character(text.code_point(start - 1)))
            continue;
        auto end = match_at(text, start);
        if (!end || *end == start)
            continue;
        if (*end < text.size() && is_word_character(text.code_point(*end)))
            continue;
        return Span { text.offset(start), text.offset(*end) };
    }
    return std::nullopt;
}

std::optional<PhrasePattern> phrase_regex(std::string_view phrase)
{
    std::vector<std::u32string> words;
    std::u32string word;
    for (std::size_t offset = 0; offset < phrase.size();) {
        auto decoded = at::decode_at(phrase, offset);
        offset += decoded.length;
        if (is_separator(decoded.code_point)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word.push_back(at::fold_case(decoded.code_point));
    }
    if (!word.empty())
        words.push_back(std::move(word));
    if (words.empty())
        return std::nullopt;
    return PhrasePattern(std::move(words));
}

std::optional<Span> find_whole_word(std::string_view text, PhrasePattern const& pattern, std::size_t from)
{
    FoldedText folded(text);
    return pattern.find_whole(folded, from);
}

std::optional<std::string> replace_whole_words(FoldedText const& text, PhrasePattern const& pattern, std::string_view replacement)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool replaced = false;
    while (auto match = pattern.find_whole(text, from)) {
        out.append(text.text().substr(copied, match->start - copied));
        out.append(replacement);
        copied = match->end;
        from = match->end;
        replaced = true;
    }
    if (!replaced)
        return std::nullopt;
    out.append(text.text().substr(copied));
    return out;
}

std::optional<std::string> replace_whole_words(std::string_view text, PhrasePattern const& pattern, std::string_view replacement)
{
    FoldedText folded(text);
    return replace_whole_words(folded, pattern, replacement);
}

}
