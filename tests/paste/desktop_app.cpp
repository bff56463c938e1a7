/*
 * Runs a desktop program as a child process and drives its window through Xlib. start() spawns the
 * program and polls the window manager's client list until a window carries the child's process
 * id; the other methods then work on that stored window. Each of them opens a short-lived display
 * connection of its own, so no connection is shared between calls. Terminals take the same path,
 * after their script has been written to a file and turned into arguments for the given kind.
 */
#include "desktop_app.hpp"
#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fstream>
#include <thread>

namespace korvid::testing {

namespace {

// The upper limit both for a window to appear and for an activation to take effect. The polls
// return as soon as their condition holds, so a fast machine does not wait this long.
constexpr auto kWindowBound = std::chrono::seconds(60);

// Closes the display on every way out of a scope. XOpenDisplay gives null on failure, so d can be
// null and the destructor checks for it.
struct Connection {
    explicit Connection(std::string const& display) : d(XOpenDisplay(display.c_str())) {}
    ~Connection()
    {
        if (d)
            XCloseDisplay(d);
    }
    Display* d;
};

// Reads a property made of 32-bit items, such as window ids or a process id. The result is empty
// if the property is missing or has another format. The length is counted in 32-bit units, so at
// most 4096 values are returned.
std::vector<unsigned long> window_list(Display* d, Window window, char const* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type, &format,
            &count, &after, &data) == Success && data) {
        // Xlib hands out format 32 data as an array of long, even where a long has 64 bits.
        // Stepping through it as 32-bit integers would give wrong values there.
        if (format == 32)
            for (unsigned long i = 0; i < count; ++i)
                values.push_back(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
    }
    return values;
}

// The first listed window with a matching process id wins, and windows without _NET_WM_PID are
// skipped. This works only if the spawned process itself creates the window, not a process it
// hands over to.
std::optional<Window> window_of(Display* d, pid_t pid)
{
    for (auto window : window_list(d, DefaultRootWindow(d), "_NET_CLIENT_LIST")) {
        auto pids = window_list(d, window, "_NET_WM_PID");
        if (!pids.empty() && static_cast<pid_t>(pids.front()) == pid)
            return window;
    }
    return std::nullopt;
}

std::vector<std::string> xterm_arguments(std::string const& script)
{
    // The geometry is columns by rows, so 100x30 matches the "30 100" of kTerminalSize. xterm
    // takes all that follows -e as the command, so -e has to come after the other options.
    return { "-u8", "-geometry", "100x30+0+0", "-e", "sh", script };
}

// A process of its own: lxterminal otherwise hands its window to a running lxterminal of the
// same user and display and ends.
std::vector<std::string> lxterminal_arguments(std::string const& script)
{
    // Here the command is one single argument after -e, unlike the separate ones for xterm.
    return { "--no-remote", "--geometry=100x30", "-e", "sh " + script };
}

}

Result<std::unique_ptr<DesktopApp>> DesktopApp::start(std::string display, std::filesystem::path program,
    std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment)
{
    environment.emplace_back("DISPLAY", display);
    auto spawned = platform::process::spawn({ program, std::move(arguments), std::move(environment) });
    if (!spawned)
        return Error::format("{} did not start: {}", program.string(), spawned.error().message());
    // The constructor is private, so std::make_unique cannot be used. Once the child has been
    // moved in, each early return below also ends the process through the destructor.
    std::unique_ptr<DesktopApp> app(new DesktopApp());
    app->m_display = std::move(display);
    app->m_child = std::move(spawned).value();
    app->m_child.stdin_write.reset();
    Connection x(app->m_display);
    if (!x.d)
        return Error::format("cannot open {}", app->m_display);
    std::optional<Window> found;
    // Also stops when the process has ended, to avoid waiting out the full minute. So true without
    // a window means that the program ended, and false means that time ran out; the error text
    // below tells the two apart.
    bool const shown = eventually([&] {
        found = window_of(x.d, app->pid());
        return found.has_value() || !app->running();
    }, kWindowBound, std::chrono::milliseconds(50));
    if (!found)
        return Error::format("{} {} a window within {} s", program.string(), shown ? "ended without" : "did not show",
            kWindowBound.count());
    app->m_window = *found;
    return app;
}

DesktopApp::~DesktopApp()
{
    // There may be no child if the object was never filled. The wait after the kill lets the
    // process be gone before the next test starts.
    if (m_child.child) {
        m_child.child->kill();
        m_child.child->wait_for(std::chrono::seconds(10));
    }
}

bool DesktopApp::activate()
{
    Connection x(m_display);
    auto* d = x.d;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = m_window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager: the window manager obeys at once
    event.xclient.data.l[1] = CurrentTime;
    // The request goes to the root window with these two masks because that is where a window
    // manager listens for it. Sent to the window itself, it would reach the program instead.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    // Sending the message proves nothing yet, so the result comes from the root's
    // _NET_ACTIVE_WINDOW. It is false if the window has not become active within the bound.
    return eventually([&] {
        auto active = window_list(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
        return !active.empty() && active.front() == m_window;
    }, kWindowBound, std::chrono::milliseconds(20));
}

std::string DesktopApp::title() const
{
    Connection x(m_display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(x.d, m_window, XInternAtom(x.d, "_NET_WM_NAME", False), 0, 1 << 20, False,
            XInternAtom(x.d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success && data) {
        // The text has 8-bit items, so count is its length in bytes. The title stays empty if the
        // property is missing.
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

void DesktopApp::triple_click(int x_offset, int y_offset)
{
    Connection x(m_display);
    auto* d = x.d;
    int root_x = 0, root_y = 0;
    Window child = 0;
    // XTest moves the pointer in screen coordinates, so the point within the window is converted
    // first.
    XTranslateCoordinates(d, m_window, DefaultRootWindow(d), x_offset, y_offset, &root_x, &root_y, &child);
    XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
    for (int i = 0; i < 3; ++i) {
        // The last argument is a delay here, and CurrentTime is 0, so the clicks follow each other
        // at once and count as one triple click.
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
    }
    XSync(d, False);
}

std::vector<TerminalKind> const& terminals()
{
    static std::vector<TerminalKind> const kinds = {
        { "xterm", "/usr/bin/xterm", &xterm_arguments },
        { "lxterminal", "/usr/bin/lxterminal", &lxterminal_arguments },
    };
    return kinds;
}

Result<std::unique_ptr<DesktopApp>> start_terminal(std::string const& display, TerminalKind const& kind,
    std::filesystem::path const& folder, std::string const& script)
{
    auto const path = folder / (kind.name + "-script.sh");
    {
        // The block closes the stream, which writes out what is still buffered before the terminal
        // opens the script.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << script;
        if (!out)
            return Error::format("cannot write {}", path.string());
    }
    return DesktopApp::start(display, kind.program, kind.arguments(path.string()),
        { { "LANG", "C.UTF-8" }, { "LC_ALL", "C.UTF-8" }, { "NO_AT_BRIDGE", "1" } });
}


}
