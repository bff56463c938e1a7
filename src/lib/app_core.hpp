#pragma once

// The application core: the long-lived stores and managers, assembled once in start-up order.
// The windowed start adds its windows around it; the headless mode builds only its engine part
// (lib/engine_core.hpp).

#include "clipboard/input.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "lib/engine_core.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/download/model_downloader.hpp"
#include "managers/transcription_jobs/transcription_jobs.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace korvid {

struct AppCore : EngineCore {
    std::shared_ptr<managers::model::download::ModelDownloader> downloads;
    // Closed before the transcription manager whose live feed it drives.
    std::shared_ptr<managers::audio::AudioRecordingManager> recording;
    std::optional<managers::history::HistoryManager> history;
    // The background transcription of history entries and imported files, with the history;
    // stopped before the history and the transcription manager it uses.
    std::unique_ptr<managers::transcription_jobs::TranscriptionJobs> jobs;
    // The local clean-up model; its worker starts on first use.
    std::shared_ptr<local_llm::LocalLlm> local_llm;
    // The key-input state of text output; empty until `initialize_input_injection` fills it.
    std::shared_ptr<clipboard::input::InputSimulationState> input;
};

struct AppCoreOptions : EngineCoreOptions {
    bool with_history { false };
    managers::audio::AudioManagerOptions recording_options;
    // The process's data folder, korvid-llm beside the executable and the hub address when absent.
    std::optional<local_llm::LocalLlmConfig> local_llm_config;
    // What the background jobs ask of the tray: whether a dictation keeps it busy (a job waits
    // while it does) and a refresh; none without a tray.
    managers::history::DictationActivityReader dictation_active;
    std::function<void()> request_tray_sync;
};

// Builds the core in start-up order: the engine core (settings, model manager, transcription
// manager), then the recording manager, history and its background jobs, local model, input state.
// A failure is the fatal start-up text ("Failed to initialize model manager: ..."); what was
// built before it stays in `core`.
Result<void> build_app_core(AppCore& core, AppCoreOptions options);

}
