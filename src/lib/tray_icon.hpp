#pragma once

// The tray icon of the windowed application: the tray state, its menu and actions (src/tray) on
// the shell's AppIndicator tray. These are the entry points the start-up, cancellation and
// window events use.

#include "lib/app.hpp"

#include <atomic>

namespace korvid {

inline constexpr char kTrayLogTarget[] = "korvid_app_lib::tray";
inline constexpr char kTrayId[] = "vesko";

// The pipeline's tray states.
using TrayIconState = actions::TrayState;

// Builds the tray icon; fails when the icon file cannot be read as an image.
Result<void> create_tray_icon(App&);
// The tray's menu handler, on the main thread.
void handle_tray_menu_event(App&, std::string const& item_id);
// Any thread: the snapshot is built here and applied on the main thread.
void request_tray_sync(App&);
void set_tray_visibility(App&, bool visible);
void set_tray_icon_state(App&, TrayIconState);
// Whether the tray shows a dictation recording or transcribing.
bool dictation_active(App&);

}
