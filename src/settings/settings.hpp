#pragma once

// The settings subsystem as a whole: the record (settings/app_settings.hpp), its JSON forms
// (settings/settings_json.hpp) and the store that keeps it (settings/settings_store.hpp).

#include "settings/app_settings.hpp"
#include "settings/settings_json.hpp"
#include "settings/settings_store.hpp"
