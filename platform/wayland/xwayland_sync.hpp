#pragma once

// The X side of typing into Xwayland windows. X clients read keys from Xwayland, which takes a
// keymap change when it processes it and queues keys for its clients; a keymap of ours may be
// replaced only once the keys sent with it have gone through to the clients, and the next keys
// are sent only once Xwayland has the new keymap.

#include <chrono>
#include <memory>
#include <string>

namespace korvid::platform::wayland {

class XwaylandSync {
public:
    // A connection to the X display `name` ($DISPLAY when empty) when it is Xwayland; none
    // when there is no X display or it is another X server.
    static std::unique_ptr<XwaylandSync> open(std::string const& name = {});
    ~XwaylandSync();

    // Forgets keymap changes reported so far.
    void forget_keymap_changes();
    // Waits until the X server reports a keymap change after the last `forget_keymap_changes`;
    // false when none came within `bound`.
    bool wait_for_keymap_change(std::chrono::milliseconds bound);
    // A round trip: the X server has processed the input that reached it before, and has
    // delivered its events to its clients.
    void round_trip();

private:
    struct Connection;
    explicit XwaylandSync(std::unique_ptr<Connection>);
    std::unique_ptr<Connection> m_connection;
};

}
