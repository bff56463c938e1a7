/*
 * Describes the payloads of events sent by plain name and pairs each event name with the function
 * that describes its payload. Every registration step hands a declaration and a builder to
 * `TypeMap::define`, which runs the builder only when the map does not know the type yet. The
 * table at the end holds function pointers, so no type enters a map until a caller invokes an
 * entry with one.
 */
#include "lib/interface/plain_events.hpp"

#include "lib/interface/described.hpp"
#include "managers/model/download/download_events.hpp"
#include "overlay/overlay_events.hpp"

#include <array>

namespace korvid::interface {

namespace types {

using namespace notation;

// The fields come from KORVID_DOWNLOAD_PROGRESS_FIELDS, whereas the steps that call `record` spell
// out their keys and have to be edited by hand when a payload changes.
TypeRef download_progress(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "DownloadProgress", "src/managers/model/download", "" };
    return m.define(declaration, [](TypeMap& m) {
        return KORVID_DESCRIBE_RECORD(managers::model::download::DownloadProgress, KORVID_DOWNLOAD_PROGRESS_FIELDS, m);
    });
}

TypeRef download_failed(TypeMap& m)
{
    // The module text is hashed into the type's identity, so changing it gives the type a new id
    // even if the name stays.
    static constexpr TypeDeclaration declaration { "DownloadFailed", "src/commands/models", "" };
    return m.define(declaration, [](TypeMap&) { return record({ field("error", string()), field("model_id", string()) }); });
}

TypeRef model_state_event(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "ModelStateEvent", "src/managers/model", "" };
    return m.define(declaration, [](TypeMap&) {
        // Nullable is not the same as optional: `field` marks the key as always present, so an
        // event without a model still carries "model_id": null.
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

TypeRef overlay_mode(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "OverlayMode", "src/overlay", " What a show request puts the overlay in." };
    // No variant has fields, so the payload is a bare JSON string such as "live_notice".
    return m.define(declaration, [](TypeMap&) {
        return plain_strings({
            value("recording", " The pill with the microphone's levels."),
            value("streaming", " The large card with the live text."),
            value("transcribing", " A spinner while the recording is transcribed."),
            value("processing", " A spinner while the text is post-processed."),
            value("notice", " A notice on the pill."),
            value("live_notice", " A notice on the large card."),
        });
    });
}

TypeRef overlay_appearance(TypeMap& m)
{
    static constexpr TypeDeclaration declaration { "OverlayAppearance", "src/overlay",
        " The main window's appearance of the pill, sent to the overlay page." };
    return m.define(declaration, [](TypeMap& m) {
        return KORVID_DESCRIBE_RECORD(overlay::OverlayAppearance, KORVID_OVERLAY_APPEARANCE_FIELDS, m,
            { "pill_size", " Size of the pill in percent (85, 100, 125, 150); absent until the settings are read." });
    });
}

}

namespace {

// Each name in the event list needs an `events::E` with a `name` and a `Payload` type; `describe`
// is instantiated for that payload and its address stored.
#define KORVID_PLAIN_EVENT_ENTRY(E) PlainEvent { events::E::name, &describe<events::E::Payload> },
// The array's length is deduced from the list, and its order is the list's order.
constexpr std::array kPlainEvents { KORVID_PLAIN_EVENTS(KORVID_PLAIN_EVENT_ENTRY) };
#undef KORVID_PLAIN_EVENT_ENTRY

}

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<PlainEvent const> plain_events_table() { return kPlainEvents; }

}
