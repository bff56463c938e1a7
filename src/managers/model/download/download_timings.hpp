#pragma once

// Every time-out, back-off and window of the download paths, with the values the program uses.
// Tests shorten them; nothing else changes them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvid::managers::model::download {

using std::chrono::milliseconds;

inline constexpr milliseconds kConnectTimeout { 15'000 };
inline constexpr milliseconds kResponseHeadersTimeout { 60'000 };
inline constexpr milliseconds kBodySilenceLimit { 60'000 };
inline constexpr milliseconds kReportTick { 1'000 };
inline constexpr milliseconds kReportSpacing { 100 };
inline constexpr milliseconds kHubStallLimit { 60'000 };
inline constexpr milliseconds kHubWatchdogTick { 1'000 };
inline constexpr milliseconds kHubBackoffUnit { 1'000 }; // attempt n waits 2^n units
inline constexpr std::uint64_t kHubPieceBytes = 10'000'000;

struct DownloadTimings {
    milliseconds connect_timeout { kConnectTimeout };
    milliseconds response_headers_timeout { kResponseHeadersTimeout };
    milliseconds body_silence_limit { kBodySilenceLimit };
    milliseconds report_tick { kReportTick };
    milliseconds report_spacing { kReportSpacing };
    milliseconds hub_stall_limit { kHubStallLimit };
    milliseconds hub_watchdog_tick { kHubWatchdogTick };
    milliseconds hub_backoff_unit { kHubBackoffUnit };
    std::uint64_t hub_piece_bytes { kHubPieceBytes };
};

}
