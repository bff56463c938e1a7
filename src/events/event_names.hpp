#pragma once

// Every event the core sends to the web views: its name, once, and the one type its payload is
// sent as. `events::send<E>` (events/send.hpp) takes only a payload of `E::Payload`, so a name
// can no longer travel with a payload of another shape. The payload types belong to the
// subsystems that send them and are only named here; how each travels is declared beside its
// type, and the description the pages' bindings are generated from is in lib/interface, which
// checks every entry below against it.

#include <string>
#include <string_view>
#include <vector>

namespace korvid::commands::models {
struct DownloadFailed;
}
namespace korvid::actions {
struct StreamPhaseEvent;
struct TranscriptionCompleteEvent;
}
namespace korvid::local_llm {
struct LocalLlmProgress;
}
namespace korvid::managers::history {
struct HistoryUpdatePayload;
}
namespace korvid::managers::model {
struct ModelStateEvent;
}
namespace korvid::managers::model::download {
struct DownloadProgress;
}
namespace korvid::managers::transcription {
struct StreamTextEvent;
}
namespace korvid::managers::transcription_jobs {
struct TranscriptionJob;
}
namespace korvid::notices {
struct Notice;
struct NoticesChanged;
}
namespace korvid::overlay {
enum class OverlayMode;
struct OverlayAppearance;
}
namespace korvid::settings {
enum class Theme;
struct SettingsChanged;
}
namespace korvid::shortcut {
struct KeyRecordingEvent;
}
namespace korvid::transcription_coordinator {
struct RecordingStateEvent;
}

namespace korvid::events {

// The payload of an event that carries none: null on the wire.
struct Nothing { };

#define KORVID_EVENT(Name, text, PayloadType)                   \
    struct Name {                                               \
        static constexpr char name[] = text;                    \
        using Payload = PayloadType;                            \
    };

// The seven typed events: each name is the kebab-case form of its payload type's name.
KORVID_EVENT(HistoryUpdate, "history-update-payload", managers::history::HistoryUpdatePayload)
KORVID_EVENT(TranscriptionJobChanged, "transcription-job", managers::transcription_jobs::TranscriptionJob)
KORVID_EVENT(StreamText, "stream-text-event", managers::transcription::StreamTextEvent)
KORVID_EVENT(StreamPhase, "stream-phase-event", actions::StreamPhaseEvent)
KORVID_EVENT(RecordingState, "recording-state-event", transcription_coordinator::RecordingStateEvent)
KORVID_EVENT(TranscriptionComplete, "transcription-complete-event", actions::TranscriptionCompleteEvent)
KORVID_EVENT(NoticesChanged, "notices-changed", notices::NoticesChanged)

// The events sent by plain name.
KORVID_EVENT(MicLevel, "mic-level", std::vector<float>)
KORVID_EVENT(ModelDownloadProgress, "model-download-progress", managers::model::download::DownloadProgress)
KORVID_EVENT(ModelVerificationStarted, "model-verification-started", std::string)
KORVID_EVENT(ModelVerificationCompleted, "model-verification-completed", std::string)
KORVID_EVENT(ModelDownloadComplete, "model-download-complete", std::string)
KORVID_EVENT(ModelDownloadFailed, "model-download-failed", commands::models::DownloadFailed)
KORVID_EVENT(ModelDownloadCancelled, "model-download-cancelled", std::string)
KORVID_EVENT(ModelDeleted, "model-deleted", std::string)
KORVID_EVENT(ModelsUpdated, "models-updated", Nothing)
KORVID_EVENT(ModelStateChanged, "model-state-changed", managers::model::ModelStateEvent)
KORVID_EVENT(SettingsChanged, "settings-changed", settings::SettingsChanged)
KORVID_EVENT(ThemeChanged, "theme-changed", settings::Theme)
KORVID_EVENT(LocalLlmProgress, "korvid-local-llm-progress", local_llm::LocalLlmProgress)
KORVID_EVENT(LocalLlmChanged, "korvid-local-llm-changed", Nothing)
KORVID_EVENT(KeyRecording, "vesko-keys-event", shortcut::KeyRecordingEvent)
// To the overlay page.
KORVID_EVENT(ShowOverlay, "show-overlay", overlay::OverlayMode)
KORVID_EVENT(HideOverlay, "hide-overlay", Nothing)
KORVID_EVENT(OverlayNotice, "overlay-notice", notices::Notice)
KORVID_EVENT(RecordingReady, "recording-ready", Nothing)
// From the main window to the overlay page; the core never sends it.
KORVID_EVENT(AppearanceChanged, "korvid-appearance-changed", overlay::OverlayAppearance)

#undef KORVID_EVENT

// Every event, for what is checked once per event (the interface description's tables).
#define KORVID_TYPED_EVENTS(EVENT)                                                                \
    EVENT(HistoryUpdate) EVENT(TranscriptionJobChanged) EVENT(StreamText) EVENT(StreamPhase)       \
    EVENT(RecordingState) EVENT(TranscriptionComplete) EVENT(NoticesChanged)
#define KORVID_PLAIN_EVENTS(EVENT)                                                                \
    EVENT(MicLevel) EVENT(ModelDownloadProgress) EVENT(ModelVerificationStarted)                   \
    EVENT(ModelVerificationCompleted) EVENT(ModelDownloadComplete) EVENT(ModelDownloadFailed)      \
    EVENT(ModelDownloadCancelled) EVENT(ModelDeleted) EVENT(ModelsUpdated) EVENT(ModelStateChanged) \
    EVENT(SettingsChanged) EVENT(ThemeChanged) EVENT(LocalLlmProgress) EVENT(LocalLlmChanged)      \
    EVENT(KeyRecording) EVENT(ShowOverlay) EVENT(HideOverlay) EVENT(OverlayNotice)                 \
    EVENT(RecordingReady) EVENT(AppearanceChanged)

}
