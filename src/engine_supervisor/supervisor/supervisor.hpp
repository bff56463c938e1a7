#pragma once

// The engine supervisor: the thread "transcribe-engine" owns at most one worker and serves the
// transcription manager's commands one at a time, with time-outs, cancellation, retries in a
// fresh, fresh-GPU or CPU-only worker, and the run-wide GPU mark.

#include "engine_supervisor/protocol/messages.hpp"
#include "engine_supervisor/supervisor/channel.hpp"
#include "utils/result.hpp"
#include "engine_supervisor/supervisor/engine_shared.hpp"
#include "utils/oneshot.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <variant>

namespace korvid::engine_supervisor {

// What to load, as the transcription manager derives it from the settings.
struct LoadSpec {
    std::string path;
    protocol::Backend backend { protocol::Backend::Auto };
    protocol::DeviceSelector device;
    bool cpu_only { false };
};

// The one failure of an engine request as its clients see it: a text, or a cancellation.
struct ReplyError {
    bool cancelled { false };
    std::string text; // when failed

    static ReplyError failed(std::string text) { return { false, std::move(text) }; }
    static ReplyError cancellation() { return { true, {} }; }
    std::string display() const { return cancelled ? "cancelled" : text; }
    // For callers that only show it.
    operator Error() const { return Error(display()); }
    bool operator==(ReplyError const&) const = default;
};

template<typename T>
using Reply = Result<T, ReplyError>;

struct StreamProgress {
    std::optional<protocol::StreamText> text;
    std::chrono::nanoseconds elapsed { 0 };
    protocol::StreamUpdate update;
};

struct StreamFinal {
    protocol::StreamText text;
    protocol::StreamUpdate update;
    std::chrono::nanoseconds elapsed { 0 };
    std::optional<std::string> language;
};

namespace command {
struct LoadModel {
    utils::OneShot<Reply<protocol::LoadedInfo>>::Sender reply;
    LoadSpec spec;
};
struct UnloadModel {
    utils::OneShot<std::monostate>::Sender reply;
};
struct TranscribeSamples {
    utils::OneShot<Reply<protocol::Transcript>>::Sender reply;
    std::vector<float> samples;
    protocol::RunOptions options;
    std::uint64_t cancel_generation { 0 };
};
struct BeginStream {
    utils::OneShot<Reply<std::monostate>>::Sender reply;
    protocol::RunOptions run;
    protocol::StreamOptions stream;
    std::shared_ptr<std::atomic<bool>> abandoned;
    std::function<void(StreamProgress const&)> on_progress;
    std::uint64_t stream_id { 0 };
    std::uint64_t cancel_generation { 0 };
    std::int64_t backlog_ms { 0 };
};
struct FeedStream {
    std::vector<float> samples;
    std::uint64_t stream_id { 0 };
};
struct FinalizeStream {
    utils::OneShot<Reply<std::optional<StreamFinal>>>::Sender reply;
    std::uint64_t stream_id { 0 };
    std::uint64_t cancel_generation { 0 };
    bool want_language { false };
};
struct CancelStream {
    std::uint64_t stream_id { 0 };
};
}

using EngineCommand = std::variant<command::LoadModel, command::UnloadModel, command::TranscribeSamples,
    command::BeginStream, command::FeedStream, command::FinalizeStream, command::CancelStream>;

struct EngineHandle {
    Channel<EngineCommand>::Sender commands;
    std::shared_ptr<EngineShared> shared;
    // Ready once the supervisor thread has ended (after the last handle is gone).
    std::shared_future<void> stopped;

    bool send(EngineCommand command) const { return commands.send(std::move(command)); }
};

// Starts the thread "transcribe-engine".
EngineHandle start_engine_supervisor(WorkerLaunch = {}, bool gpu_possible = true);

// Cancels whatever the supervisor is doing: a request at a worker ends with its worker.
void cancel_in_flight(EngineShared&);

// The compute devices: the stored list, or a short-lived worker's; none when they cannot be had.
std::optional<std::vector<protocol::DeviceInfo>> list_devices_via_worker(EngineShared&);

// What the loaded model has shown of its speed on the current kind of worker (GPU or CPU): its
// load, and the requests of one kind (runs, or stream feeds and finalizes) it has answered.
struct RunPace {
    bool on_gpu { false };
    std::chrono::nanoseconds load { 0 };
    std::size_t runs { 0 };
    std::chrono::nanoseconds slowest_run { 0 };
    double seconds_per_audio_second { 0 }; // the highest seen; clips count as at least 1 s

    // A load on another kind of worker forgets the runs: their speed says nothing about it.
    void note_load(std::chrono::nanoseconds duration, bool gpu);
    void note_run(std::chrono::nanoseconds duration, std::size_t samples);
};

// The time a run of these samples is expected to take, and its time-out.
std::chrono::nanoseconds expected_run_time(EngineTimeouts const&, RunPace const&, std::size_t samples);
std::chrono::nanoseconds run_timeout(EngineTimeouts const&, RunPace const&, std::size_t samples);
// The time-out of a stream feed (or, without new samples, a finalize): a run's over the backlog
// and the new samples, at the stream's own pace.
std::chrono::nanoseconds feed_timeout(EngineTimeouts const&, RunPace const&, std::int64_t backlog_ms, std::size_t new_samples);

}
