#pragma once

// The supervisor's state shared across threads, and how its workers are started.

#include "engine_supervisor/protocol/messages.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvid::engine_supervisor {

inline constexpr char kSupervisorLogTarget[] = "korvid_app_lib::engine_supervisor::supervisor";
inline constexpr char kWorkerLinesLogTarget[] = "transcribe_worker";
inline constexpr char kEngineName[] = "transcribe";

using namespace std::chrono_literals;

// Every time-out and wait of the supervisor; tests shorten them.
struct EngineTimeouts {
    std::chrono::nanoseconds hello { 60s };
    std::chrono::nanoseconds load { 180s };
    std::chrono::nanoseconds stream_control { 30s }; // stream begin and reset
    // The bound of a run, a stream feed and a stream finalize follows the loaded model's measured
    // speed (see `RunPace`): the time its load and earlier requests of the kind lead us to expect,
    // times the margin, plus the slack. So a hung worker is noticed seconds after its answer
    // should have come, not minutes.
    double run_margin { 4 };
    std::chrono::nanoseconds run_slack { 10s };
    // Before the model's first run: that run is expected to take this many of its loads, plus
    // this many seconds per second of audio.
    double first_run_loads { 10 };
    double first_run_seconds_per_audio_second { 2 };
    std::chrono::nanoseconds shutdown_grace { 2s };
    std::chrono::nanoseconds exit_wait { 1s };   // the whole diagnosis of an ended output
    std::chrono::nanoseconds stderr_wait { 1s }; // its part for the worker's last lines
};

struct WorkerLaunch {
    // The running program itself when empty.
    std::filesystem::path executable;
    // Set for every worker on top of our own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    EngineTimeouts timeouts;
};

class WorkerHandle;

struct InFlightRequest {
    char const* label;
    std::shared_ptr<WorkerHandle> worker;
};

struct EngineShared {
    explicit EngineShared(WorkerLaunch launch_config = {}, bool gpu_is_possible = true)
        : launch(std::move(launch_config))
        , gpu_possible(gpu_is_possible)
    {
    }

    WorkerLaunch const launch;

    std::mutex devices_mutex;
    std::optional<std::vector<protocol::DeviceInfo>> known_devices;
    std::mutex listing_lock;

    std::mutex in_flight_mutex;
    std::optional<InFlightRequest> in_flight;

    std::mutex published_mutex;
    std::optional<protocol::LoadedInfo> published;

    std::atomic<std::uint64_t> cancel_generation { 0 };
    std::atomic<std::uint64_t> unload_generation { 0 };
    std::atomic<std::uint64_t> next_stream_id { 0 };
    std::atomic<bool> gpu_unavailable { false };
    // False only for a build running under emulation on a foreign host, which Linux builds never do.
    bool const gpu_possible;
};

// Sets the run-wide GPU mark; logs only on the change. Returns whether it was set before.
bool mark_gpu_unavailable(EngineShared&, std::string_view reason);
// Clears the mark (the accelerator and GPU-device setting commands); logs when it was set.
void clear_gpu_unavailable(EngineShared&, std::string_view reason);

}
