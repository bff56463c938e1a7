#pragma once

// The worker's log sink: every record becomes lines on standard error that start with the byte
// 0x01, so the supervisor can tell them from what the engine prints there.

#include "utils/logging.hpp"

#include <optional>
#include <string_view>

namespace korvid::engine_supervisor::worker {

inline constexpr char kWorkerLogTarget[] = "korvid_app_lib::engine_supervisor::worker";
inline constexpr char kWorkerLogVariable[] = "VESKO_TRANSCRIBE_WORKER_LOG";

// "off", "error", ... "trace" in any letter case; none for anything else. Off is 0.
std::optional<int> parse_worker_log_level(std::string_view);

// Installs the sink with the level from the environment (info when absent or unreadable).
void install_worker_logger();
bool worker_log_enabled(log::Level);

// One record as its marked lines, for the sink and for tests.
std::string format_worker_record(log::Level, std::string_view target, std::string_view message);

// Flushes standard error and ends the process at once, without exit handlers.
[[noreturn]] void terminate_worker(int code);

}
