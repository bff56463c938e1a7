#pragma once
// The one owner of the microphone: chooses the input device, keeps the capture stream open or
// closes it by mode, starts and stops recordings and survives a microphone that fails between
// or during them.

#include "events/event_emitter.hpp"
#include "managers/audio/recording_sink.hpp"
#include "settings/settings.hpp"
#include "utils/oneshot.hpp"
#include "utils/result.hpp"
#include "vesko-recorder/capture/recorder.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid::managers::audio {

inline constexpr char kLogTarget[] = "korvid_app_lib::managers::audio";
inline constexpr std::uint32_t kRecordingRate = 16000;
// Recordings shorter than a second are padded with silence to this length.
inline constexpr std::size_t kShortRecordingLimit = 16000;
inline constexpr std::size_t kPaddedRecordingLength = 20000;

enum class MicrophoneMode { AlwaysOn, OnDemand };

using FirstChunkReceiver = utils::OneShot<std::monostate>::Receiver;
using VadFactory = std::function<Result<RecordingVad>(settings::AppSettings const&)>;

struct AudioManagerOptions {
    // The process-wide capture back end when absent.
    std::shared_ptr<vesko::recorder::CaptureBackend> backend;
    vesko::recorder::RecorderTimeouts timeouts {};
    // Builds the shared detector; the settings' back end with the shipped model when absent.
    VadFactory vad_factory;
    std::optional<std::filesystem::path> resource_dir;
    // Mutes or unmutes the default output; the system's when absent.
    std::function<void(bool)> set_output_mute;
    // Reads the default output's mute state; the system's when absent.
    std::function<Result<bool>()> output_muted;
    // Runs inside the mute step, with both locks held, after the stream was found open and
    // before the output is read and muted: tests widen that window with it.
    std::function<void()> in_output_mute_step;
    std::chrono::milliseconds idle_close_after { std::chrono::seconds(30) };
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
public:
    // In always-on mode the stream is opened before the manager is handed out.
    static Result<std::shared_ptr<AudioRecordingManager>> create(settings::SettingsStore&,
        std::shared_ptr<events::EventEmitter>, LevelCallback, SampleCallback, AudioManagerOptions = {});
    ~AudioRecordingManager();

    // The stream.
    Result<void> start_microphone_stream();
    void stop_microphone_stream();
    Result<void> preload_vad();
    void schedule_idle_close();
    bool stream_is_open() const;

    // Opens the stream on a thread of its own, so the rest of a dictation's start runs while
    // the microphone opens; the next `try_start_recording` takes the outcome.
    void open_stream_ahead();

    // Recordings. A recording asked for at `asked_at` (the press of its shortcut) begins with
    // the audio the open stream read since then, however long the start took.
    Result<FirstChunkReceiver> try_start_recording(std::string const& binding_id, VadMode,
        std::optional<std::chrono::steady_clock::time_point> asked_at = std::nullopt);
    std::optional<std::vector<float>> stop_recording(std::string const& binding_id, std::uint64_t noted_cancel_generation);
    // Whether a recording was active.
    bool cancel_recording();

    bool is_recording() const { return m_is_recording.load(); }
    std::uint64_t cancel_generation() const { return m_cancel_generation.load(); }
    std::uint64_t recording_epoch() const { return m_recording_epoch.load(); }
    // The name the pipeline and the transcription manager know the same counter by.
    std::uint64_t recording_generation() const { return recording_epoch(); }
    // The dictation stop makes a readiness waiter of the stopped recording stale at once.
    void advance_recording_generation() { ++m_recording_epoch; }
    bool last_recording_silent() const { return m_last_recording_silent.load(); }

    MicrophoneMode mode() const;
    void set_mode(MicrophoneMode);
    std::optional<std::uint16_t> selected_channel() const;
    void set_selected_channel(std::optional<std::uint16_t>);
    bool airpods_mode() const { return m_airpods_mode.load(); }
    void set_airpods_mode(bool on) { m_airpods_mode.store(on); }
    // Drops the detector so that the next open builds one for the current back end.
    void clear_vad();

