#pragma once

// The delivery thread: the only reader of the audio ring. It converts ring audio to the
// delivery rate, cuts it into chunks and hands them to the running recording's sink.

#include "vesko-recorder/capture/engine.hpp"
#include "vesko-recorder/capture/pre_roll.hpp"

#include "utils/oneshot.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vesko::recorder {

// Receives every chunk of one recording, on the delivery thread. `chunk` holds
// frames_per_chunk x channels interleaved samples; `frames` is the count of real frames (smaller
// only for the zero-padded last chunk). A sink may throw; that ends its recording.
class RecordingSink {
public:
    virtual ~RecordingSink() = default;
    virtual void push(std::span<float const> chunk, std::size_t frames, std::size_t channels) = 0;
};

using FirstChunkSender = korvid::utils::OneShot<std::monostate>::Sender;

struct RecordingEnd {
    enum class Kind { Stopped, Failed, SinkPanicked };
    Kind kind { Kind::Stopped };
    std::optional<RecorderError> error; // Failed
    std::string panic_message;          // SinkPanicked

    static RecordingEnd stopped() { return {}; }
    static RecordingEnd failed(RecorderError e) { return { Kind::Failed, std::move(e), {} }; }
    static RecordingEnd sink_panicked(std::string m) { return { Kind::SinkPanicked, std::nullopt, std::move(m) }; }
};

struct FinishedRecording {
    std::optional<FirstChunkSender> first_chunk_tx;
    std::unique_ptr<RecordingSink> sink;
    RecordingEnd outcome;
    std::uint64_t dropped_frames { 0 };
};

using StopReply = korvid::utils::OneShot<FinishedRecording>;

struct DeliveryCommand {
    struct Start {
        std::optional<FirstChunkSender> first_chunk_tx;
        std::unique_ptr<RecordingSink> sink;
        Instant sent_at;
        // The recording begins this long before `sent_at`, with the audio the stream read
        // meanwhile (at most `kMaxPreRoll`).
        Duration pre_roll {};
    };
    struct Stop {
        StopReply::Sender reply;
    };
    struct Close { };
    std::variant<Start, Stop, Close> body;
};

using DeliveryCommands = Channel<DeliveryCommand>;

// The thread's state and steps, usable without the thread (benchmarks drive it directly).
// Exact digital silence in the input: frames whose samples are all zero (of either sign).
struct SilenceRuns {
    std::uint64_t zero_run { 0 }; // silent frames since the last sounding one
    std::uint64_t longest_zero_run { 0 }; // longest run that a sounding frame ended
    bool heard_nonzero { false };

    // `length` samples of `channels` interleaved channels; a partial last frame is not counted.
    void scan(float const* samples, std::size_t length, std::size_t channels);
    // The same of the `length` samples at `offset` in a read of the ring, reading only the
    // read's stretches that may hold a zero; `offset` is on a frame.
    void scan(float const* samples, std::size_t length, std::size_t channels, ZeroStretches const& zeros,
        std::uint64_t offset);
    // `frames` frames none of which is silent.
    void sounding(std::uint64_t frames);
};

class Delivery {
public:
    Delivery(DeliveryPipeline, std::shared_ptr<Engine>);
    ~Delivery();

    // One pass of the main loop after the commands: health check, one read, overrun accounting.
    void step();
    // Returns false for Close.
    bool handle(DeliveryCommand);
    void exit();

    bool ring_has_samples();
    // Whether step() would read anything: the ring holds what one ordinary read takes.
    bool ready_to_read();
    bool recording() const { return m_active.has_value(); }

    // One read of at most `max` samples (whole frames); returns the samples read.
    std::uint64_t read_slots(bool discard, std::uint64_t max);
    void drain_ring();

private:
    struct ActiveRecording {
        std::optional<FirstChunkSender> first_chunk_tx;
        std::unique_ptr<RecordingSink> sink;
        std::optional<RecordingEnd> end;
        Instant started_at {};
        std::optional<Duration> first_chunk_after;
        std::uint64_t dropped_frames { 0 };
        std::uint64_t input_frames { 0 };
        std::uint64_t delivered_frames { 0 };
        SilenceRuns silence;
        std::uint32_t overrun_reports { 0 };
    };

    void start(DeliveryCommand::Start);
    void stop(StopReply::Sender);
    void close();
    void account_overruns();
    std::uint64_t ordinary_read_size();
    // `samples` are at `in_read` in a read of the ring whose stretches that may hold a zero are
    // `zeros`; audio from elsewhere is one such stretch.
    void resample_chunk(
        bool discard, float const* samples, std::size_t length, ZeroStretches const& zeros, std::uint64_t in_read);
    void push_converted_frames(std::size_t frames, std::uint64_t take);
    void deliver_full_chunks();
    // The chunk buffer's frames, or a chunk read where it lies.
    void deliver_to_sink(std::size_t frames);
    void deliver_to_sink(std::span<float const> chunk, std::size_t frames);
    void flush_pipeline();
    void fail_processing(std::string message);
    bool running_without_end() const { return m_active && !m_active->end; }

    RingConsumer m_ring;
    std::unique_ptr<CapturePipeline> m_pipeline;
    std::size_t m_channels;
    std::uint32_t m_device_rate;
    Duration m_stop_drain_bound;
    std::uint64_t m_max_read;
    // Whether the ring's runs end on frame boundaries, so that the silence scan may count the
    // stretches between zeros as whole frames.
    bool m_whole_frames_in_runs;
    std::shared_ptr<Engine> m_engine;
    std::optional<ActiveRecording> m_active;
    Instant m_thread_started {};
    bool m_first_audio_seen { false };
    PreRoll m_pre_roll;
};

// The thread body; returns after Close or when every command sender is gone.
void delivery_thread(EndedSignal::Sender done, DeliveryCommands::Receiver commands, DeliveryPipeline pipeline,
    std::shared_ptr<Engine> engine);

}
