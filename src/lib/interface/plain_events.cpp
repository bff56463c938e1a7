#include "lib/interface/plain_events.hpp"

#include "lib/interface/types.hpp"

#include <array>

namespace korvid::interface {

namespace {

using namespace notation;
namespace names = plain_events;

TypeRef model_id(TypeMap&) { return string(); }
TypeRef nothing(TypeMap&) { return unit(); }

TypeRef mic_levels(TypeMap&) { return list_of(f32()); }

TypeRef download_progress(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "DownloadProgress", "src/managers/model/download", "" };
    return m.define(declaration, [](TypeMap&) {
        return record({ field("model_id", string()), field("downloaded", u64()), field("total", u64()),
            field("percentage", f64()), field("bytes_per_sec", nullable(f64())) });
    });
}

TypeRef download_failed(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "DownloadFailed", "src/commands/models", "" };
    return m.define(declaration, [](TypeMap&) { return record({ field("error", string()), field("model_id", string()) }); });
}

TypeRef model_state_event(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "ModelStateEvent", "src/managers/model", "" };
    return m.define(declaration, [](TypeMap&) {
        return record({ field("event_type", string()), field("model_id", nullable(string())),
            field("model_name", nullable(string())), field("error", nullable(string())) });
    });
}

TypeRef settings_changed(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "SettingsChanged", "src/settings", "" };
    return m.define(declaration, [](TypeMap&) {
        return record({ field("setting", string(), " The `AppSettings` key."),
            field("value", any(), " The key's new value in its stored form.") });
    });
}

TypeRef local_llm_progress(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "LocalLlmProgress", "src/korvid/local_llm", "" };
    return m.define(declaration, [](TypeMap&) { return record({ field("downloaded", f64()), field("total", f64()) }); });
}

TypeRef key_recording_event(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "KeyRecordingEvent", "src/shortcut", "" };
    return m.define(declaration, [](TypeMap&) {
        return record({ field("modifiers", list_of(string())), field("key", nullable(string())),
            field("is_key_down", boolean()), field("hotkey_string", string()) });
    });
}

// The overlay's mode: "recording", "streaming", "transcribing", "processing", "notice" or
// "live_notice".
TypeRef overlay_mode(TypeMap&) { return string(); }
// The main window's appearance record, which the core neither writes nor reads.
TypeRef appearance(TypeMap&) { return any(); }

constexpr std::array<PlainEvent, 20> kPlainEvents { {
    { names::kMicLevel, &mic_levels },
    { names::kModelDownloadProgress, &download_progress },
    { names::kModelVerificationStarted, &model_id },
    { names::kModelVerificationCompleted, &model_id },
    { names::kModelDownloadComplete, &model_id },
    { names::kModelDownloadFailed, &download_failed },
    { names::kModelDownloadCancelled, &model_id },
    { names::kModelDeleted, &model_id },
    { names::kModelsUpdated, &nothing },
    { names::kModelStateChanged, &model_state_event },
    { names::kSettingsChanged, &settings_changed },
    { names::kThemeChanged, &types::theme },
    { names::kLocalLlmProgress, &local_llm_progress },
    { names::kLocalLlmChanged, &nothing },
    { names::kKeyRecording, &key_recording_event },
    { names::kShowOverlay, &overlay_mode },
    { names::kHideOverlay, &nothing },
    { names::kOverlayNotice, &types::notice },
    { names::kRecordingReady, &nothing },
    { names::kAppearanceChanged, &appearance },
} };

}

std::span<PlainEvent const> plain_events_table() { return kPlainEvents; }

}
