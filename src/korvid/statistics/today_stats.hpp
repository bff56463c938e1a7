#pragma once

// Today's dictation figures, read from the latency log that the dictation pipeline appends to:
// every call reads the whole file again, so the figures follow the file and reset at local
// midnight. Nothing here fails: an unreadable log counts as an empty one.

#include "utils/clock.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::statistics {

inline constexpr char kLatencyLogFileName[] = "korvid-latenz.jsonl";
inline constexpr std::size_t kRecentWordCounts = 14;

struct TodayStats {
    std::uint32_t dictations { 0 };
    std::uint64_t words { 0 };
    std::optional<std::uint64_t> avg_total_ms;
    std::vector<std::uint32_t> recent_words; // oldest first, at most kRecentWordCounts

    // {"dictations", "words", "avg_total_ms", "recent_words"} in this order.
    Json to_json() const;
    bool operator==(TodayStats const&) const = default;
};

// The figures of the log text for the day whose local date text is `today` ("2026-03-07").
TodayStats today_stats_from_log(std::string_view log_text, std::string_view today);

// The local date of the clock's now as "%Y-%m-%d".
std::string local_date_text(utils::Clock const&);

// The figures of the log in the data folder (none: zero figures).
TodayStats korvid_today_stats(std::optional<std::filesystem::path> const& data_dir, utils::Clock const&);

// The log's full path as text, whether or not it exists; fails with the folder's own error.
Result<std::string> get_korvid_latency_log_path(Result<std::filesystem::path> const& data_dir);

}
