#pragma once

#include "lib/app.hpp"

namespace korvid {

inline constexpr char kOverlayLogTarget[] = "korvid_app_lib::overlay";

// Creates the managers, the tray icon, the model-event listeners, the autostart registration
// and the hidden overlay window. A fatal start-up failure ends the process.
void initialize_core_logic(App&);

// Builds the hidden "recording_overlay" when a monitor holds the cursor; logs either way.
void create_recording_overlay(App&);

// Ends the process with a fatal start-up error: in the log, on standard error and, once the
// desktop can show windows, in a dialog the user closes.
[[noreturn]] void fatal_startup_error(std::string const& text);
// From now on a fatal start-up error is also shown in a window; main thread, after the main
// loop's initialisation.
void show_startup_errors_in_a_window();

}
