/*
 * Finds phrases of literal words in case-folded text, one at a time or many together through a
 * trie. phrase_regex cuts a phrase into folded words; the resulting PhrasePattern is either
 * searched for on its own or added to a PhraseSet, and both ways apply the same test for word
 * characters at the edges of a match. Matching works on character indices: find_whole turns its
 * result into byte offsets, while PhraseSet::find_all leaves its matches in characters.
 * replace_whole_words then rebuilds the text from the byte spans.
 */
#include "korvid/text/phrase_match.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>

namespace korvid::text {

namespace at = audio_toolkit::text;

namespace {

// Both splitting a phrase and skipping between words in the text go through this test, so a
// character added here changes both sides together.
bool is_separator(char32_t c)
{
    return c == ',' || c == '-' || at::is_white_space(c);
}

}

bool is_phrase_separator(char32_t c)
{
    return is_separator(c);
}

// A hyphen is not a word character, so the phrase "mail" is found in "e-mail" but not in "email"
// or "e_mail".
bool is_word_character(char32_t c)
{
    return c == '_' || at::is_alphanumeric(c);
}

// find_whole reads the first character of the first word unchecked, so neither the list nor that
// word may be empty; phrase_regex builds no other kind.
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
            // At least one separator must stand between two words, which keeps "e mail" from
            // matching "email".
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
    // The binary search needs the positions in ascending order; it skips the candidates that begin
    // before byte `from`.
    auto first = std::lower_bound(positions.begin(), positions.end(), text.index_at_or_after(from));
    for (auto it = first; it != positions.end(); ++it) {
        std::size_t start = *it;
        if (start > 0 && is_word_character(text.code_point(start - 1)))
            continue;
        auto end = match_at(text, start);
        // A match without length is refused, since replace_whole_words goes on from the end of
        // each match and would find the same one forever.
        if (!end || *end == start)
            continue;
        if (*end < text.size() && is_word_character(text.code_point(*end)))
            continue;
        return Span { text.offset(start), text.offset(*end) };
    }
    return std::nullopt;
}

std::uint32_t PhraseSet::child(std::uint32_t node, char32_t c) const
{
    // The key holds the node in its upper 32 bits and the character in its lower 32: node 3 with
    // 'a' (0x61) gives 0x300000061. Zero can stand for "no edge" because node 0 is the root and no
    // edge leads back to it.
    auto it = m_edges.find((std::uint64_t(node) << 32) | c);
    return it == m_edges.end() ? 0 : it->second;
}

// Follows the phrase from the root and creates the edges it lacks. In an empty set "e mail" makes
// node 1 for "e", node 2 for the separator run and nodes 3 to 6 for "mail"; the phrase is stored
// at node 6 and the reach becomes 6.
void PhraseSet::add(std::size_t phrase, PhrasePattern const& pattern)
{
    std::uint32_t node = 0;
    auto step = [&](char32_t c) {
        // The new node's number is the size of m_phrases_at before it grows, so each inserted edge
        // must be followed by exactly one emplace_back.
        auto [it, inserted] = m_edges.try_emplace((std::uint64_t(node) << 32) | c, std::uint32_t(m_phrases_at.size()));
        if (inserted)
            m_phrases_at.emplace_back();
        node = it->second;
    };
    bool first = true;
    std::size_t length = 0;
    for (auto const& word : pattern.words()) {
        if (!first) {
            step(kSeparatorRun);
            ++length;
        }
        first = false;
        for (char32_t c : word)
            step(c);
        length += word.size();
    }
    // Phrases with the same words end at the same node, which therefore keeps a list; find_all
    // reports each of them.
    m_phrases_at[node].push_back(phrase);
    m_reach = std::max(m_reach, length);
}

void PhraseSet::find_all(FoldedText const& text, std::vector<Match>& out, std::size_t& steps) const
{
    std::size_t const size = text.size();
    steps += size;
    for (std::size_t start = 0; start < size; ++start) {
        // The same acceptance as a single phrase: no word character before the start or after the
        // end, words compared folded, separator runs taken whole.
        if (is_separator(text.code_point(start)) || (start > 0 && is_word_character(text.code_point(start - 1))))
            continue;
        std::uint32_t node = 0;
        std::size_t index = start;
        while (index < size) {
            ++steps;
            if (is_separator(text.code_point(index))) {
                // The whole run takes a single edge, however long it is. No phrase ends on a
                // separator, so the walk goes on without looking for one here.
                node = child(node, kSeparatorRun);
                while (index < size && is_separator(text.code_point(index))) {
                    ++index;
                    ++steps;
                }
                if (node == 0)
                    break;
                continue;
            }
            node = child(node, text.folded(index));
            if (node == 0)
                break;
            ++index;
            // The walk continues after a hit, so longer phrases from the same start are found too:
            // with "e" and "e mail" in the set, the text "e mail" gives 0 to 1 and then 0 to 6.
            if (!m_phrases_at[node].empty() && (index == size || !is_word_character(text.code_point(index)))) {
                for (auto phrase : m_phrases_at[node])
                    out.push_back(Match { phrase, start, index });
            }
        }
    }
}

std::optional<PhrasePattern> phrase_regex(std::string_view phrase)
{
    std::vector<std::u32string> words;
    std::u32string word;
    for (std::size_t offset = 0; offset < phrase.size();) {
        auto decoded = at::decode_at(phrase, offset);
        offset += decoded.length;
        if (is_separator(decoded.code_point)) {
            // Leading, trailing and doubled separators make no empty words: " E-Mail, " becomes
            // "e" and "mail".
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is collected.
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

// Folds the whole text on each call; to search one text repeatedly, fold it once and call
// find_whole.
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
        // The search goes on in the original text, so a replacement that contains the phrase
        // itself is not replaced again.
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
