#include "korvid/dates/date_mentions.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/dates/spoken_dates.hpp"

#include <fmt/format.h>

namespace korvid::dates {

namespace at = audio_toolkit::text;

namespace {

constexpr std::string_view kRangeWords[] = { "einschließlich", "bis", "und", "zum", "den" };
constexpr std::string_view kDefaultRangeConnector = "\u2013";

// Lower-cased, without leading and trailing characters that are not alphanumeric.
std::string bare_word(std::string_view word)
{
    std::size_t start = 0;
    std::size_t end = 0;
    bool found = false;
    for (std::size_t offset = 0; offset < word.size();) {
        auto decoded = at::decode_at(word, offset);
        if (at::is_alphanumeric(decoded.code_point)) {
            if (!found)
                start = offset;
            found = true;
            end = offset + decoded.length;
        }
        offset += decoded.length;
    }
    if (!found)
        return std::string();
    return at::to_lower(word.substr(start, end - start));
}

bool contains_dash(std::string_view text)
{
    return text.find('-') != std::string_view::npos || text.find("\u2013") != std::string_view::npos;
}

std::optional<unsigned> range_opening_day(DateToken const& token)
{
    std::optional<unsigned> day;
    if (token.is_number) {
        if (token.digits <= 2 && token.dotted)
            day = token.value;
    } else if (auto ordinal = parse_ordinal(token.text)) {
        day = *ordinal;
    }
    if (day && (*day < 1 || *day > 31))
        return std::nullopt;
    return day;
}

DateMention mention_of(DateMatch const& match)
{
    DateMention mention { match.day, match.month, std::nullopt, match.start, match.end };
    if (match.has_year)
        mention.year = static_cast<int>(match.year);
    return mention;
}

// One walk from the back for the months and years of later mentions, one from the front for the
// year of the nearest earlier mention (by then filled itself), so that many mentions cost no more
// than a few.
void fill_in(std::vector<DateMention>& mentions)
{
    std::vector<std::optional<unsigned>> later_month(mentions.size());
    std::vector<std::optional<int>> later_year(mentions.size());
    std::optional<unsigned> month;
    std::optional<int> year;
    for (std::size_t i = mentions.size(); i-- > 0;) {
        later_month[i] = month;
        later_year[i] = year;
        if (mentions[i].month)
            month = mentions[i].month;
        if (mentions[i].year)
            year = mentions[i].year;
    }
    std::optional<int> earlier_year;
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        auto& mention = mentions[i];
        if (!mention.month)
            mention.month = later_month[i];
        if (!mention.year)
            mention.year = later_year[i];
        if (!mention.year)
            mention.year = earlier_year;
        if (mention.year)
            earlier_year = mention.year;
    }
}

struct ValidMention {
    DateMention mention;
    std::string text;
};

std::optional<ValidMention> valid_mention(DateMention const& mention, int current_year);

std::vector<ValidMention> valid_mentions(std::string_view text, int current_year)
{
    std::vector<ValidMention> valid;
    for (auto const& mention : find_date_mentions(text)) {
        if (auto checked = valid_mention(mention, current_year))
            valid.push_back(std::move(*checked));
    }
    return valid;
}
}

bool is_range_word(std::string_view word)
{
    auto bare = bare_word(word);
    if (bare.empty())
        return true;
    for (auto range_word : kRangeWords) {
        if (bare == range_word)
            return true;
    }
    return false;
}

namespace {

// The mentions as spoken: no month or year filled in from their neighbours yet.
std::vector<DateMention> spoken_mentions(std::string_view text)
{
    auto tokens = date_tokens(text);
    std::vector<DateMention> mentions;
    std::size_t i = 0;
    while (i < tokens.size()) {
        if (auto date = parse_date_at(text, tokens, i)) {
            mentions.push_back(mention_of(*date));
            i = date->next;
            continue;
        }
        auto day = range_opening_day(tokens[i]);
        if (!day) {
            ++i;
            continue;
        }
        std::size_t next_date = 0;
        if (i + 1 < tokens.size() && is_range_word(tokens[i + 1].text)) {
            next_date = i + 2;
            if (i + 2 < tokens.size() && is_range_word(tokens[i + 2].text))
                next_date = i + 3;
        } else {
            std::size_t gap_end = i + 1 < tokens.size() ? tokens[i + 1].start : text.size();
            if (!contains_dash(text.substr(tokens[i].end, gap_end - tokens[i].end))) {
                ++i;
                continue;
            }
            next_date = i + 1;
        }
        auto date = parse_date_at(text, tokens, next_date);
        if (!date) {
            ++i;
            continue;
        }
        mentions.push_back(DateMention { *day, std::nullopt, std::nullopt, tokens[i].start, tokens[i].end });
        mentions.push_back(mention_of(*date));
        i = date->next;
    }
    return mentions;
}

std::optional<ValidMention> valid_mention(DateMention const& mention, int current_year)
{
    if (!mention.month)
        return std::nullopt;
    int year = mention.year.value_or(current_year);
    if (!is_valid_date(year, *mention.month, mention.day))
        return std::nullopt;
    return ValidMention { mention, fmt::format("{:02}.{:02}.{}", mention.day, *mention.month, year) };
}

// The first valid mention and those that join it as a range. `last_joined` is the index of the
// range's last mention; `ended` is false when the range took every valid mention after it.
std::optional<FoundDate> join_first(std::string_view text, std::vector<DateMention> const& mentions, int current_year,
    std::size_t* last_joined = nullptr, bool* ended = nullptr)
{
    std::vector<ValidMention> valid;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        if (auto checked = valid_mention(mentions[i], current_year)) {
            valid.push_back(std::move(*checked));
            indices.push_back(i);
        }
    }
    if (valid.empty())
        return std::nullopt;
    FoundDate found { valid[0].mention.start, valid[0].mention.end, valid[0].text };
    std::size_t joined = 0;
    bool stopped = false;
    for (std::size_t k = 1; k < valid.size(); ++k) {
        auto const& mention = valid[k].mention;
        auto between = at::trim_white_space(text.substr(found.end, mention.start - found.end));
        auto words = at::split_white_space(between);
        bool joins = words.size() <= 3;
        for (auto word : words)
            joins = joins && is_range_word(word);
        if (!joins) {
            stopped = true;
            break;
        }
        found.text += ' ';
        found.text += between.empty() ? kDefaultRangeConnector : between;
        found.text += ' ';
        found.text += valid[k].text;
        found.end = mention.end;
        joined = k;
    }
    if (last_joined)
        *last_joined = indices[joined];
    if (ended)
        *ended = stopped;
    return found;
}

