#pragma once

// The application core: the long-lived stores and managers, assembled once in start-up order.
// The headless mode builds it without the history; the windowed start adds its windows around
// the same core.

#include "clipboard/input.hpp"
#include "events/event_emitter.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/download/model_downloader.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "managers/transcription_jobs/transcription_jobs.hpp"
#include "notices/notice_store.hpp"
#include "settings/settings.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvid {

struct AppCore {
    std::unique_ptr<settings::SettingsStore> settings;
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    std::shared_ptr<managers::model::ModelManager> models;
    std::shared_ptr<managers::model::download::ModelDownloader> downloads;
    std::optional<managers::transcription::TranscriptionManager> transcription;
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

struct AppCoreOptions {
    // The shell's emitter and the notice store; events are dropped and a store of its own is made when absent.
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    bool with_history { false };
    // Where "resources/models/..." ship; the executable's folder by default.
    std::optional<std::filesystem::path> resource_dir;
    // Stand-ins for the process's stores and folders.
    std::function<Result<std::unique_ptr<settings::SettingsStore>>()> open_settings;
    std::optional<managers::model::ModelManagerOptions> model_options;
    managers::transcription::TranscriptionManagerOptions transcription_options;
    managers::audio::AudioManagerOptions recording_options;
    // The process's data folder, korvid-llm beside the executable and the hub address when absent.
    std::optional<local_llm::LocalLlmConfig> local_llm_config;
    // What the background jobs ask of the tray: whether a dictation keeps it busy (a job waits
    // while it does) and a refresh; none without a tray.
    managers::history::DictationActivityReader dictation_active;
    std::function<void()> request_tray_sync;
};

// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();
// The resource folder for an executable folder: the folder itself when "resources" lies beside
// the program (a build), else "../share/korvid" when that holds them (an installed program).
std::filesystem::path resolve_resource_dir(std::filesystem::path const& executable_dir);

// Builds the core in start-up order: settings, model manager, transcription manager, recording
// manager, history and its background jobs, local model, input state.
// A failure is the fatal start-up text ("Failed to initialize model manager: ..."); what was
// built before it stays in `core`.
Result<void> build_app_core(AppCore& core, AppCoreOptions options);

}
