#pragma once

// The text output's layers in a Wayland session, beside the X11 ones and shaped like them.
// Each opens its own connection to `display` (WAYLAND_DISPLAY when empty) and fails with a
// clear error when the compositor lacks the protocol it needs.

#include "platform/clipboard/clipboard.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/input/input_simulator.hpp"
#include "utils/result.hpp"

#include <memory>
#include <string>

namespace korvid::platform::wayland {

// Typing through zwp_virtual_keyboard_v1. Every text goes through a keymap of our own that
// holds its characters, uploaded and confirmed by the compositor before the first key; the
// user's keymap (the seat's, else the default layout) is put back afterwards, since Xwayland
// and every client see the virtual keyboard's keymap. Keymap changes wait for Xwayland on
// `x_display` ($DISPLAY when empty), where that is Xwayland, so X clients read every key with the
// keymap it was sent with.
Result<std::unique_ptr<input::InputSimulator>> open_virtual_keyboard_simulator(std::string const& display = {},
    std::string const& x_display = {});

// The clipboard through zwlr_data_control_manager_v1, which needs no focused window. Reads,
// sets and restores with the same bounded waits as the X11 service; `options.display` names
// the Wayland display.
Result<std::shared_ptr<clipboard::Clipboard>> start_data_control_clipboard(clipboard::ServiceOptions options = {});

// The foreground application through zwlr_foreign_toplevel_manager_v1. Window ids are opaque
// handles of the toplevels; a toplevel has no inner controls and no process id.
Result<std::unique_ptr<focus::WindowSystem>> open_foreign_toplevel_window_system(std::string const& display = {});

// The foreground application on KDE Plasma, through a script that KWin runs and that reports each
// activation to us on the session bus. Windows have a title, a process id and KWin's resource
// class (the Wayland app_id or the X11 WM_CLASS); KWin lets no client activate them.
Result<std::unique_ptr<focus::WindowSystem>> open_kwin_window_system();

}
