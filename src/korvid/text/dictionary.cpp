/*
 * Reads the free-text dictionary line by line into terms and replacements, and offers helpers for
 * language codes and for a bounded term list. Blank lines and lines starting with "#" are skipped;
 * an arrow decides which of the two lists an entry joins. Replacements are sorted once, after the
 * last line.
 */
#include "korvid/text/dictionary.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>

namespace korvid::text {

namespace at = audio_toolkit::text;

DictionaryRules parse_dictionary(std::string_view text)
{
    DictionaryRules rules;
    std::size_t line_start = 0;
    // The last line sets `line_start` to `size() + 1`, which ends the loop; an empty text passes
    // through once as a blank line.
    while (line_start <= text.size()) {
        auto line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        auto line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = at::trim_white_space(line);
        if (line.empty() || line.front() == '#')
            continue;
        auto arrow = line.find("->");
        // The first arrow splits the line: "a -> b -> c" turns "a" into "b -> c".
        if (arrow != std::string_view::npos) {
            auto spoken = at::trim_white_space(line.substr(0, arrow));
            if (spoken.empty())
                continue;
            rules.replacements.push_back({ std::string(spoken), std::string(at::trim_white_space(line.substr(arrow + 2))) });
            continue;
        }
        // A longer term is dropped silently; replacements have no such limit.
        if (at::char_count(line) <= kMaxTermChars)
            rules.terms.emplace_back(line);
    }
    sort_replacements(rules.replacements);
    return rules;
}

void sort_replacements(std::vector<Replacement>& replacements)
{
    // Sort positions, not the entries, so that each entry's texts move only once.
    std::vector<std::size_t> chars(replacements.size());
    std::vector<std::size_t> order(replacements.size());
    for (std::size_t i = 0; i < replacements.size(); ++i) {
        chars[i] = at::char_count(replacements[i].spoken);
        order[i] = i;
    }
    // Stability keeps line order among equal lengths; "new york city" (13) goes ahead of "new
    // york" (8).
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return chars[a] > chars[b]; });
    std::vector<Replacement> sorted;
    sorted.reserve(replacements.size());
    for (auto index : order)
        sorted.push_back(std::move(replacements[index]));
    replacements = std::move(sorted);
}

bool speaks_german_and_english(std::vector<std::string> const& languages)
{
    // A code without a separator is taken whole, so "de-CH" counts as German but "deu" does not.
    auto primary = [](std::string_view code) { return code.substr(0, code.find_first_of("-_")); };
    bool german = std::any_of(languages.begin(), languages.end(), [&](auto const& code) { return primary(code) == "de"; });
    bool english = std::any_of(languages.begin(), languages.end(), [&](auto const& code) { return primary(code) == "en"; });
    return german && english;
}

std::string join_terms_within_budget(std::vector<std::string> const& terms, std::size_t reserved)
{
    std::string joined;
    std::size_t joined_chars = 0;
    for (auto const& term : terms) {
        auto term_chars = at::char_count(term);
        // With 500 reserved, a term of 60 fits (560), a following one of 40 does not (600), and
        // shorter ones after it are not tried.
        if (joined_chars + reserved + term_chars > kTermBudgetChars)
            break;
        if (!joined.empty()) {
            joined += ", ";
            joined_chars += 2;
        }
        joined += term;
        joined_chars += term_chars;
    }
    return joined;
}

}
