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

void fill_in(std::vector<DateMention>& mentions)
{
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        auto& mention = mentions[i];
        for (std::size_t later = i + 1; !mention.month && later < mentions.size(); ++later)
            mention.month = mentions[later].month;
        for (std::size_t later = i + 1; !mention.year && later < mentions.size(); ++later)
            mention.year = mentions[later].year;
        for (std::size_t earlier = i; !mention.year && earlier > 0; --earlier)
            mention.year = mentions[earlier - 1].year;
    }
}

struct ValidMention {
    DateMention mention;
    std::string text;
};

std::vector<ValidMention> valid_mentions(std::string_view text, int current_year)
{
    std::vector<ValidMention> valid;
    for (auto const& mention : find_date_mentions(text)) {
        if (!mention.month)
            continue;
        int year = mention.year.value_or(current_year);
        if (!is_valid_date(year, *mention.month, mention.day))
            continue;
        valid.push_back({ mention, fmt::format("{:02}.{:02}.{}", mention.day, *mention.month, year) });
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

std::vector<DateMention> find_date_mentions(std::string_view text)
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
    fill_in(mentions);
    return mentions;
}

std::optional<FoundDate> first_date_text(std::string_view text, Clock const& clock)
{
    int current_year = local_now(clock).year;
    auto valid = valid_mentions(text, current_year);
    if (valid.empty())
        return std::nullopt;
    FoundDate found { valid[0].mention.start, valid[0].mention.end, valid[0].text };
    for (std::size_t k = 1; k < valid.size(); ++k) {
        auto const& mention = valid[k].mention;
        auto between = at::trim_white_space(text.substr(found.end, mention.start - found.end));
        auto words = at::split_white_space(between);
        if (words.size() > 3)
            break;
        bool joins = true;
        for (auto word : words)
            joins = joins && is_range_word(word);
        if (!joins)
            break;
        found.text += ' ';
        found.text += between.empty() ? kDefaultRangeConnector : between;
        found.text += ' ';
        found.text += valid[k].text;
        found.end = mention.end;
    }
    return found;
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
