/*
 * Answers questions about X11 windows (which is active, which holds the focus, whether one lies
 * inside another) and passes on requests to activate or focus one, all over a single display
 * connection. The public methods of the window system take the mutex and the private helpers
 * expect it to be held already, since std::mutex cannot be locked twice by one thread. Another
 * program's window can vanish between two requests, so the tree walks end with a negative answer
 * when a parent cannot be read. A separate function resolves a process id to its executable
 * through /proc.
 */
#include "platform/focus/window_system.hpp"
#include "platform/input/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <mutex>
#include <vector>

namespace korvid::platform::focus {

namespace {

class X11WindowSystem final : public WindowSystem {
public:
    explicit X11WindowSystem(x11::DisplayPtr display) : m_display(std::move(display)) {}

    std::optional<WindowId> active_window() override
    {
        std::lock_guard lock(m_mutex);
        auto* d = m_display.get();
        if (auto active = x11::read_property(d, DefaultRootWindow(d), x11::atom(d, "_NET_ACTIVE_WINDOW"))) {
            auto values = x11::property_longs(*active);
            if (!values.empty() && values[0] != None)
                return values[0];
            // A property that is present but holds None says that nothing is active, and that
            // answer stands. Only a missing or empty property falls through to the input focus
            // below.
            if (!values.empty())
                return std::nullopt;
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(d))
            return std::nullopt;
        // The focus may sit on a child such as a text field, so the walk upward finds the window
        // it belongs to.
        return top_level_of(focus);
    }

    std::optional<WindowId> focused_control(WindowId top_level) override
    {
        std::lock_guard lock(m_mutex);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display.get(), &focus, &revert);
        // None and PointerRoot are special values, not windows, so they are sorted out before the
        // tree is walked.
        if (focus == None || focus == PointerRoot || !is_inside(top_level, focus))
            return std::nullopt;
        return focus;
    }

    bool exists(WindowId window) override
    {
        std::lock_guard lock(m_mutex);
        x11::ErrorTrap trap(m_display.get());
        XWindowAttributes attributes;
        bool const got = XGetWindowAttributes(m_display.get(), window, &attributes) != 0;
        // The trap is synced first, even when the call has already reported failure; both must
        // agree before the window counts as existing.
        return !trap.sync_failed() && got;
    }

    bool is_minimised(WindowId window) override
    {
        std::lock_guard lock(m_mutex);
        auto* d = m_display.get();
        auto state = x11::read_property(d, window, x11::atom(d, "WM_STATE"));
        auto values = state ? x11::property_longs(*state) : std::vector<unsigned long> {};
        // The first value of WM_STATE is the state; a window without the property counts as not
        // minimised.
        return !values.empty() && values[0] == IconicState;
    }

    bool contains(WindowId window, WindowId control) override
    {
        std::lock_guard lock(m_mutex);
        return is_inside(window, control);
    }

    void request_activation(WindowId window) override
    {
        std::lock_guard lock(m_mutex);
        auto* d = m_display.get();
        x11::ErrorTrap trap(d);
        XMapRaised(d, window);
        // Source 2: a pager, which window managers obey without focus-stealing rules.
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        // Sent to the root with these masks, the message reaches the window manager, which is the
        // client that selects substructure redirection there.
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        // With no manager to act on the message, the focus has to be set directly.
        if (!has_window_manager())
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
        // The outcome is discarded, so a caller learns whether the activation took effect only by
        // asking again, for instance through active_window().
        trap.sync_failed();
    }

    void set_keyboard_focus(WindowId control) override
    {
        std::lock_guard lock(m_mutex);
        x11::ErrorTrap trap(m_display.get());
        XSetInputFocus(m_display.get(), control, RevertToParent, CurrentTime);
        trap.sync_failed();
    }

    std::string title(WindowId window) override
    {
        std::lock_guard lock(m_mutex);
        return x11::window_title(m_display.get(), window);
    }

    std::optional<pid_t> process_id(WindowId window) override
    {
        std::lock_guard lock(m_mutex);
        auto* d = m_display.get();
        auto pid = x11::read_property(d, window, x11::atom(d, "_NET_WM_PID"));
        auto values = pid ? x11::property_longs(*pid) : std::vector<unsigned long> {};
        // A missing property and a process id of 0 both mean that the owner is unknown.
        if (values.empty() || values[0] == 0)
            return std::nullopt;
        return static_cast<pid_t>(values[0]);
    }

private:
    bool has_window_manager()
    {
        auto* d = m_display.get();
        auto check = x11::read_property(d, DefaultRootWindow(d), x11::atom(d, "_NET_SUPPORTING_WM_CHECK"));
        return check && !check->bytes.empty();
    }

    // None when the window is gone.
    std::optional<Window> parent_of(Window window)
    {
        auto* d = m_display.get();
        Window parent = None, root = None;
        Window* children = nullptr;
        unsigned count = 0;
        x11::ErrorTrap trap(d);
        if (!XQueryTree(d, window, &root, &parent, &children, &count) || trap.sync_failed())
            return std::nullopt;
        // Only the parent is wanted, but Xlib allocates the child list as well and leaves it to
        // the caller to free.
        if (children)
            XFree(children);
        return parent;
    }

    // Walks up from `window` to the child of the root (the frame under a window manager), then
    // down to the client window that carries WM_STATE.
    std::optional<WindowId> top_level_of(Window window)
    {
        auto* d = m_display.get();
        Window const root = DefaultRootWindow(d);
        Window current = window;
        Atom const wm_state = x11::atom(d, "WM_STATE");
        for (;;) {
            // The window itself is tested before its parent. With a button 30 in a client 20 in a
            // frame 10, 30 has no WM_STATE, 20 has it and is returned, and the frame is never
            // reached.
            if (x11::read_property(d, current, wm_state))
                return current;
            auto const parent = parent_of(current);
            if (!parent)
                return std::nullopt;
            // Without a window manager the child of the root is the top level; with one, a
            // window without WM_STATE there is the manager's own.
            if (*parent == root || *parent == None)
                return has_window_manager() ? std::nullopt : std::optional<WindowId>(current);
            current = *parent;
        }
    }

    // A window counts as inside itself. The walk stops before comparing the root, so passing the
    // root as `window` gives false for every control.
    bool is_inside(Window window, Window control)
    {
        auto* d = m_display.get();
        Window const root = DefaultRootWindow(d);
        for (Window current = control; current != None && current != root;) {
            if (current == window)
                return true;
            auto const parent = parent_of(current);
            if (!parent)
                return false;
            current = *parent;
        }
        return false;
    }

    // Held across whole walks, not just single requests, so calls from several threads do not
    // interleave on the connection.
    std::mutex m_mutex;
    x11::DisplayPtr m_display;
};

class LinuxIntegrityProbe final : public IntegrityProbe {
public:
    ForegroundIntegrity foreground() override { return {}; }
    std::optional<std::uint32_t> own_level() override { return std::nullopt; }
};

}

Result<std::unique_ptr<WindowSystem>> open_x11_window_system(std::string const& display)
{
    auto connection = TRY(x11::open_display(display));
    return std::unique_ptr<WindowSystem>(new X11WindowSystem(std::move(connection)));
}

std::optional<std::string> process_image_path(pid_t pid)
{
    std::vector<char> buffer(4096);
    auto const link = "/proc/" + std::to_string(pid) + "/exe";
    auto const length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // is rejected as possibly truncated: 4095 bytes pass, 4096 do not.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::unique_ptr<IntegrityProbe> linux_integrity_probe() { return std::make_unique<LinuxIntegrityProbe>(); }

}
