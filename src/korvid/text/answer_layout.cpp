/*
 * Strips the wrapping from a model's answer and evens out its paragraphs. Unwrapping peels off a
 * fence and quotation marks from the outside in. Tidying normalises line breaks, cuts a short
 * dictation's answer at blank lines and joins the pieces again, choosing each separator from the
 * two lines that face each other. Line comparisons work on trimmed, lower-cased copies, so the
 * phrase tables must stay in lower case. The functions share no mutable state and can be called in
 * any order.
 */
#include "korvid/text/answer_layout.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/text/literal_replace.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace korvid::text {

namespace at = audio_toolkit::text;

namespace {

constexpr std::string_view kSpokenLayoutWords[] = { "absatz", "neue zeile", "leerzeile", "zeilenumbruch" };
constexpr std::string_view kGreetingWords[] = { "hallo", "hi", "hey", "moin", "servus", "liebe", "lieber", "liebes",
    "sehr geehrte", "guten tag", "guten morgen", "guten abend", "dear", "hello" };
constexpr std::size_t kMaxGreetingChars = 60;
constexpr std::string_view kSignOffPhrases[] = { "viele grüße", "liebe grüße", "beste grüße", "herzliche grüße",
    "mit freundlichen grüßen", "freundliche grüße", "schöne grüße", "grüße", "gruß", "lg", "vg", "best regards",
    "kind regards", "cheers" };
// One of these must follow a phrase that does not fill the whole line: "LG, Tom" is a sign-off,
// "lgx" is not.
constexpr std::string_view kAfterSignOff = "\n !,.";
constexpr std::string_view kFence = "```";
constexpr std::size_t kMinUnwrappedBytes = 3;

RE2 const& blank_lines()
{
    // Matches three or more line breaks with nothing but blanks and tabs between them; a single
    // blank line is left alone. The pattern is compiled once, on first use.
    static RE2 const pattern("\\n[ \\t]*\\n(?:[ \\t]*\\n)+");
    return pattern;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes the language tag after an opening fence, as "text" in "```text". It steps by whole code
// points, so a multi-byte letter is never cut.
std::string_view drop_leading_alphanumerics(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto decoded = at::decode_at(text, offset);
        if (!at::is_alphanumeric(decoded.code_point))
            break;
        offset += decoded.length;
    }
    return text.substr(offset);
}

// The text inside `open` ... `close` when it holds no further `open`.
std::optional<std::string_view> inside_quotes(std::string_view text, std::string_view open, std::string_view close)
{
    // The length test keeps one lone mark from serving as both the opening and the closing one.
    if (text.size() < open.size() + close.size() || !starts_with(text, open) || !ends_with(text, close))
        return std::nullopt;
    auto inner = text.substr(open.size(), text.size() - open.size() - close.size());
    // A second opening mark means the outer two may not be a pair: "a" and "b" keeps its marks.
    if (inner.find(open) != std::string_view::npos)
        return std::nullopt;
    return at::trim_white_space(inner);
}

bool is_greeting_line(std::string_view line)
{
    auto lower = at::to_lower(at::trim_white_space(line));
    // The comma is required and counts towards the limit, so "Hallo Anna," qualifies and "Hallo
    // Anna" does not.
    if (lower.empty() || lower.back() != ',' || at::char_count(lower) > kMaxGreetingChars)
        return false;
    return std::any_of(std::begin(kGreetingWords), std::end(kGreetingWords),
        [&](std::string_view greeting) { return starts_with(lower, greeting); });
}

std::string_view without_carriage_return(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::string_view last_line(std::string_view paragraph)
{
    auto at_break = paragraph.rfind('\n');
    return without_carriage_return(at_break == std::string_view::npos ? paragraph : paragraph.substr(at_break + 1));
}

std::string_view first_line(std::string_view paragraph)
{
    return without_carriage_return(paragraph.substr(0, paragraph.find('\n')));
}

std::string_view separator_between(std::string_view previous, std::string_view current)
{
    auto last = last_line(previous);
    auto first = first_line(current);
    // The sign-off test is needed because "Liebe Grüße," also begins with the greeting "liebe" and
    // ends in a comma; without it the name below would be split off by a blank line.
    if (is_greeting_line(last) && !is_sign_off(last))
        return "\n\n";
    if (is_sign_off(first))
        return "\n\n";
    // List items stay on lines of their own, and so does text that borders on a list.
    if (starts_with_list_marker(first) || starts_with_list_marker(last))
        return "\n";
    if (ends_with(last, ":"))
        return "\n";
    return " ";
}

}

std::string unwrap_answer(std::string_view answer)
{
    auto text = at::trim_white_space(answer);
    if (text.size() <= 2)
        return std::string(text);
    // Six bytes are the least that hold two separate fences, so the opening and the closing one
    // cannot overlap.
    if (starts_with(text, kFence) && text.size() >= 2 * kFence.size() && ends_with(text, kFence)) {
        auto inner = text.substr(kFence.size(), text.size() - 2 * kFence.size());
        text = at::trim_white_space(drop_leading_alphanumerics(inner));
        // What is left may now be too short to hold a quoted text, so the remaining steps are
        // skipped.
        if (text.size() < kMinUnwrappedBytes)
            return std::string(text);
    }
    if (auto inner = inside_quotes(text, "\"", "\"")) {
        text = *inner;
        if (text.size() < kMinUnwrappedBytes)
            return std::string(text);
    }
    if (auto inner = inside_quotes(text, "\u201E", "\u201C")) {
        text = *inner;
        if (text.size() < kMinUnwrappedBytes)
            return std::string(text);
    }
    if (auto inner = inside_quotes(text, "\u00BB", "\u00AB"))
        text = *inner;
    return std::string(text);
}

std::string tidy_answer_layout(std::string_view answer, std::string_view dictation)
{
    auto lower_dictation = at::to_lower(dictation);
    // A layout word anywhere in the dictation means the breaks were asked for, so the answer goes
    // back unchanged, even its line endings.
    for (auto word : kSpokenLayoutWords) {
        if (lower_dictation.find(word) != std::string::npos)
            return std::string(answer);
    }
    // Must come before the blank-line steps, which look for bare "\n" and would miss breaks
    // written as "\r\n".
    std::string text = replace_all(answer, "\r\n", "\n");
    RE2::GlobalReplace(&text, blank_lines(), "\n\n");
    // At 79 words the paragraphs are still joined; from 80 on only surplus blank lines are
    // removed.
    if (at::split_white_space(dictation).size() > kShortDictationMaxWords || text.find("\n\n") == std::string::npos)
        return text;

    // These views point into `text`, which must not change until the result is built.
    std::vector<std::string_view> paragraphs;
    std::string_view rest = text;
    while (true) {
        auto split = rest.find("\n\n");
        auto paragraph = at::trim_white_space(rest.substr(0, split));
        if (!paragraph.empty())
            paragraphs.push_back(paragraph);
        if (split == std::string_view::npos)
            break;
        rest = rest.substr(split + 2);
    }
    std::string result;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // "Hallo Anna,", "ich komme." and "LG Tom" keep a blank line between them, while "Eins."
        // and "Zwei." become "Eins. Zwei."
        if (i > 0)
            result.append(separator_between(paragraphs[i - 1], paragraphs[i]));
        result.append(paragraphs[i]);
    }
    return result;
}

