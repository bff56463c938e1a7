#pragma once

// The keymap the user types with, shared by the layers that type: the seat keyboard's as the
// compositor announces it to every client, else the default layout of this machine.

#include "platform/wayland/wayland_connection.hpp"
#include "utils/result.hpp"

#include <string>

struct wl_seat;

namespace korvid::platform::wayland {

// `seat` is a wl_seat bound on `connection`; it gets a listener of its own here.
Result<std::string> user_keymap_text(Connection& connection, wl_seat* seat);

}
