#pragma once

// The events emitted by plain name, outside the seven typed ones: each name once, here, for the
// code that emits or listens to it, and the table that pairs each name with its payload's type,
// from which the front end's bindings type their listeners.

#include "lib/interface/type_map.hpp"

#include <span>
#include <string_view>

namespace korvid::interface {

namespace plain_events {

inline constexpr char kMicLevel[] = "mic-level";
inline constexpr char kModelDownloadProgress[] = "model-download-progress";
inline constexpr char kModelVerificationStarted[] = "model-verification-started";
inline constexpr char kModelVerificationCompleted[] = "model-verification-completed";
inline constexpr char kModelDownloadComplete[] = "model-download-complete";
inline constexpr char kModelDownloadFailed[] = "model-download-failed";
inline constexpr char kModelDownloadCancelled[] = "model-download-cancelled";
inline constexpr char kModelDeleted[] = "model-deleted";
inline constexpr char kModelsUpdated[] = "models-updated";
inline constexpr char kModelStateChanged[] = "model-state-changed";
inline constexpr char kSettingsChanged[] = "settings-changed";
inline constexpr char kThemeChanged[] = "theme-changed";
inline constexpr char kLocalLlmProgress[] = "korvid-local-llm-progress";
inline constexpr char kLocalLlmChanged[] = "korvid-local-llm-changed";
inline constexpr char kKeyRecording[] = "vesko-keys-event";
// To the overlay page.
inline constexpr char kShowOverlay[] = "show-overlay";
inline constexpr char kHideOverlay[] = "hide-overlay";
inline constexpr char kOverlayNotice[] = "overlay-notice";
inline constexpr char kRecordingReady[] = "recording-ready";
// From the main window to the overlay page.
inline constexpr char kAppearanceChanged[] = "korvid-appearance-changed";

}

struct PlainEvent {
    std::string_view name;
    Registration payload;
};

// Every plain event the pages listen to, in this order.
std::span<PlainEvent const> plain_events_table();

}
