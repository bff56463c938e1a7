#include "korvid/text/replacements.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/text/phrase_match.hpp"
#include "utils/kept_for_value.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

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

// The entries with every repeat of an earlier one left out: an entry that matches the same
// phrases and writes the same text adds nothing but one more match at each place, which a
// dictionary of thousands of pasted copies turns into minutes of work on every dictation.
// Null when there is no repeat, so the usual dictionary is not copied.
std::optional<std::vector<Replacement>> without_repeats(std::vector<Replacement> const& replacements)
{
    std::unordered_set<std::string> seen;
    std::optional<std::vector<Replacement>> unique;
    for (std::size_t entry = 0; entry < replacements.size(); ++entry) {
        auto const& replacement = replacements[entry];
        std::string key;
        if (auto pattern = phrase_regex(replacement.spoken)) {
            for (auto const& word : pattern->words()) {
                for (char32_t c : word)
                    at::append_utf8(key, c);
                key.push_back('\0');
            }
        }
        key.push_back('\1');
        key += replacement.written;
        bool const repeated = !seen.insert(std::move(key)).second;
        if (repeated && !unique)
            unique.emplace(replacements.begin(), replacements.begin() + std::ptrdiff_t(entry));
        else if (!repeated && unique)
            unique->push_back(replacement);
    }
    return unique;
}

using Patterns = std::vector<std::optional<PhrasePattern>>;

Patterns patterns_of(std::vector<Replacement> const& replacements)
{
    Patterns patterns;
    patterns.reserve(replacements.size());
    for (auto const& replacement : replacements)
        patterns.push_back(phrase_regex(replacement.spoken));
    return patterns;
}

std::string replace_each_in_order(std::string_view text, std::vector<Replacement> const& replacements,
    Patterns const& patterns, ReplacementWork* work);

}

std::string apply_replacements_in_order(std::string_view text, std::vector<Replacement> const& replacements,
    ReplacementWork* work)
{
    auto const unique = without_repeats(replacements);
    auto const& list = unique ? *unique : replacements;
    return replace_each_in_order(text, list, patterns_of(list), work);
}

