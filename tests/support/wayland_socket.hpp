#pragma once

// Whether a compositor's socket takes clients: a connection and one answered roundtrip.

#include <wayland-client.h>

#include <string>

namespace korvid::testing {

inline bool wayland_takes_clients(std::string const& socket)
{
    auto* display = wl_display_connect(socket.c_str());
    if (!display)
        return false;
    bool const answered = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return answered;
}

}
