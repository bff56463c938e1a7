#pragma once

// `TranscriptionManager`: the application's one owner of speech-recognition state. It holds the
// link to the engine supervisor (which runs the worker process), knows which model is loaded,
// serialises loads, unloads an idle model, and turns finished recordings into text.

#include "engine_supervisor/supervisor/supervisor.hpp"
#include "language_detection/detector.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/cleanup.hpp"
#include "managers/transcription/loading_guard.hpp"
#include "managers/transcription/run_plan.hpp"
#include "managers/transcription/services.hpp"
#include "settings/settings.hpp"
#include "utils/cancel.hpp"
#include "utils/channel.hpp"
#include "utils/clock.hpp"
#include "utils/guarded.hpp"
#include "utils/oneshot.hpp"
#include "utils/task_runner.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvid::managers::transcription {

namespace protocol = engine_supervisor::protocol;

using model::ModelStateEvent;
inline constexpr char kEngineStoppedText[] = "the transcription engine has stopped";
inline constexpr char kCancelledText[] = "transcription was cancelled";
inline constexpr char kModelNotLoadedText[] = "Model is not loaded for transcription.";

// The failure of one engine request: a text or a cancellation.
using engine_supervisor::ReplyError;
// How a run's failure reads in this manager's log lines.
inline std::string run_error_text(ReplyError const& error) { return error.cancelled ? kCancelledText : error.text; }

// A transcription error; a cancellation keeps its `ReplyError` so callers can tell it apart.
struct TranscriptionError {
    std::string text;
    std::optional<ReplyError> run_error;
    bool is_cancellation() const { return run_error && run_error->cancelled; }
    // For callers that only show it.
    operator Error() const { return Error(text); }
};

struct TranscriptionOutput {
    std::string text;
    std::optional<std::string> language;
    std::optional<LanguageSource> language_source;
};

struct RawTranscription {
    RunPlan plan;
    std::string text;
    std::optional<std::string> returned_language;
};

// Every time and period the manager waits on; tests shorten them and move the clock.
struct TranscriptionManagerOptions {
    engine_supervisor::WorkerLaunch worker;
    std::chrono::milliseconds idle_pass_interval { 10000 };
    std::shared_ptr<utils::Clock const> clock; // the system clock when absent
    utils::TaskRunner* runner { nullptr };      // the process's blocking pool when absent
};

// Always false here: the emulation question exists only for x64 builds on ARM64 Windows hosts.
bool running_under_arm64_emulation();

// What the live thread answers when the recording is finished: the live transcript, a request
// to transcribe the recording in batch, or the engine error that stopped the work (reported as
// it is, never retried in batch).
struct LiveOutcome {
    struct Finished {
        RawTranscription raw;
    };
    struct Fallback { };
    struct Stopped {
        ReplyError error;
    };
    std::variant<Fallback, Finished, Stopped> value;
};

// Messages to a live stream's thread.
struct LiveSamples {
    std::vector<float> samples;
};
struct LiveFinish {
    std::size_t recording_samples { 0 };
    utils::OneShot<LiveOutcome>::Sender reply;
};
struct LiveStop { };
using LiveFeedMessage = std::variant<LiveSamples, LiveFinish, LiveStop>;

struct LiveFeed {
    utils::Channel<LiveFeedMessage>::Sender sender;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The live feed slot: the flag is read on every delivered chunk before any lock is taken.
struct LiveFeedSlot {
    std::atomic<bool> worker_active { false };
    std::mutex mutex;
    std::optional<LiveFeed> feed;
};

// The sample sink handed to the recording manager: forwards each chunk to the live stream when
// one runs, never waits and never fails.
using LiveSampleSink = std::function<void(std::span<float const>)>;

class TranscriptionManager {
public:
    TranscriptionManager(settings::SettingsStore&, std::shared_ptr<model::ModelManager>, TranscriptionServices,
        TranscriptionManagerOptions = {});

    std::optional<std::string> get_current_model() const;
    std::optional<protocol::LoadedInfo> loaded_model_info() const;

    // Loading and unloading.
    Result<void> load_model(std::string const& model_id, std::optional<std::size_t> device_index = std::nullopt);
    Result<LoadingGuard> begin_loading();
    bool initiate_model_load(bool raise_notice);
    void unload_model();
    std::optional<utils::OneShot<std::monostate>::Receiver> request_unload();
    void forget_lost_model(std::string const& model_id, std::string const& error);
    void request_reload() const;

    // Idle and immediate unloading.
    void maybe_unload_immediately(std::string_view context);
    Result<void> unload_model_manually();
    void set_busy(bool) const;
    // True while a background file job is queued or running.
    bool is_busy() const;