namespace {

std::string replace_each_in_order(std::string_view text, std::vector<Replacement> const& replacements,
    Patterns const& patterns, ReplacementWork* work)
{
    std::size_t steps = 0;
    std::string current(text);
    std::optional<FoldedText> folded;
    for (std::size_t entry = 0; entry < replacements.size(); ++entry) {
        auto const& replacement = replacements[entry];
        auto const& pattern = patterns[entry];
        if (!pattern)
            continue;
        if (!folded)
            folded.emplace(current);
        steps += current.size();
        auto replaced = replace_whole_words(*folded, *pattern, replacement.written);
        if (!replaced)
            continue;
        folded.reset();
        current = tidy(std::move(*replaced));
    }
    if (work)
        work->steps += steps;
    return current;
}

bool is_tidy_mark(char32_t c)
{
    return c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}

struct Chosen {
    std::size_t end;   // character index
    std::size_t entry; // index into the replacements
};

struct Written {
    std::size_t start; // byte offsets in the replaced text
    std::size_t end;
    std::size_t entry;
};

// Every entry's matches taken from one walk over the text: an entry keeps the matches that no
// earlier entry's match overlaps, as if the earlier entries had already replaced theirs. None
// when the result could differ from applying the entries one after another: a match right beside
// an earlier entry's (its written form decides whether it is still a whole phrase), a match that
// an earlier entry's written form or the tidying made, or tidying that a second round would change.
// What a replacement list needs on every dictation, made once while the list stays the same.
struct PreparedList {
    std::vector<Replacement> replacements; // without repeats
    Patterns patterns;                     // one per entry
    PhraseSet phrases;
    // Tidying removes blanks before marks and the first of two marks, so it can make or end a
    // match of a phrase that holds a mark between two entries; such dictionaries take the
    // entries one by one.
    bool one_pass { true };
};

PreparedList prepare(std::vector<Replacement> const& given)
{
    PreparedList prepared;
    auto unique = without_repeats(given);
    prepared.replacements = unique ? std::move(*unique) : given;
    prepared.patterns = patterns_of(prepared.replacements);
    for (std::size_t entry = 0; entry < prepared.replacements.size() && prepared.one_pass; ++entry) {
        auto const& pattern = prepared.patterns[entry];
        if (!pattern)
            continue;
        for (auto const& word : pattern->words()) {
            if (std::any_of(word.begin(), word.end(), is_tidy_mark))
                prepared.one_pass = false;
        }
        prepared.phrases.add(entry, *pattern);
    }
    if (!prepared.one_pass)
        prepared.phrases = PhraseSet();
    return prepared;
}

std::shared_ptr<PreparedList const> prepared_for(std::vector<Replacement> const& given)
{
    static utils::KeptForValue<std::vector<Replacement>, PreparedList> kept;
    return kept.get(given, [&] { return prepare(given); });
}

std::optional<std::string> apply_in_one_pass(std::string_view text, PreparedList const& prepared, std::size_t& steps)
{
    if (!prepared.one_pass)
        return std::nullopt;
    auto const& replacements = prepared.replacements;
    auto const& phrases = prepared.phrases;
    FoldedText folded(text);
    std::vector<PhraseSet::Match> matches;
    phrases.find_all(folded, matches, steps);
    if (matches.empty())
        return std::string(text);
    std::stable_sort(matches.begin(), matches.end(),
        [](PhraseSet::Match const& a, PhraseSet::Match const& b) { return a.phrase < b.phrase; });

    std::map<std::size_t, Chosen> chosen; // by start character
    for (std::size_t i = 0; i < matches.size();) {
        std::size_t const entry = matches[i].phrase;
        std::size_t own_end = 0;
        for (; i < matches.size() && matches[i].phrase == entry; ++i) {
            auto const& match = matches[i];
            ++steps;
            if (match.start < own_end)
                continue;
            auto next = chosen.lower_bound(match.start);
            if (next != chosen.end() && next->first < match.end)
                continue;
            if (next != chosen.begin() && std::prev(next)->second.end > match.start)
                continue;
            bool const touches_next = next != chosen.end() && next->first == match.end && next->second.entry != entry;
            bool const touches_previous = next != chosen.begin() && std::prev(next)->second.end == match.start
                && std::prev(next)->second.entry != entry;
            if (touches_next || touches_previous)
                return std::nullopt;
            chosen.emplace(match.start, Chosen { match.end, entry });
            own_end = match.end;
        }
    }

    // Tidying turns ";" or ":" before a comma into the comma, which can join words into a phrase
    // for a later entry; such texts take the entries one by one too.
    for (auto const& [start, match] : chosen) {
        for (char c : replacements[match.entry].written) {
            if (c == ';' || c == ':')
                return std::nullopt;
        }
    }
    for (std::size_t index = 0; index < folded.size(); ++index, ++steps) {
        char32_t const c = folded.code_point(index);
        if (c != ';' && c != ':')
            continue;
        std::size_t next = index + 1;
        while (next < folded.size() && at::is_white_space(folded.code_point(next)))
            ++next;
        if (next == folded.size())
            continue;
        auto span = chosen.upper_bound(next);
        bool const in_chosen = span != chosen.begin() && std::prev(span)->second.end > next;
        if (in_chosen || folded.code_point(next) == ',')
            return std::nullopt;
    }

    // A written form may make a match for a later entry with the text around it, as the text
    // stood when its entry ran: earlier entries' written forms in place, later ones' not yet.
    std::size_t const context = phrases.reach() + 1;
    std::vector<std::u32string> written_forms(replacements.size());
    std::vector<bool> decoded(replacements.size(), false);
    auto written_of = [&](std::size_t entry) -> std::u32string const& {
        if (!decoded[entry]) {
            std::string_view form = replacements[entry].written;
            for (std::size_t offset = 0; offset < form.size();) {
                auto c = at::decode_at(form, offset);
                written_forms[entry].push_back(c.code_point);
                offset += c.length;
            }
            decoded[entry] = true;
        }
        return written_forms[entry];
    };
    // Separator runs shrink to one character: matching reads a run as a whole.
    auto push = [](std::u32string& out, char32_t c) {
        if (is_phrase_separator(c) && !out.empty() && is_phrase_separator(out.back()))
            return;
        out.push_back(c);
    };
    std::vector<PhraseSet::Match> local_matches;
    for (auto it = chosen.begin(); it != chosen.end(); ++it) {
        std::size_t const entry = it->second.entry;
        std::u32string left; // reversed
        std::size_t index = it->first;
        auto before = it;
        while (left.size() < context && index > 0) {
            if (before != chosen.begin() && std::prev(before)->second.end == index) {
                --before;
                if (before->second.entry < entry) {
                    auto const& form = written_of(before->second.entry);
                    for (auto c = form.rbegin(); c != form.rend(); ++c)
                        push(left, *c);
                } else {
                    for (std::size_t k = before->second.end; k > before->first; --k)
                        push(left, folded.code_point(k - 1));
                }
                index = before->first;
                continue;
            }
            push(left, folded.code_point(--index));
            ++steps;
        }
        std::u32string local(left.rbegin(), left.rend());
        std::size_t const written_start = local.size();
        for (char32_t c : written_of(entry))
            push(local, c);
        std::size_t const written_end = local.size();
        std::u32string right;
        index = it->second.end;
        auto after = std::next(it);
        std::size_t const limit = local.size() + context;
        while (local.size() < limit && index < folded.size()) {
            if (after != chosen.end() && after->first == index) {
                if (after->second.entry < entry) {
                    for (char32_t c : written_of(after->second.entry))
                        push(local, c);
                } else {
                    for (std::size_t k = after->first; k < after->second.end; ++k)
                        push(local, folded.code_point(k));
                }
                index = after->second.end;
                ++after;
                continue;
            }
            push(local, folded.code_point(index++));
            ++steps;
        }
        std::string local_text;
        for (char32_t c : local)
            at::append_utf8(local_text, c);
        FoldedText folded_local(local_text);
        local_matches.clear();
        phrases.find_all(folded_local, local_matches, steps);
        for (auto const& match : local_matches) {
            if (match.phrase > entry && match.start <= written_end && match.end >= written_start)
                return std::nullopt;
        }
    }

    std::string replaced;
    replaced.reserve(text.size());
    std::vector<Written> written;
    std::size_t copied = 0;
    for (auto const& [start, match] : chosen) {
        std::size_t const begin = folded.offset(start);
        replaced.append(text.substr(copied, begin - copied));
        std::size_t const at = replaced.size();
        replaced.append(replacements[match.entry].written);
        written.push_back(Written { at, replaced.size(), match.entry });
        copied = folded.offset(match.end);
    }
    replaced.append(text.substr(copied));
    steps += text.size() + replaced.size();

    // A match in the replaced text stands only when it touches written forms of its own or later
    // entries: those were written after its entry had run.
    FoldedText folded_replaced(replaced);
    matches.clear();
    phrases.find_all(folded_replaced, matches, steps);
    for (auto const& match : matches) {
        std::size_t const begin = folded_replaced.offset(match.start);
        std::size_t const end = folded_replaced.offset(match.end);
        auto it = std::lower_bound(written.begin(), written.end(), begin,
            [](Written const& w, std::size_t offset) { return w.end < offset; });
        bool touched = false;
        for (; it != written.end() && it->start <= end; ++it, ++steps) {
            if (it->entry < match.phrase)
                return std::nullopt;
            touched = true;
        }
        if (!touched)
            return std::nullopt;
    }
    std::size_t const matches_before_tidy = matches.size();

    auto result = tidy(std::move(replaced));
    steps += 2 * result.size();
    if (tidy(result) != result)
        return std::nullopt;
    FoldedText folded_result(result);
    matches.clear();
    phrases.find_all(folded_result, matches, steps);
    if (matches.size() != matches_before_tidy)
        return std::nullopt;
    return result;
}

}

std::string apply_replacements(std::string_view text, std::vector<Replacement> const& given,
    ReplacementWork* work)
{
    auto const prepared = prepared_for(given);
    std::size_t steps = 0;
    auto result = apply_in_one_pass(text, *prepared, steps);
    if (work)
        work->steps += steps;
    if (result)
        return std::move(*result);
    return replace_each_in_order(text, prepared->replacements, prepared->patterns, work);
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
