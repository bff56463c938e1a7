#pragma once

// The state one open recorder shares between its handle, its device thread, its delivery
// thread and the stream's callbacks; how its first failure is recorded and reported; and the
// building of the capture pipeline.

#include "vesko-recorder/backend/backend.hpp"
#include "vesko-recorder/capture/channel.hpp"
#include "vesko-recorder/capture/clock.hpp"
#include "vesko-recorder/capture/error.hpp"
#include "vesko-recorder/capture/resampler.hpp"
#include "vesko-recorder/capture/transport.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vesko::recorder {

// A value written at most once. Readers never wait: a write still in progress reads as empty.
template<typename T>
class OnceCell {
public:
    // False when another writer came first; the value is then discarded.
    bool set(T value)
    {
        int expected = kEmpty;
        if (!m_state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel))
            return false;
        m_value.emplace(std::move(value));
        m_state.store(kSet, std::memory_order_release);
        return true;
    }
    T const* get() const { return m_state.load(std::memory_order_acquire) == kSet ? &*m_value : nullptr; }
    bool is_set() const { return get() != nullptr; }
    // The value once the writer that claimed the cell has finished.
    T const& wait_get() const
    {
        while (m_state.load(std::memory_order_acquire) != kSet)
            std::this_thread::yield();
        return *m_value;
    }

private:
    static constexpr int kEmpty = 0, kWriting = 1, kSet = 2;
    std::atomic<int> m_state { kEmpty };
    std::optional<T> m_value;
};

struct DeviceCommand {
    enum class Type { StreamError, Wake, Close, SetActive };
    Type type;
    BackendError error {};
    bool active { false };

    static DeviceCommand stream_error(BackendError e) { return { Type::StreamError, std::move(e), false }; }
    static DeviceCommand wake() { return { Type::Wake, {}, false }; }
    static DeviceCommand close() { return { Type::Close, {}, false }; }
    static DeviceCommand set_active(bool a) { return { Type::SetActive, {}, a }; }
};

using DeviceCommands = Channel<DeviceCommand>;

class Engine {
public:
    Engine(DeviceCommands::Sender commands, std::shared_ptr<Clock const> clock)
        : commands(std::move(commands))
        , clock(std::move(clock))
        , last_check(this->clock->since_boot())
    {
    }

    Instant now() const { return clock->since_boot(); }

    DeviceCommands::Sender commands;
    std::shared_ptr<Clock const> clock;
    OnceCell<RecorderError> failure;
    OnceCell<InputDevice> device;
    OnceCell<Instant> stream_started;

    std::atomic<std::uint64_t> dropped_frames { 0 };
    std::atomic<std::uint64_t> audio_callbacks { 0 }; // written by the capture callback alone
    std::atomic<std::uint64_t> xruns { 0 };
    std::atomic<std::uint64_t> delivery_progress { 0 }; // written by the delivery thread alone
    std::atomic<bool> drain_requested { false };
    std::atomic<bool> drain_acknowledged { false };

    mutable std::mutex recording_mutex;
    std::optional<Instant> recording_started;

    std::mutex last_check_mutex;
    Instant last_check;
};

// Adds 1 to a counter that only the calling thread writes: a plain store suffices, where an
// atomic add would lock the bus on every buffer.
inline void count_one(std::atomic<std::uint64_t>& counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A new error of `kind` for the engine's device, timed from the stream's start.
RecorderError new_error(Engine const&, RecorderErrorKind);
// Records the first failure and wakes the device thread once; returns a copy of the stored one.
RecorderError set_failure(Engine&, RecorderError);
std::optional<Instant> recorded_instant(Engine const&);
std::optional<RecorderError> stored_failure(Engine const&);

// Drops the running stream, if any, and logs how long that took.
void release_stream(std::unique_ptr<InputStreamHandle>& slot, Clock const&);

using FailureHandler = std::function<void(RecorderError)>;
// Runs the handler once on the detached thread "vesko-recorder-notify".
void spawn_failure_notifier(FailureHandler, RecorderError);
void run_failure_handler(FailureHandler, RecorderError);
std::string failure_payload_text(std::exception_ptr);

inline constexpr char kEngineTarget[] = "vesko_recorder::capture::engine";
inline constexpr char kWatchdogTarget[] = "vesko_recorder::capture::watchdog";
inline constexpr char kDeliveryTarget[] = "vesko_recorder::capture::delivery";

struct RecorderConfig {
    std::optional<std::uint64_t> frames_per_chunk;
    std::optional<std::string> device_id;
    std::optional<std::uint32_t> sample_rate;
    ChannelSelection channel_selection;
    bool pause_between_recordings { false };
};

// max(1, (rate + 50) / 100): 10 ms rounded to the nearest frame.
std::uint64_t default_frames_per_chunk(std::uint32_t rate);

// What the delivery thread takes over: the ring's reading end and the pipeline.
struct DeliveryPipeline {
    RingConsumer ring;
    std::unique_ptr<CapturePipeline> pipeline;
    std::size_t channels { 1 };
    std::uint32_t device_rate { 0 };
    Duration stop_drain_bound { std::chrono::seconds(2) };
};

struct OpenedStream {
    InputDevice device;
    std::uint32_t device_rate { 0 };
    std::uint16_t device_channels { 0 };
    std::uint32_t output_rate { 0 };
    std::uint16_t output_channels { 0 };
    std::uint64_t frames_per_chunk { 0 };
    Instant opened_at {};
    DeliveryPipeline delivery;
};

struct BuiltCapture {
    std::unique_ptr<InputStreamHandle> stream;
    OpenedStream opened;
};

Expected<BuiltCapture, RecorderError> build_capture_pipeline(CaptureBackend&, RecorderConfig const&,
    std::shared_ptr<Engine> const&, DeviceCommands::Sender, Instant open_started, Duration stop_drain_bound);

}
