#pragma once

// Recorder: the handle of one open microphone stream. Opening starts the device thread (which
// owns the platform stream and watches it) and the delivery thread (which feeds the sink);
// every wait of open, stop and close is bounded.

#include "vesko-recorder/capture/delivery.hpp"
#include "vesko-recorder/capture/engine.hpp"

#include <memory>

namespace vesko::recorder {

// The bounds every recorder keeps; tests shorten them.
struct RecorderTimeouts {
    Duration open_timeout { std::chrono::seconds(10) };
    Duration close_stream_timeout { std::chrono::seconds(5) };
    Duration close_delivery_timeout { std::chrono::seconds(1) };
    Duration first_audio_bound { std::chrono::seconds(10) };
    Duration stall_bound { std::chrono::seconds(5) };
    Duration delivery_stall_bound { std::chrono::seconds(10) };
    Duration stop_drain_bound { std::chrono::seconds(2) };
    Duration stop_timeout { std::chrono::seconds(5) };
    Duration watchdog_tick { std::chrono::milliseconds(50) };
};

inline constexpr std::uint32_t kMinSampleRate = 1000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;

struct OpenOptions {
    std::shared_ptr<CaptureBackend> backend; // the process-wide default when absent
    RecorderTimeouts timeouts {};
    std::shared_ptr<Clock const> clock;            // the boot clock when absent
};

class Recorder {
public:
    static Expected<Recorder, RecorderError> open(RecorderConfig config, OpenOptions options = {});

    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    ~Recorder();

    Expected<void, RecorderError> close();
    // `pre_roll`: the recording begins that long before now, with the audio the open stream
    // read meanwhile (at most `kMaxPreRoll`, and none from before the last recording ended).
    Expected<void, RecorderError> start(std::unique_ptr<RecordingSink> sink, std::optional<FirstChunkSender> first_chunk_tx = {},
        Duration pre_roll = {});
    Expected<FinishedRecording, RecorderError> stop();

    bool has_failed() const;
    void mark_failed();

    InputDevice const& device() const;
    std::uint32_t device_rate() const;
    std::uint16_t device_channels() const;
    std::uint32_t delivery_rate() const;
    std::uint16_t delivery_channels() const;
    std::uint64_t frames_per_chunk() const;

    struct State;

private:
    explicit Recorder(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

struct OpenHandoff {
    enum class Status { Pending, Delivered, Abandoned };
    std::mutex mutex;
    Status status { Status::Pending };
};

using OpenResult = korvid::utils::OneShot<Expected<OpenedStream, RecorderError>>;

struct DeviceThreadInputs {
    RecorderConfig config;
    EndedSignal::Sender ended;
    DeviceCommands::Sender stream_commands;
    DeviceCommands::Receiver commands;
    OpenResult::Sender result;
    RecorderTimeouts timeouts;
    std::shared_ptr<CaptureBackend> backend;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<OpenHandoff> handoff;
    FailureHandler failure_handler;
    Instant open_started {};
};

void device_thread(DeviceThreadInputs);

enum class Suspension { None, WhileIdle, DuringRecording };
struct SuspensionCheck {
    Suspension result { Suspension::None };
    Duration gap {};
    Duration since_last_check {};
};
// Compares now with the last check; a gap of at least stall_bound means the process was
// suspended. Updates the last check.
SuspensionCheck suspension_test(Engine&, Duration stall_bound);

}