// Byte offset just after the first `words` whitespace-separated words; none when the text has fewer.
std::optional<std::size_t> end_of_words(std::string_view text, std::size_t words)
{
    std::size_t offset = 0;
    for (std::size_t counted = 0; counted < words; ++counted) {
        while (offset < text.size()) {
            auto decoded = at::decode_at(text, offset);
            if (!at::is_white_space(decoded.code_point))
                break;
            offset += decoded.length;
        }
        if (offset == text.size())
            return std::nullopt;
        while (offset < text.size()) {
            auto decoded = at::decode_at(text, offset);
            if (at::is_white_space(decoded.code_point))
                break;
            offset += decoded.length;
        }
    }
    return offset;
}

}

std::vector<DateMention> find_date_mentions(std::string_view text)
{
    auto mentions = spoken_mentions(text);
    fill_in(mentions);
    return mentions;
}

std::optional<FoundDate> first_date_text(std::string_view text, Clock const& clock)
{
    return join_first(text, find_date_mentions(text), local_now(clock).year);
}

std::optional<FoundDate> first_date_text_near(std::string_view text, std::size_t max_words_before, Clock const& clock)
{
    int const current_year = local_now(clock).year;
    auto near = [&](std::optional<FoundDate> found) -> std::optional<FoundDate> {
        if (!found || at::split_white_space(text.substr(0, found->start)).size() > max_words_before)
            return std::nullopt;
        return found;
    };
    // A mention, and whether it is complete, depends only on the few words after it; its filled-in
    // year may come from any later mention. So a growing window of words is read until the
    // answer no longer depends on what follows it.
    constexpr std::size_t kLookAheadWords = 16;
    for (std::size_t window = max_words_before + 4 * kLookAheadWords;; window *= 4) {
        auto cut = end_of_words(text, window);
        if (!cut)
            return near(first_date_text(text, clock));
        std::size_t const settled_end = *end_of_words(text, window - kLookAheadWords);
        auto mentions = spoken_mentions(text.substr(0, *cut));
        std::size_t settled = 0;
        while (settled < mentions.size() && mentions[settled].end <= settled_end)
            ++settled;
        mentions.resize(settled);
        // A day that opens a range takes its month from the date right after it.
        while (!mentions.empty() && !mentions.back().month)
            mentions.pop_back();
        if (mentions.empty() || at::split_white_space(text.substr(0, mentions.front().start)).size() > max_words_before)
            return std::nullopt; // the first valid date, wherever it is, stands too far away
        std::size_t last_with_year = mentions.size();
        for (std::size_t i = mentions.size(); i-- > 0;) {
            if (mentions[i].year) {
                last_with_year = i;
                break;
            }
        }
        auto filled = mentions;
        fill_in(filled);
        std::size_t last_joined = 0;
        bool ended = false;
        auto found = join_first(text, filled, current_year, &last_joined, &ended);
        // Settled when a later mention may not join the range any more and every mention up to
        // its end either has its own year or takes one from a settled later mention.
        std::size_t const reach = found ? last_joined : mentions.size() - 1;
        bool const joins_later = found && !ended;
        bool const years_settled = last_with_year < mentions.size() && reach <= last_with_year;
        bool all_own_years = true;
        for (std::size_t i = 0; i <= reach; ++i)
            all_own_years = all_own_years && mentions[i].year.has_value();
        if (!joins_later && (years_settled || all_own_years))
            return near(std::move(found));
    }
}

std::string convert_date_mentions(std::string_view text, Clock const& clock)
{
    int current_year = local_now(clock).year;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto const& valid : valid_mentions(text, current_year)) {
        out.append(text.substr(copied, valid.mention.start - copied));
        out.append(valid.text);
        copied = valid.mention.end;
    }
    out.append(text.substr(copied));
    return out;
}

}
