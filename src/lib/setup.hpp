#pragma once

// The windowed start-up step: the main window, its style and theme, the log level and debug
// mode, the coordinator thread, core initialisation, the engine initialisation thread and the
// first visibility of the main window. Runs once on the main thread before the event loop.

#include "lib/app.hpp"
#include "lib/cli_args.hpp"

namespace korvid {

// Fails only when the main window cannot be built.
Result<void> setup_windowed(App&, CliArgs const&);

// {"languages":[...],"chinese_script":...} for `window.__VESKO_SYSTEM_LANGUAGES__`.
std::string system_languages_payload(std::vector<std::string> const& preferred_tags);
// The page script that sets `window.__VESKO_SYSTEM_LANGUAGES__`.
std::string system_languages_script();

}
