#pragma once

#include "settings/app_settings.hpp"

#include <string_view>

namespace korvid::testing {

// A user whose system and interface speak English, with every language in the catalogue, so a
// test's settings do not depend on the machine it runs on.
inline settings::SettingsEnvironment english_environment()
{
    settings::SettingsEnvironment environment;
    environment.system_languages = { "en-US" };
    environment.ui_language = "en";
    environment.is_catalog_language = [](std::string_view) { return true; };
    return environment;
}

}