bool is_sign_off(std::string_view line)
{
    auto lower = at::to_lower(at::trim_white_space(line));
    std::string_view text = lower;
    for (auto phrase : kSignOffPhrases) {
        if (text == phrase)
            return true;
        if (starts_with(text, phrase) && text.size() > phrase.size()
            && kAfterSignOff.find(text[phrase.size()]) != std::string_view::npos)
            return true;
    }
    return false;
}

bool starts_with_list_marker(std::string_view line)
{
    auto text = at::trim_white_space_start(line);
    if (text.empty())
        return false;
    if (text.front() == '*' || text.front() == '-' || starts_with(text, "\u2022"))
        return true;
    // The blank after the dot is part of the marker: "12. Milch" gives the number "12" and passes,
    // "3.5 km" has no match. A dot at position 0 would leave no digits to test.
    auto dot = text.find(". ");
    if (dot == std::string_view::npos || dot == 0)
        return false;
    auto number = text.substr(0, dot);
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string first_words(std::string_view text, std::size_t count)
{
    std::string joined;
    std::size_t taken = 0;
    for (auto piece : at::split_white_space(text)) {
        if (taken == count)
            break;
        // `start` and `end` close in on the first and last alphanumeric character: "(e-mail),"
        // gives 1 and 7, hence "e-mail" with its inner hyphen kept.
        std::size_t start = piece.size();
        std::size_t end = 0;
        for (std::size_t offset = 0; offset < piece.size();) {
            auto decoded = at::decode_at(piece, offset);
            if (at::is_alphanumeric(decoded.code_point)) {
                start = std::min(start, offset);
                end = offset + decoded.length;
            }
            offset += decoded.length;
        }
        // A piece of pure punctuation, such as a dash, is dropped and does not use up one of the
        // `count` words.
        if (end == 0)
            continue;
        if (!joined.empty())
            joined.push_back(' ');
        joined += at::to_lower(piece.substr(start, end - start));
        ++taken;
    }
    return joined;
}

}
