#pragma once

// The main window "main" and the window-event handling of every window.

#include "lib/app.hpp"

namespace korvid {

// Builds "main" hidden, undecorated and transparent with the front end's "/" page.
Result<void> create_main_window(App&);

// Unminimises, shows and focuses "main"; every failure is an error line in the log. Callable
// from any thread.
void show_main_window(App&);

// The window-event handler: a close request hides the window, a desktop theme change is logged
// and the tray follows it.
void handle_close_requested(App&, std::string const& label);
void handle_theme_changed(App&, bool dark);

// Emits "hide-overlay" and hides "recording_overlay"; nothing when that window does not exist.
void hide_recording_overlay(App&);
// The dictation pipeline's show request.
void show_overlay_for_state(App&, overlay::OverlayMode);

}
