#include "korvid/text/replacements.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/text/phrase_match.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

namespace korvid::text {

namespace at = audio_toolkit::text;

namespace {

Replacement const kBuiltinReplacements[] = {
    { "removieren", "removen" },
    { "removiere", "remove" },
    { "removierst", "removst" },
    { "removiert", "removed" },
};

RE2 const& blank_run()
{
    static RE2 const pattern("[ \\t]{2,}");
    return pattern;
}

RE2 const& blank_before_mark()
{
    static RE2 const pattern("[ \\t]+([,.;:!?])");
    return pattern;
}

RE2 const& doubled_mark()
{
    static RE2 const pattern("[,;:][" + std::string(at::kWhiteSpaceClass) + "]*([,.;:!?])");
    return pattern;
}

// A deletion leaves blanks before marks and marks in pairs; mend what it left behind.
std::string tidy(std::string text)
{
    RE2::GlobalReplace(&text, blank_run(), " ");
    RE2::GlobalReplace(&text, blank_before_mark(), "\\1");
    RE2::GlobalReplace(&text, doubled_mark(), "\\1");
    std::string_view view = at::trim_white_space(text);
    while (!view.empty() && (view.front() == ',' || view.front() == ':' || view.front() == ';'))
        view.remove_prefix(1);
    return std::string(at::trim_white_space(view));
}

}

std::string apply_replacements(std::string_view text, std::vector<Replacement> const& replacements)
{
    std::string current(text);
    std::optional<FoldedText> folded;
    for (auto const& replacement : replacements) {
        auto pattern = phrase_regex(replacement.spoken);
        if (!pattern)
            continue;
        if (!folded)
            folded.emplace(current);
        auto replaced = replace_whole_words(*folded, *pattern, replacement.written);
        if (!replaced)
            continue;
        folded.reset();
        current = tidy(std::move(*replaced));
    }
    return current;
}

DictionaryRules add_builtin_replacements(DictionaryRules rules)
{
    std::vector<std::string> spoken_lower;
    spoken_lower.reserve(rules.replacements.size());
    for (auto const& existing : rules.replacements)
        spoken_lower.push_back(at::to_lower(existing.spoken));
    for (auto const& builtin : kBuiltinReplacements) {
        if (std::find(spoken_lower.begin(), spoken_lower.end(), builtin.spoken) == spoken_lower.end())
            rules.replacements.push_back(builtin);
    }
    sort_replacements(rules.replacements);
    return rules;
}

}
