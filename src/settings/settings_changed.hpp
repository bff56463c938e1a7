#pragma once

// The "settings-changed" event: which key of `AppSettings` changed and its new value in the
// stored form. Every change that the pages must follow is announced through
// `emit_settings_changed`, so the payload has one shape whoever changed the key.

#include "events/event_emitter.hpp"
#include "settings/app_settings.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <string>
#include <string_view>

namespace korvid::settings {

struct SettingsChanged {
    std::string setting;
    Json value;

    // {"setting": key, "value": the stored form of that key}.
    Json to_json() const;
};

// The payload for `key` of the stored record; an error for a key `AppSettings` lacks.
Result<SettingsChanged> settings_changed(std::string_view key, AppSettings const&);

// Sends "settings-changed" with the stored form of `key`; a failure to send is dropped, the
// change stands.
void emit_settings_changed(events::EventEmitter&, std::string_view key, AppSettings const&);

}
