/*
 * Reads German dates out of text, written in digits or as number words. date_tokens cuts the text
 * into number and word tokens whose offsets point into the original bytes, and parse_date_at tries
 * a day, a month and an optional year from one token onwards. Words go through parse_ordinal and
 * parse_cardinal, which expect lower case and compare bytes with the tables. The tokens must
 * belong to the text passed with them, since the gaps between them are checked in that text. A
 * year can take up two tokens, so the position after a match is its `next`, not a fixed step.
 */
#include "korvid/dates/spoken_dates.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace korvid::dates {

namespace at = audio_toolkit::text;

namespace {

struct NumberWord {
    std::string_view word;
    std::uint32_t value;
};

constexpr std::array kUnitWords = {
    NumberWord { "ein", 1 }, NumberWord { "eins", 1 }, NumberWord { "eine", 1 }, NumberWord { "zwei", 2 },
    NumberWord { "drei", 3 }, NumberWord { "vier", 4 }, NumberWord { "fünf", 5 }, NumberWord { "sechs", 6 },
    NumberWord { "sieben", 7 }, NumberWord { "acht", 8 }, NumberWord { "neun", 9 },
};

constexpr std::array kTensWords = {
    NumberWord { "zwanzig", 20 }, NumberWord { "dreißig", 30 }, NumberWord { "dreissig", 30 },
    NumberWord { "vierzig", 40 }, NumberWord { "fünfzig", 50 }, NumberWord { "sechzig", 60 },
    NumberWord { "siebzig", 70 }, NumberWord { "achtzig", 80 }, NumberWord { "neunzig", 90 },
};

// "zehn" stands here and not among the tens, so the "und" compounds of parse_cardinal cannot build
// "einundzehn".
constexpr std::array kTeenWords = {
    NumberWord { "elf", 11 }, NumberWord { "zehn", 10 }, NumberWord { "zwölf", 12 }, NumberWord { "dreizehn", 13 },
    NumberWord { "vierzehn", 14 }, NumberWord { "fünfzehn", 15 }, NumberWord { "sechzehn", 16 },
    NumberWord { "siebzehn", 17 }, NumberWord { "achtzehn", 18 }, NumberWord { "neunzehn", 19 },
};

// Full names only, compared as a whole: "jan" or "sept" is not found.
constexpr std::array kMonthNames = {
    NumberWord { "januar", 1 }, NumberWord { "jänner", 1 }, NumberWord { "februar", 2 }, NumberWord { "märz", 3 },
    NumberWord { "april", 4 }, NumberWord { "mai", 5 }, NumberWord { "juni", 6 }, NumberWord { "juli", 7 },
    NumberWord { "august", 8 }, NumberWord { "september", 9 }, NumberWord { "oktober", 10 },
    NumberWord { "november", 11 }, NumberWord { "dezember", 12 },
};

template<std::size_t N>
std::optional<std::uint32_t> look_up(std::array<NumberWord, N> const& table, std::string_view word)
{
    for (auto const& entry : table) {
        if (entry.word == word)
            return entry.value;
    }
    return std::nullopt;
}

constexpr std::size_t kMaxTokenDigits = 4;

// The next match of "\d{1,4}\.?|\p{L}+" (Unicode digits and letters) at or after `offset`. A
// scanner rather than the regular expression: it runs once per token of every dictated date,
// where a regular-expression call per token costs more than the whole rest of the date reading.
std::optional<std::pair<std::size_t, std::size_t>> next_token(std::string_view text, std::size_t offset)
{
    // Characters that are neither digits nor letters produce no token; they remain visible only as
    // a gap between the offsets of two tokens.
    while (offset < text.size()) {
        auto first = at::decode_at(text, offset);
        if (at::is_decimal_digit(first.code_point)) {
            std::size_t end = offset;
            // A longer run is split after four digits: "20245" becomes "2024" and "5". The cap
            // also keeps a token's value at 9999 or below, so building it cannot overflow.
            for (std::size_t digits = 0; digits < kMaxTokenDigits && end < text.size(); ++digits) {
                auto next = at::decode_at(text, end);
                if (!at::is_decimal_digit(next.code_point))
                    break;
                end += next.length;
            }
            if (end < text.size() && text[end] == '.')
                ++end;
            return std::pair { offset, end };
        }
        if (at::is_letter(first.code_point)) {
            std::size_t end = offset + first.length;
            while (end < text.size()) {
                auto next = at::decode_at(text, end);
                if (!at::is_letter(next.code_point))
                    break;
                end += next.length;
            }
            return std::pair { offset, end };
        }
        offset += first.length;
    }
    return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Both bounds are inclusive. They keep the ordinal endings apart: "-te" forms accept 2 to 19 and
// "-ste" forms start at 20, so "zwanzigte" is refused.
std::optional<std::uint32_t> cardinal_in(std::string_view word, std::uint32_t minimum, std::uint32_t maximum)
{
    auto value = parse_cardinal(word);
    if (value && *value >= minimum && *value <= maximum)
        return value;
    return std::nullopt;
}

// Ordinals built on "-ten", "-ter", "-tes", "-tem" (zweiten, dritter, achtes).
std::optional<std::uint32_t> parse_te_ordinal(std::string_view word)
{
    auto length = word.size();
    // These irregular stems must be tested before the general rule, because cutting the ending off
    // "dritten", "siebten" or "achten" leaves "drit", "sieb" or "ach", which no table holds.
    // Length, prefix and ending together fix the whole word: 4 bytes of "drit" plus 3 of "ten"
    // make exactly 7.
    for (std::string_view ending : { "ten", "ter", "tes", "tem" }) {
        if (!ends_with(word, ending))
            continue;
        if (length == 7 && starts_with(word, "drit"))
            return 3;
        if ((length == 7 && starts_with(word, "sieb")) || (length == 9 && starts_with(word, "sieben")))
            return 7;
        if (length == 6 && starts_with(word, "ach"))
            return 8;
        if (auto value = cardinal_in(word.substr(0, length - 3), 2, 19))
            return value;
    }
    return std::nullopt;
}

// "zwanzig" directly followed by a number word above 9 ("zwanzigvierundzwanzig" 2024).
std::optional<std::uint32_t> zwanzig_year(std::string_view word)
{
    if (!starts_with(word, "zwanzig"))
        return std::nullopt;
    // The minimum of 10 refuses "zwanzigfünf". A bare "zwanzig" leaves an empty rest, which is no
    // cardinal either.
    if (auto value = cardinal_in(word.substr(7), 10, UINT32_MAX))
        return 2000 + *value;
    return std::nullopt;
}

std::optional<std::uint32_t> one_word_year(std::string_view word)
{
    auto length = word.size();
    // Both longer prefixes need at least 11 bytes, so a shorter word can only be a "zwanzig" year
    // such as "zwanzigelf", 2011.
    if (length <= 10)
        return length < 7 ? std::nullopt : zwanzig_year(word);
    std::uint32_t base = 0;
    std::string_view rest;
    if (starts_with(word, "zweitausend")) {
        base = 2000;
        rest = word.substr(11);
    } else if (length >= 15 && starts_with(word, "neunzehnhundert")) {
        base = 1900;
        rest = word.substr(15);
    } else {
        return zwanzig_year(word);
    }
    // An "und" after the base is optional: "zweitausendundfünf" and "zweitausendfünf" both give
    // 2005. The "und" inside "vierundzwanzig" is untouched, as it does not open the rest.
    if (rest.size() > 2 && starts_with(rest, "und"))
        rest = rest.substr(3);
    // The base alone is a year: "zweitausend" is 2000 and "neunzehnhundert" 1900.
    if (rest.empty())
        return base;
    if (auto value = parse_cardinal(rest))
        return base + *value;
    return std::nullopt;
}

}

std::vector<DateToken> date_tokens(std::string_view text)
{
    std::vector<DateToken> tokens;
    std::size_t offset = 0;
    while (auto span = next_token(text, offset)) {
        // Resuming at the token's end keeps the tokens in text order and free of overlap. A token
        // is never empty, so the loop moves forward.
        offset = span->second;
        DateToken token {};
        token.start = span->first;
        token.end = span->second;
        std::string_view matched = text.substr(token.start, token.end - token.start);
        token.text = at::to_lower(matched);
        auto number = matched;
        while (!number.empty() && number.back() == '.')
            number.remove_suffix(1);
        // The scanner accepts any Unicode decimal digit, but only ASCII digits are turned into a
        // value. A token with other digits stays a non-number with value 0 and is then treated as
        // a word.
        bool ascii_digits = !number.empty()
            && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ascii_digits) {
            token.is_number = true;
            for (char c : number)
                token.value = token.value * 10 + static_cast<std::uint32_t>(c - '0');
            token.digits = number.size();
            token.dotted = matched.back() == '.';
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::optional<std::uint32_t> parse_cardinal(std::string_view word)
{
    auto length = word.size();
    if (length == 4 && word == "null")
        return 0;
    if (auto unit = look_up(kUnitWords, word))
        return unit;
    // No tens word is four bytes long, so that lookup is skipped for words like "zwei" or "zehn".
    if (length != 4) {
        if (auto tens = look_up(kTensWords, word))
            return tens;
    }
    if (auto teen = look_up(kTeenWords, word))
        return teen;
    // Splits at the first "und": "siebenundvierzig" gives 7 + 40 = 47. Both sides must be known,
    // so "hundert", which splits into "h" and "ert", is refused.
    auto und = word.find("und");
    if (und == std::string_view::npos)
        return std::nullopt;
    auto unit_part = word.substr(0, und);
    std::optional<std::uint32_t> unit;
    if (unit_part == "sech")
        unit = 6;
    else if (unit_part == "sieb")
        unit = 7;
    else
        unit = look_up(kUnitWords, unit_part);
    auto tens = look_up(kTensWords, word.substr(und + 3));
    if (!unit || !tens)
        return std::nullopt;
    return *unit + *tens;
}

std::optional<std::uint32_t> parse_ordinal(std::string_view word)
{
    auto length = word.size();
    // Every ordinal ending (-ste, -sten, -te, -ten, -ter, -tes, -tem ...) ends in one of these.
    if (length < 2 || std::string_view("enrsm").find(word.back()) == std::string_view::npos)
        return std::nullopt;
    if (length > 3) {
        // The stem must reach 20 here: "einunddreißigsten" leaves "einunddreißig", 31. "sechsten"
        // also ends in "sten" but leaves "sech", so it falls through to parse_te_ordinal, which
        // cuts only "ten" and finds "sechs".
        for (std::string_view ending : { "sten", "ster", "stes", "stem" }) {
            if (!ends_with(word, ending))
                continue;
            if (length == 6 && starts_with(word, "er"))
                return 1;
            if (auto value = cardinal_in(word.substr(0, length - 4), 20, UINT32_MAX))
                return value;
            // A word has only one of these endings, so the others need no try.
            break;
        }
    }
    if (length >= 3) {
        // "sechste" fails here in the same way, with the stem "sech", and is read as "sechs" by
        // the "te" branch at the end.
        if (ends_with(word, "ste")) {
            if (length == 5 && starts_with(word, "er"))
                return 1;
            if (auto value = cardinal_in(word.substr(0, length - 3), 20, UINT32_MAX))
                return value;
        }
        if (auto value = parse_te_ordinal(word))
            return value;
    }
    // As in parse_te_ordinal, the irregular stems go before the general rule, which reads "zweite"
    // as "zwei", 2.
    if (ends_with(word, "te")) {
        if (length == 8 && starts_with(word, "sieben"))
            return 7;
        if (length == 6 && starts_with(word, "drit"))
            return 3;
        if (length == 6 && starts_with(word, "sieb"))
            return 7;
        if (length == 5 && starts_with(word, "ach"))
            return 8;
        return cardinal_in(word.substr(0, length - 2), 2, 19);
    }
    return std::nullopt;
}

bool only_whitespace_between(std::string_view text, std::size_t from, std::size_t to)
{
    // The upper end is clamped to the text, and a range with `from` at or past `to` counts as
    // white space, so tokens that touch pass this test.
    to = std::min(to, text.size());
    for (std::size_t offset = from; offset < to;) {
        auto decoded = at::decode_at(text, offset);
        if (!at::is_white_space(decoded.code_point))
            return false;
        offset += decoded.length;
    }
    return true;
}

std::optional<YearMatch> parse_year_after(
    std::string_view text, std::vector<DateToken> const& tokens, std::size_t month_index, std::size_t year_index)
{
    if (year_index >= tokens.size() || month_index >= tokens.size())
        return std::nullopt;
    auto const& month = tokens[month_index];
    auto const& year = tokens[year_index];
    if (!only_whitespace_between(text, month.end, year.start))
        return std::nullopt;

    if (year.is_number) {
        // The end is taken from the digit count and not from the token, so the dot of "5. März
        // 2024." stays outside the date.
        YearMatch match { 0, year.start + year.digits, year_index + 1 };
        // Two digits count as a year only right after a dotted numeric month: "5.3.24" gives 2024,
        // while "5.3. 24" and "5. März 24" get no year from the 24.
        if (year.digits == 2 && month.is_number && month.dotted && month.end == year.start) {
            match.year = 2000 + year.value;
            return match;
        }
        if (year.digits == 4 && year.value >= 1900 && year.value <= 2100) {
            match.year = year.value;
            return match;
        }
        return std::nullopt;
    }

    auto const& word = year.text;
    // Smallest second word that completes a year said in two words: "zwanzig vierundzwanzig" is
    // 2024 but "zwanzig fünf" is none, while "zweitausend fünf" is 2005. Zero marks a word that
    // opens no such pair.
    std::uint32_t minimum = word == "zwanzig" ? 10 : word == "zweitausend" ? 1 : 0;
    // The pair is tried before the single word; otherwise "zweitausend fünf" would end as 2000
    // with "fünf" left over.
    if (minimum > 0 && year_index + 1 < tokens.size()) {
        auto const& second = tokens[year_index + 1];
        if (only_whitespace_between(text, year.end, second.start) && !second.is_number) {
            if (auto value = cardinal_in(second.text, minimum, UINT32_MAX))
                return YearMatch { 2000 + *value, second.end, year_index + 2 };
        }
    }
    if (auto value = one_word_year(word))
        return YearMatch { *value, year.end, year_index + 1 };
    return std::nullopt;
}

// Returns nothing unless day and month are adjacent tokens with at most white space between them.
// The day is checked against 31 and not against the month's length, so "31. Februar" still matches
// here.
std::optional<DateMatch> parse_date_at(std::string_view text, std::vector<DateToken> const& tokens, std::size_t index)
{
    if (index >= tokens.size())
        return std::nullopt;
    auto const& day_token = tokens[index];
    std::uint32_t day = 0;
    bool plain_day = false;
    if (day_token.is_number) {
        if (day_token.digits > 2 || day_token.value < 1 || day_token.value > 31)
            return std::nullopt;
        day = day_token.value;
        // A day without a dot is remembered because it is accepted only before a month name: "5
        // Mai" is a date, "5 3." is not.
        plain_day = !day_token.dotted;
    } else {
        auto ordinal = parse_ordinal(day_token.text);
        if (!ordinal || *ordinal < 1 || *ordinal > 31)
            return std::nullopt;
        day = *ordinal;
    }

    if (index + 1 >= tokens.size())
        return std::nullopt;
    auto const& month_token = tokens[index + 1];
    if (!only_whitespace_between(text, day_token.end, month_token.start))
        return std::nullopt;

    std::optional<std::uint32_t> month = look_up(kMonthNames, month_token.text);
    if (!month) {
        if (plain_day)
            return std::nullopt;
        // A numeric month needs a numeric day before it and a dot of its own: "5.3." passes,
        // "fünften 3." and "5. 3" do not. An ordinal month may follow either kind of day, as in
        // "5. dritten".
        if (month_token.is_number) {
            if (!day_token.is_number || !month_token.dotted || month_token.digits > 2)
                return std::nullopt;
            month = month_token.value;
        } else {
            month = parse_ordinal(month_token.text);
        }
    }
    // Also stops ordinals that are no month, such as "fünften zwanzigsten".
    if (!month || *month < 1 || *month > 12)
        return std::nullopt;

    DateMatch match { *month, false, 0, day_token.start, month_token.end, index + 2, day };
    // A missing year does not reject the date; has_year stays false and the match ends with the
    // month.
    if (auto year = parse_year_after(text, tokens, index + 1, index + 2)) {
        match.has_year = true;
        match.year = year->year;
        match.end = year->end;
        match.next = year->next;
    } else if (month_token.is_number && month_token.dotted && month_token.end == text.size()) {
        // The full stop that ends the text closes the sentence, not the date.
        match.end = month_token.end - 1;
    }
    return match;
}

}
