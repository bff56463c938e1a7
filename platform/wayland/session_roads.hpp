#pragma once

// Which layer serves each part of the text output and the shortcuts in this session, as the
// diagnostics panel and the onboarding show it. Names are stable ids the pages translate.

#include "platform/wayland/binding_instructions.hpp"
#include "platform/wayland/session.hpp"

namespace korvid::platform::wayland {

struct SessionRoads {
    // "xtest", "virtual_keyboard", "remote_desktop_portal" or "none"
    char const* typing;
    // "x11_selection", "data_control", "ext_data_control" or "none"
    char const* clipboard;
    // "key_hook" (Korvid catches the keys), "global_shortcuts_portal", "compositor_binding"
    // (press and release lines) or "custom_shortcut" (a toggle command the desktop runs)
    char const* shortcuts;
    // "x11_windows", "foreign_toplevel" or "none" (the default style applies)
    char const* foreground_app;
    // "x11_window", "layer_shell" or "none" (the tray shows the state)
    char const* overlay;
};

SessionRoads session_roads(Capabilities const&, Desktop);

// Whether this build speaks ext-data-control (the wayland-protocols it was built with had it).
bool ext_data_control_built();

}
