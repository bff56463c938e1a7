/*
 * Swaps spoken snippet triggers for short tokens, keeps the finished expansions beside the text,
 * and later puts them back in place of the tokens. protect_snippets tries the triggers from
 * longest to shortest on one shared Pass, and each success rewrites its working text and records
 * one expansion. An expansion with bracketed fields takes all the text after the trigger, one with
 * "{datum}" takes a date dictated near it, and otherwise each occurrence of the trigger is
 * replaced. restore_snippets needs the expansions that protect_snippets returned and gives up when
 * a token has gone missing from the text.
 */
#include "korvid/text/snippets.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/dates/date_mentions.hpp"
#include "korvid/text/literal_replace.hpp"
#include "korvid/text/phrase_match.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

namespace korvid::text {

namespace at = audio_toolkit::text;

namespace {

constexpr std::size_t kMaxWordsBeforeDate = 4;
constexpr std::size_t kMaxAnchorWords = 3;
constexpr std::string_view kDatePlaceholder = "{datum}";
constexpr std::string_view kMarksAfterDate = ",.!:;?";
constexpr std::string_view kDateLabelKeywords[] = { "datum", "date", "zeitraum", "tag", "termin", "frist" };

// Indexed from Monday as 0, in the order expand_placeholders relies on; kMonths likewise starts
// with January at 0.
constexpr std::string_view kWeekdays[] = { "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag" };
constexpr std::string_view kMonths[] = { "Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August",
    "September", "Oktober", "November", "Dezember" };

RE2 const& field_pattern()
{
    // A label has 1 to 40 characters and no bracket or line break, so "[]" is plain text and in
    // "[a [b]]" only "[b]" is a field.
    static RE2 const pattern("\\[([^\\[\\]\\n]{1,40})\\]");
    return pattern;
}

std::string make_token(std::size_t number)
{
    // The closing bracket keeps tokens apart when they are searched for as plain text: without it
    // the first token would also be found inside the tenth.
    return fmt::format("\u27E6S{}\u27E7", number);
}

bool is_date_field(std::string_view label)
{
    // Keywords count anywhere in the label, so "Rechnungsdatum" and "Geburtstag" are date fields
    // as well. They must be written in lower case, because the label is lowered before the
    // comparison.
    auto lower = at::to_lower(label);
    return std::any_of(std::begin(kDateLabelKeywords), std::end(kDateLabelKeywords),
        [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
}

// Maximal runs of letters and digits.
std::vector<std::string_view> alphanumeric_words(std::string_view text)
{
    std::vector<std::string_view> words;
    // npos means that no word is open; a word that reaches the end of the text is added after the
    // loop.
    std::size_t start = std::string_view::npos;
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = at::decode_at(text, offset);
        bool inside = at::is_alphanumeric(decoded.code_point);
        if (inside && start == std::string_view::npos)
            start = offset;
        if (!inside && start != std::string_view::npos) {
            words.push_back(text.substr(start, offset - start));
            start = std::string_view::npos;
        }
        offset += decoded.length;
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

std::optional<Span> find_in(FoldedText const& text, std::string_view phrase, std::size_t from)
{
    auto pattern = phrase_regex(phrase);
    if (!pattern)
        return std::nullopt;
    return pattern->find_whole(text, from);
}

// The words that precede the field in the expansion (the last three of its line, then fewer),
// else the field's label.
std::optional<Span> find_anchor(FoldedText const& remainder, std::string_view literal, std::string_view label, std::size_t from)
{
    auto line_start = literal.rfind('\n');
    auto line = line_start == std::string_view::npos ? literal : literal.substr(line_start + 1);
    auto words = alphanumeric_words(line);
    // For "Sehr geehrter Herr Doktor [Name]" this tries "geehrter Herr Doktor", "Herr Doktor",
    // "Doktor" and then the label "Name". When the line has no words before the field, n starts at
    // 0 and only the label is tried.
    for (std::size_t n = std::min(words.size(), kMaxAnchorWords); n >= 1; --n) {
        std::string phrase;
        for (std::size_t k = words.size() - n; k < words.size(); ++k) {
            if (!phrase.empty())
                phrase.push_back(' ');
            phrase.append(words[k]);
        }
        if (auto anchor = find_in(remainder, phrase, from))
            return anchor;
    }
    return find_in(remainder, label, from);
}

std::string convert_value(std::string const& value, bool date_field, dates::Clock const& clock)
{
    // In a date field the date found replaces the whole value and drops the words around it;
    // without one, the value is treated like that of any other field.
    if (date_field) {
        if (auto found = dates::first_date_text(value, clock))
            return found->text;
    }
    return dates::convert_date_mentions(value, clock);
}

// The state shared by all snippets of one protect_snippets call. `folded` describes `working`, so
// `working` may only be changed through set_working, or later searches would return offsets into
// an older text. The clock is held by reference and must outlive the pass.
struct Pass {
    std::string working;
    std::vector<ProtectedSnippet> expansions;
    dates::Clock const& clock;
    std::optional<FoldedText> folded; // of `working`, read once per change

    // The reference ends with the next set_working, which destroys the folded text.
    FoldedText const& folded_working()
    {
        if (!folded)
            folded.emplace(working);
        return *folded;
    }

    void set_working(std::string text)
    {
        folded.reset();
        working = std::move(text);
    }

    // The next token's number is the count of expansions plus one, so each token put into the text
    // must be recorded exactly once. Placeholders are filled in here, which covers all three kinds
    // of snippet.
    void record(std::string token, std::string expansion)
    {
        expansions.push_back({ std::move(token), expand_placeholders(expansion, clock) });
    }
};

// The whole dictation after the trigger belongs to the snippet and fills its fields.
void protect_with_fields(Pass& pass, PhrasePattern const& trigger, Snippet const& snippet,
    std::vector<SnippetField> const& fields, std::string token)
{
    // Only the first occurrence counts, as everything behind it is used up. Without a match
    // nothing is recorded, and the next snippet gets the same token number.
    auto match = trigger.find_whole(pass.folded_working(), 0);
    if (!match)
        return;
    // All anchors and values below are byte offsets into this trimmed remainder, not into the
    // working text.
    std::string const remainder(at::trim_white_space(std::string_view(pass.working).substr(match->end)));
    FoldedText folded(remainder);
    std::string_view expansion = snippet.expansion;

    // Finds the anchors in field order, each search starting behind the last anchor found. With
    // "Hallo [Name], am [Tag]" and the remainder "Hallo Anna am Montag", the anchors are "Hallo"
    // at 0 to 5 and "am" at 11 to 13, which leaves "Anna" and "Montag" as the values.
    std::vector<std::optional<Span>> anchors(fields.size());
    std::size_t search_start = 0;
    std::size_t literal_start = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto literal = expansion.substr(literal_start, fields[i].start - literal_start);
        anchors[i] = find_anchor(folded, literal, fields[i].label, search_start);
        if (anchors[i])
            search_start = anchors[i]->end;
        literal_start = fields[i].end;
    }

    std::vector<std::optional<std::string>> values(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!anchors[i])
            continue;
        std::size_t value_start = anchors[i]->end;
        std::size_t value_end = remainder.size();
        // A value runs to the next anchor that was found; fields without an anchor are passed
        // over, so their words stay with the field before them.
        for (std::size_t j = i + 1; j < fields.size(); ++j) {
            if (anchors[j]) {
                value_end = anchors[j]->start;
                break;
            }
        }
        if (value_end < value_start)
            continue;
        auto value = clean_field_value(std::string_view(remainder).substr(value_start, value_end - value_start));
        if (!value.empty())
            values[i] = std::move(value);
    }

    std::string built;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        built.append(expansion.substr(copied, fields[i].start - copied));
        auto value = values[i];
        // A single field can take the whole remainder when no value was found behind an anchor:
        // "Hallo [Name]" followed by just "Anna" still gives "Hallo Anna". With several fields
        // there is no telling which one the words belong to, so each field without a value keeps
        // its bracketed label.
        if (!value && fields.size() == 1) {
            auto whole = clean_field_value(remainder);
            if (!whole.empty())
                value = std::move(whole);
        }
        if (value)
            built.append(convert_value(*value, is_date_field(fields[i].label), pass.clock));
        else
            built.append(expansion.substr(fields[i].start, fields[i].end - fields[i].start));
        copied = fields[i].end;
    }
    built.append(expansion.substr(copied));

    // The text after the trigger now lives in the expansion and is cut from the working text, so
    // later triggers search only what came before. This line must come before record, which moves
    // the token away.
    pass.set_working(pass.working.substr(0, match->start) + token);
    pass.record(std::move(token), std::move(built));
}

// A date dictated right after the trigger fills "{datum}"; false when there is none close by.
bool protect_with_date(Pass& pass, PhrasePattern const& trigger, Snippet const& snippet, std::string const& token)
{
    // Each return of false leaves the pass untouched, so protect_snippets can go on to the plain
    // replacement, where "{datum}" becomes the current date.
    auto match = trigger.find_whole(pass.folded_working(), 0);
    if (!match)
        return false;
    std::string_view after = std::string_view(pass.working).substr(match->end);
    auto date = dates::first_date_text_near(after, kMaxWordsBeforeDate, pass.clock);
    if (!date)
        return false;
    // Words between the trigger and the date are dropped along with the date. Marks right behind
    // it go too: ", bitte" leaves " bitte".
    auto rest = after.substr(date->end);
    while (!rest.empty() && kMarksAfterDate.find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);

    std::string expansion = snippet.expansion;
    // The dictated date has to go in before record, which would fill "{datum}" with the current
    // date.
    expansion = replace_all(expansion, kDatePlaceholder, date->text);
    // `rest` is a view into the working text, so the new text is put together completely before
    // set_working replaces the old one.
    std::string working = pass.working.substr(0, match->start) + token + std::string(rest);
    pass.set_working(std::move(working));
    pass.record(token, std::move(expansion));
    return true;
}

}

ProtectedText protect_snippets(std::string_view text, std::vector<Snippet> const& snippets, dates::Clock const& clock)
{
    struct Ordered {
        std::string_view trigger;
        std::size_t chars;
        Snippet const* snippet;
    };
    // The entries point into `snippets`, so sorting them neither copies the snippets nor changes
    // the caller's list.
    std::vector<Ordered> ordered;
    for (auto const& snippet : snippets) {
        auto trigger = at::trim_white_space(snippet.trigger);
        if (!trigger.empty())
            ordered.push_back({ trigger, at::char_count(trigger), &snippet });
    }
    // Longer triggers go first, or "e mail" would use up the words of "e mail signature" before
    // that trigger had its turn. Triggers of equal length keep their order in the list.
    std::stable_sort(ordered.begin(), ordered.end(), [](Ordered const& a, Ordered const& b) { return a.chars > b.chars; });

    Pass pass { std::string(text), {}, clock, std::nullopt };
    for (auto const& entry : ordered) {
        auto pattern = phrase_regex(entry.trigger);
        if (!pattern)
            continue;
        auto token = make_token(pass.expansions.size() + 1);
        auto const& snippet = *entry.snippet;
        auto fields = bracket_fields(snippet.expansion);
        // Fields take precedence over a dictated date, and such a snippet is finished here even
        // when its trigger does not occur.
        if (!fields.empty()) {
            protect_with_fields(pass, *pattern, snippet, fields, std::move(token));
            continue;
        }
        if (snippet.expansion.find(kDatePlaceholder) != std::string::npos && protect_with_date(pass, *pattern, snippet, token))
            continue;
        // All occurrences share one token and one recorded expansion; restore_snippets fills them
        // all in together.
        if (auto replaced = replace_whole_words(pass.folded_working(), *pattern, token)) {
            pass.set_working(std::move(*replaced));
            pass.record(std::move(token), snippet.expansion);
        }
    }
    return ProtectedText { std::move(pass.working), std::move(pass.expansions) };
}

std::optional<std::string> restore_snippets(std::string_view text, std::vector<ProtectedSnippet> const& expansions)
{
    std::string restored(text);
    for (auto const& snippet : expansions) {
        // One missing token makes the whole result void, so the caller gets nullopt instead of a
        // text that lacks a snippet.
        if (restored.find(snippet.token) == std::string::npos)
            return std::nullopt;
        restored = replace_all(restored, snippet.token, snippet.expansion);
    }
    return restored;
}

// Fields come back in text order without overlap, which protect_with_fields needs to copy the
// literal text between them. Their offsets are in bytes and include both brackets.
std::vector<SnippetField> bracket_fields(std::string_view expansion)
{
    std::vector<SnippetField> fields;
    re2::StringPiece input(expansion.data(), expansion.size());
    re2::StringPiece groups[2];
    std::size_t position = 0;
    while (position <= expansion.size()
        && field_pattern().Match(input, position, expansion.size(), RE2::UNANCHORED, groups, 2)) {
        // The groups point into the buffer of `expansion`, so the pointer difference is the byte
        // offset of the match.
        auto start = static_cast<std::size_t>(groups[0].data() - expansion.data());
        auto end = start + groups[0].size();
        auto label = at::trim_white_space(std::string_view(groups[1].data(), groups[1].size()));
        // A blank label such as "[ ]" makes no field and stays in the expansion as literal text.
        if (!label.empty())
            fields.push_back({ start, end, std::string(label) });
        position = end;
    }
    return fields;
}

std::string clean_field_value(std::string_view value)
{
    static constexpr std::string_view kLeading[] = { ",", "-", ":", ";", "\u2013" };
    static constexpr std::string_view kTrailing[] = { ",", ".", "!", "-", ":", ";", "?", "\u2013" };
    value = at::trim_white_space(value);
    // Repeats until a round removes nothing, because marks can follow one another in any order:
    // ",- Anna." loses the comma and the hyphen here, the full stop in the next loop and the blank
    // in the last trim. A value made only of marks ends up empty, which protect_with_fields treats
    // as no value.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (auto mark : kLeading) {
            if (value.substr(0, mark.size()) == mark) {
                value.remove_prefix(mark.size());
                stripped = true;
            }
        }
    }
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (auto mark : kTrailing) {
            // The size check keeps the unsigned subtraction from wrapping when the value is
            // shorter than the mark; the en dash takes three bytes.
            if (value.size() >= mark.size() && value.substr(value.size() - mark.size()) == mark) {
                value.remove_suffix(mark.size());
                stripped = true;
            }
        }
    }
    return std::string(at::trim_white_space(value));
}

std::string expand_placeholders(std::string_view text, dates::Clock const& clock)
{
    // The clock is read once, so that all placeholders of one expansion show the same moment.
    auto now = dates::local_now(clock);
    std::string out(text);
    out = replace_all(out, "{datum}", fmt::format("{:02}.{:02}.{:04}", now.day, now.month, now.year));
    out = replace_all(out, "{uhrzeit}", fmt::format("{:02}:{:02}", now.hour, now.minute));
    out = replace_all(out, "{wochentag}", kWeekdays[now.weekday % 7]);
    out = replace_all(out, "{jahr}", fmt::format("{}", now.year));
    // Maps months 1 to 12 to indices 0 to 11: January gives 12 % 12 = 0 and December 23 % 12 = 11.
    out = replace_all(out, "{monat}", kMonths[(now.month + 11) % 12]);
    return out;
}

}
