#pragma once

// The application as a dictation sees it: the managers, the text output, the notice and event
// sinks and the few shell operations (tray, overlay, cancel binding) the pipeline drives. Built
// once at start-up and shared by the coordinator, the transcription tasks and the paste
// threads; the shell swaps its own tray and overlay in for the default no-ops.

#include "actions/events.hpp"
#include "actions/start_context.hpp"
#include "clipboard/text_output.hpp"
#include "korvid/cleanup/cleanup_app.hpp"
#include "overlay/overlay_events.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The view holds the managers through handles; each step includes the managers it uses.
namespace korvid::settings {
class SettingsStore;
struct AppSettings;
}
namespace korvid::events {
class EventEmitter;
}
namespace korvid::notices {
class NoticeStore;
struct Notice;
}
namespace korvid::managers::model {
class ModelManager;
}
namespace korvid::managers::transcription {
class TranscriptionManager;
}
namespace korvid::managers::audio {
class AudioRecordingManager;
}
namespace korvid::managers::history {
class HistoryManager;
}
namespace korvid::local_llm {
class LocalLlm;
}
namespace korvid::transcription_coordinator {
class TranscriptionCoordinator;
}
namespace korvid::utils {
class TaskRunner;
}

namespace korvid::actions {

inline constexpr char kLogTarget[] = "korvid_app_lib::actions";

enum class TrayState { Idle, Recording, Transcribing };

// The limits the pipeline waits on; tests shorten them.
struct PipelineTimings {
    std::chrono::milliseconds post_process_limit { 60'000 };
    std::chrono::milliseconds command_cloud_limit { 60'000 };
    std::chrono::milliseconds command_local_limit { 240'000 };
    std::chrono::milliseconds hook_limit { 30'000 };
    std::chrono::milliseconds cancel_watch_slice { 25 };
    std::chrono::milliseconds return_after_paste_delay { 350 };
};

struct DictationApp : std::enable_shared_from_this<DictationApp> {
    std::string name { "korvid" };
    settings::SettingsStore* settings { nullptr };
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    std::shared_ptr<managers::model::ModelManager> models;
    std::shared_ptr<managers::transcription::TranscriptionManager> transcription; // a clone sharing the core's state
    std::shared_ptr<managers::audio::AudioRecordingManager> recording;
    std::shared_ptr<managers::history::HistoryManager> history; // a clone sharing the core's state
    std::shared_ptr<local_llm::LocalLlm> local_llm;
    clipboard::TextOutput output;
    std::optional<std::filesystem::path> data_folder;  // where the hook and the latency log live
    std::optional<std::filesystem::path> resource_dir; // the shipped sounds
    // The coordinator's sending end; none in the headless mode.
    std::shared_ptr<transcription_coordinator::TranscriptionCoordinator> coordinator;
    utils::TaskRunner* runner { nullptr }; // the blocking pool when absent
    PipelineTimings timings {};
    cleanup::CleanupTimings cleanup_timings {};
    // The press the dictation being started comes from; written and read on the coordinator
    // thread, just before and during a start. The recording keeps the audio since then.
    std::optional<std::chrono::steady_clock::time_point> start_pressed_at;

    // Shell operations; each may be empty.
    std::function<void(TrayState)> tray;
    std::function<void(overlay::OverlayMode)> show_overlay; // on the main thread
    std::function<void()> hide_overlay;                         // on the main thread
    std::function<void()> emit_recording_ready;                 // to the overlay window
    std::function<void()> sync_cancel_shortcut;                 // registers or drops the cancel binding

    utils::TaskRunner& pool() const; // `runner`, or the blocking pool
    settings::AppSettings read_settings() const;
};

// The overlay and tray operations of the pipeline.
void set_tray_state(DictationApp const&, TrayState);
void show_overlay_for_state(DictationApp const&, overlay::OverlayMode);
void hide_recording_overlay(DictationApp const&);
// Also shows a dictation notice in the overlay.
void raise_notice(DictationApp const&, notices::Notice const&);
// Into the store alone, leaving the overlay as it is.
void raise_notice_without_overlay(DictationApp const&, notices::Notice const&);
// Sets or clears the start context's cancel flag and has the shortcut layer follow it.
void want_cancel_shortcut(DictationApp const&, bool wanted);

void emit_stream_phase(DictationApp const&, StreamWorkKind);

// What `foreground_app` reports, for the clean-up's view of the target application.
cleanup::CleanupApp cleanup_app(DictationApp const&);

}