    // The output mute around a recording. The mute step runs with the stream lock and then the
    // mute-state lock held, so a stop or a close in between waits and then restores what it
    // did: it mutes only while `generation` is current, the stream open and the output not yet
    // muted by us. Whether it muted. The restore unmutes unless the output was muted before.
    bool mute_output_for_recording(std::uint64_t generation);
    void restore_output_mute();

    void invalidate_device_cache();

    // Changes that must reach an open stream: close, change, open again; the channel, headset
    // and detector changes put the old value back when the new one cannot be opened.
    Result<void> update_microphone_mode_task(MicrophoneMode);
    Result<void> set_selected_microphone_task();
    Result<void> set_selected_channel_task(std::optional<std::uint16_t>);
    Result<void> set_airpods_mode_task(bool);
    Result<void> restore_stream_after_vad_change(settings::VadBackend);
    void set_mic_sensitivity_note(settings::VadBackend);

    struct Private;
    AudioRecordingManager(Private);

private:
    enum class State { Idle, Recording, Stopping };
    struct ResolvedDevice {
        std::optional<std::string> device_id;
        std::optional<std::string> missing_name;
        bool from_cache { false };
    };
    struct VadLent {
        std::size_t frame_size;
    };
    using VadSlot = std::variant<std::monostate, RecordingVad, VadLent>;

    ResolvedDevice resolve_device(settings::AppSettings const&);
    vesko::recorder::Expected<vesko::recorder::Recorder, vesko::recorder::RecorderError> open_recorder(
        std::optional<std::string> device_id, std::optional<std::uint16_t> channel, bool headset, std::size_t frames);
    void close_recorder(vesko::recorder::Recorder&);
    std::optional<std::vector<float>> collect_recording(vesko::recorder::Recorder&);
    void return_vad(RecordingVad);
    void after_recording_ended();

    settings::SettingsStore& m_settings;
    std::shared_ptr<events::EventEmitter> m_events;
    LevelCallback m_level_callback;
    SampleCallback m_sample_callback;
    AudioManagerOptions m_options;

    // Lock order: recording_state, stream_open, recorder, recording, vad; the others alone.
    std::mutex m_state_mutex;
    State m_state { State::Idle };
    std::string m_binding_id;
    mutable std::mutex m_mode_mutex;
    MicrophoneMode m_mode { MicrophoneMode::OnDemand };
    mutable std::mutex m_stream_mutex; // held for a whole open or close
    bool m_stream_open { false };
    std::mutex m_recorder_mutex;
    std::optional<vesko::recorder::Recorder> m_recorder;
    std::mutex m_recording_mutex;
    bool m_recording { false };
    std::mutex m_vad_mutex;
    VadSlot m_vad;
    mutable std::mutex m_channel_mutex;
    std::optional<std::uint16_t> m_selected_channel;
    std::atomic<bool> m_airpods_mode { false };
    std::mutex m_output_mute_mutex;
    bool m_output_muted { false };
    std::optional<bool> m_output_was_muted;
    std::mutex m_device_cache_mutex;
    std::optional<std::pair<std::string, std::string>> m_device_cache; // name, id
    std::atomic<std::uint64_t> m_idle_generation { 0 };
    std::atomic<std::uint64_t> m_cancel_generation { 0 };
    std::atomic<bool> m_is_recording { false };
    std::atomic<std::uint64_t> m_recording_epoch { 0 };
    std::atomic<bool> m_last_recording_silent { false };
    // A device change arrived during a recording: the stream is reopened once it has ended.
    std::atomic<bool> m_reopen_pending { false };
    // The open started by `open_stream_ahead`, until a recording start takes its outcome.
    std::mutex m_ahead_mutex;
    std::future<Result<void>> m_ahead;
};

// The detector of the settings' back end with its two hangover lengths.
Result<RecordingVad> make_recording_vad(settings::AppSettings const&, std::optional<std::filesystem::path> resource_dir);

}