    // Transcription of a finished recording.
    using Clock = std::chrono::steady_clock;
    Result<TranscriptionOutput, TranscriptionError> transcribe(Clock::time_point start, std::vector<float> samples,
        std::optional<RawTranscription> live);

    struct PreparedTranscription {
        protocol::LoadedInfo loaded;
        settings::AppSettings settings;
        std::string model_id;
        RunPlan plan;
    };
    Result<PreparedTranscription> prepare_transcription(std::span<float const> samples);
    Result<protocol::Transcript, ReplyError> transcribe_once(std::uint64_t cancel_generation, std::vector<float> samples,
        RunPlan const& plan, std::string const& model_id);

    LiveSampleSink live_sample_sink() const;
    std::shared_ptr<LiveFeedSlot> live_feed() const { return m_state->live_feed; }

    // Live transcription while a dictation records (src/managers/transcription/live).
    void start_stream();
    void stop_live_sample_feed();
    void clear_live_feed();
    std::optional<LiveFeed> take_live_feed();
    // Takes the feed, asks its thread to finish and waits for the answer; no feed, or a thread
    // that ended without answering, is a fallback to batch.
    LiveOutcome finish_live(std::size_t recording_samples);
    bool live_running() const { return m_state->live_running.load(); }

    // The language choice of the settings for a model.
    LanguageChoice choose_language_for_model(settings::AppSettings const&, std::string const& model_id, bool streams) const;
    std::shared_ptr<korvid::events::EventEmitter> const& events() const { return m_state->services.events; }
    std::optional<std::filesystem::path> const& resource_dir() const { return m_state->services.resource_dir; }
    std::uint64_t next_stream_token() const { return m_state->next_stream_token.load(); }
    std::uint64_t active_stream_token() const { return m_state->active_stream_token.load(); }

    // The compute devices through a short-lived worker.
    std::optional<std::vector<protocol::DeviceInfo>> list_compute_devices() const;

    engine_supervisor::EngineShared& engine_state() const { return *m_state->engine.shared; }
    settings::SettingsStore& settings_store() const { return m_state->settings; }
    model::ModelManager& model_manager() const { return *m_state->models; }
    DetectionContext detection_context() const;
    std::uint64_t last_activity_ms() const { return m_state->last_activity_ms.load(); }
    void touch() const;
    std::uint64_t now_ms() const;
    bool is_loading() const;
    // Waits until no model load is under way.
    void wait_for_loading() const;

private:
    struct State {
        State(settings::SettingsStore&, std::shared_ptr<model::ModelManager>, TranscriptionServices,
            TranscriptionManagerOptions);
        ~State();

        settings::SettingsStore& settings;
        std::shared_ptr<model::ModelManager> models;
        TranscriptionServices services;
        TranscriptionManagerOptions options;
        engine_supervisor::EngineHandle engine;

        utils::Guarded<std::optional<std::string>> current_model;
        std::atomic<std::uint64_t> last_activity_ms { 0 };
        std::optional<std::uint64_t> idle_seen_recording_generation; // the idle watcher's alone

        mutable std::mutex loading_mutex;
        mutable std::condition_variable loading_done;
        bool is_loading { false };
        std::atomic<bool> reload_requested { false };
        std::atomic<bool> busy { false };

        std::shared_ptr<LiveFeedSlot> live_feed = std::make_shared<LiveFeedSlot>();
        std::atomic<bool> live_running { false };
        std::atomic<std::uint64_t> next_stream_token { 1 };
        std::atomic<std::uint64_t> active_stream_token { 0 };

        language_detection::LanguageDetector language_detector;

        utils::TaskHandle watcher;
    };
    explicit TranscriptionManager(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    static void idle_watcher(std::weak_ptr<State>, utils::CancelToken const& shutdown, std::chrono::milliseconds interval);
    void idle_pass();
    void emit_state(ModelStateEvent const&) const;
    bool engine_holds_model() const;
    void end_loading() const;

    // The live thread's reach into the shared state (src/managers/transcription/live).
    friend struct LiveAccess;

    std::shared_ptr<State> m_state;
};

// Failure texts of the one-shot run and the joined text of several transcripts.
struct MergedTranscript {
    std::string text;
    std::optional<std::string> language;
};
MergedTranscript merge_transcripts(std::vector<protocol::Transcript> const&);

struct RecordedLanguage {
    std::optional<std::string> language;
    LanguageSource source;
};
RecordedLanguage transcript_language(RawTranscription const&);
OutputLanguageEvidence resolve_language_source(RawTranscription const&, std::string_view selected_language,
    std::optional<std::string> const& returned_language);

TranscriptionError run_error_to_transcription_error(ReplyError const&);

// The idle limit of an unload setting in seconds; none for never and immediately.
std::optional<std::uint64_t> idle_limit_seconds(settings::ModelUnloadTimeout);

}
