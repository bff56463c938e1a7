/*
 * Turns a log of one JSON object per line into the figures of one day. The text is read and
 * checked as UTF-8, then walked once, line by line, with running sums and a list of word counts;
 * the average and the trimmed list are made after the walk. A line that does not parse or match is
 * skipped without touching the figures.
 */
#include "korvid/statistics/today_stats.hpp"

#include "utils/file.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

#include <fmt/chrono.h>

#include <limits>
#include <numeric>

namespace korvid::statistics {

namespace {

// A JSON integer from 0 to 2^64 - 1; fractions, exponents, negatives and other kinds are not.
std::optional<std::uint64_t> non_negative_integer(Json const& object, char const* key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

bool is_string_member(Json const& object, char const* key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_string();
}

}

Json TodayStats::to_json() const
{
    Json answer = Json::object();
    answer["dictations"] = dictations;
    answer["words"] = words;
    answer["avg_total_ms"] = avg_total_ms ? Json(*avg_total_ms) : Json(nullptr);
    answer["recent_words"] = recent_words;
    return answer;
}

TodayStats today_stats_from_log(std::string_view log_text, std::string_view today)
{
    TodayStats stats;
    std::uint64_t total_ms_sum = 0;
    std::uint64_t total_ms_count = 0;
    std::vector<std::uint32_t> recent;
    while (!log_text.empty()) {
        auto const end = log_text.find('\n');
        auto line = log_text.substr(0, end);
        // Without a further line break the rest becomes empty, so an unterminated last line is
        // still handled before the loop ends.
        log_text = end == std::string_view::npos ? std::string_view() : log_text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        auto parsed = json::parse(line);
        if (parsed.is_error() || !parsed->is_object())
            continue;
        auto const& entry = *parsed;
        // The member check comes first because `get_ref` needs a string that is present. The date
        // is compared as a prefix, so "2026-03-07T09:15" belongs to "2026-03-07".
        if (!is_string_member(entry, "zeit") || !entry["zeit"].get_ref<std::string const&>().starts_with(today))
            continue;
        if (!is_string_member(entry, "modus") || entry["modus"].get_ref<std::string const&>() != "diktat")
            continue;

        ++stats.dictations;
        // A missing or malformed count becomes 0; the dictation itself still counts.
        auto const words = non_negative_integer(entry, "woerter").value_or(0);
        stats.words += words;
        // Capped instead of wrapped: 2^32 is listed as 4294967295.
        recent.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(words, std::numeric_limits<std::uint32_t>::max())));
        if (auto const total = non_negative_integer(entry, "gesamt_ms")) {
            total_ms_sum += *total;
            ++total_ms_count;
        }
    }
    // Divides by the entries that had a total, not by all dictations: 900, 1101 and one without
    // give 2001 / 2 = 1000.
    if (total_ms_count > 0)
        stats.avg_total_ms = total_ms_sum / total_ms_count;
    auto const keep = std::min(recent.size(), kRecentWordCounts);
    stats.recent_words.assign(recent.end() - static_cast<std::ptrdiff_t>(keep), recent.end());
    return stats;
}

std::string local_date_text(utils::Clock const& clock)
{
    auto const now = clock.wall_now();
    // Adding the offset and formatting as UTC yields the local date: 23:30 UTC at +1 h falls on
    // the next day.
    auto const local = std::chrono::system_clock::to_time_t(now + clock.utc_offset_at(now));
    return fmt::format("{:%Y-%m-%d}", fmt::gmtime(local));
}

TodayStats korvid_today_stats(std::optional<std::filesystem::path> const& data_dir, utils::Clock const& clock)
{
    if (!data_dir)
        return {};
    auto const text = utils::read_file(*data_dir / kLatencyLogFileName);
    if (!text || !utils::is_valid_utf8(*text))
        return {};
    return today_stats_from_log(*text, local_date_text(clock));
}

Result<std::string> get_korvid_latency_log_path(Result<std::filesystem::path> const& data_dir)
{
    if (data_dir.is_error())
        return data_dir.error();
    return utils::utf8_lossy((data_dir.value() / kLatencyLogFileName).native());
}

}
