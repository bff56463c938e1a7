#pragma once

// The text output's layers for the session this process serves, chosen from its capability
// record: the Wayland mechanisms in a Wayland session, the X11 layers in an X11 one. A Wayland
// session never falls back to X11, which would reach only Xwayland windows and report native
// ones as served; a missing mechanism is an error that names it.

#include "platform/clipboard/clipboard.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/input/input_simulator.hpp"
#include "platform/wayland/session.hpp"
#include "utils/result.hpp"

#include <memory>

namespace korvid::platform::wayland {

Result<std::unique_ptr<input::InputSimulator>> open_session_input(Capabilities const& = session_capabilities());
Result<std::shared_ptr<clipboard::Clipboard>> start_session_clipboard(Capabilities const& = session_capabilities());
// Where the compositor tells no active window, a window system that knows none, said once in
// the log: text still reaches the focused window.
Result<std::unique_ptr<focus::WindowSystem>> open_session_window_system(Capabilities const& = session_capabilities());

}
