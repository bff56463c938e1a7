/*
 * Translates the capability record and the desktop into the fixed ids that name the serving
 * layers, testing the mechanisms of each part in order of preference.
 */
#include "platform/wayland/session_roads.hpp"

namespace korvid::platform::wayland {

bool ext_data_control_built()
{
#ifdef KORVID_HAVE_EXT_DATA_CONTROL
    return true;
#else
    return false;
#endif
}

SessionRoads session_roads(Capabilities const& capabilities, Desktop desktop)
{
    // The ids fill the struct by position, in the order its fields are declared; a field inserted
    // there shifts these.
    if (capabilities.session == SessionKind::X11)
        return { "xtest", "x11_selection", "key_hook", "x11_windows", "x11_window" };
    SessionRoads roads {};
    roads.typing = capabilities.virtual_keyboard ? "virtual_keyboard"
        : capabilities.portal_remote_desktop     ? "remote_desktop_portal"
                                                 : "none";
    roads.clipboard = capabilities.data_control                                ? "data_control"
        : capabilities.ext_data_control && ext_data_control_built() ? "ext_data_control"
                                                                    : "none";
    // The portal wins even on Sway and Hyprland; only without it does the desktop matter, so Sway
    // with portal version 0 gives "compositor_binding".
    roads.shortcuts = capabilities.portal_global_shortcuts              ? "global_shortcuts_portal"
        : desktop == Desktop::Sway || desktop == Desktop::Hyprland ? "compositor_binding"
                                                                   : "custom_shortcut";
    roads.foreground_app = capabilities.foreign_toplevel ? "foreign_toplevel" : "none";
    roads.overlay = capabilities.layer_shell ? "layer_shell" : "none";
    return roads;
}

}
