#pragma once

// The tray icon of the windowed application with its minimal menu (open the main window, quit).
// The full menu and the tray state are the tray's own; these are the entry points the start-up,
// cancellation and window events use.

#include "lib/app.hpp"

#include <atomic>

namespace korvid {

inline constexpr char kTrayLogTarget[] = "korvid_app_lib::tray";
inline constexpr char kTrayId[] = "vesko";

enum class TrayIconState { Idle, Recording, Transcribing };

// "resources/tray_<state>[_dark].png": the "_dark" files serve a light desktop theme.
std::filesystem::path tray_icon_path(std::filesystem::path const& resource_dir, TrayIconState, bool light_theme);

// Builds the tray icon; fails when the icon file cannot be read as an image.
Result<void> create_tray_icon(App&);
// The tray's menu handler: "quit" ends the loop with code 0, "settings" shows the main window,
// "cancel" cancels the current operation.
void handle_tray_menu_event(App&, std::string const& item_id);
// Brings the icon up to date with the state and the desktop theme, on the main thread.
void request_tray_sync(App&);
void set_tray_visibility(App&, bool visible);
void set_tray_icon_state(App&, TrayIconState);

}
