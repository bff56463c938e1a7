/*
 * Watches an X server for keymap changes over a connection of its own, and opens only when that
 * server is Xwayland. XKB events set a flag in `Connection::drain`, which the public methods read
 * or clear. A caller forgets old changes first, then causes a new one and waits for it.
 */
#include "platform/wayland/xwayland_sync.hpp"
#include "platform/input/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <poll.h>

#include <string_view>

namespace korvid::platform::wayland {

struct XwaylandSync::Connection {
    x11::DisplayPtr owned;
    Display* display { nullptr };
    // The event number the server gave the XKB extension, known only at run time.
    int xkb_event { 0 };
    bool changed { false };

    // Takes every event that has arrived; notes a keymap change among them.
    void drain()
    {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != xkb_event)
                continue;
            // All XKB events share one event type; the subtype tells a keymap change from the
            // rest.
            auto const kind = reinterpret_cast<XkbAnyEvent const&>(event).xkb_type;
            if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify)
                changed = true;
        }
    }
};

namespace {

// Xwayland names its input devices after itself ("xwayland-keyboard:13").
bool is_xwayland(Display* display)
{
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error))
        return false;
    int major = 2;
    int minor = 0;
    // XInput 2 requires a client to announce its version before its other requests.
    if (XIQueryVersion(display, &major, &minor) != Success)
        return false;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = devices[i].name && std::string_view(devices[i].name).starts_with("xwayland-");
    if (devices)
        XIFreeDeviceInfo(devices);
    return found;
}

}

std::unique_ptr<XwaylandSync> XwaylandSync::open(std::string const& name)
{
    auto opened = x11::open_display(name);
    if (!opened)
        return nullptr;
    auto connection = std::make_unique<Connection>();
    connection->owned = std::move(opened).value();
    connection->display = connection->owned.get();
    int opcode = 0;
    int first_error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(connection->display, &opcode, &connection->xkb_event, &first_error, &major, &minor))
        return nullptr;
    if (!is_xwayland(connection->display))
        return nullptr;
    // The first mask names the bits to change and the second their new values; giving the same one
    // twice switches both events on.
    XkbSelectEvents(connection->display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    // Once this returns the server has handled the selection, so no later change is missed.
    XSync(connection->display, False);
    return std::unique_ptr<XwaylandSync>(new XwaylandSync(std::move(connection)));
}

XwaylandSync::XwaylandSync(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) { }

XwaylandSync::~XwaylandSync() = default;

void XwaylandSync::forget_keymap_changes()
{
    // Events still queued must be taken before the flag is cleared; otherwise the next drain would
    // report an old change as new.
    m_connection->drain();
    m_connection->changed = false;
}

bool XwaylandSync::wait_for_keymap_change(std::chrono::milliseconds bound)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Drained before polling, because Xlib may already have moved events from the socket into
        // its own queue, where poll does not see them.
        m_connection->drain();
        if (m_connection->changed)
            return true;
        // Recomputed on each turn, since unrelated events wake the poll too. A rest under one
        // millisecond rounds to 0 and ends the wait.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable { ConnectionNumber(m_connection->display), POLLIN, 0 };
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

void XwaylandSync::round_trip()
{
    // `False` keeps the events in the queue, so the drain can still note a keymap change among
    // them.
    XSync(m_connection->display, False);
    m_connection->drain();
}

}
