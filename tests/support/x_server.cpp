/*
 * Starts an X server and, on request, a window manager, and returns only once both are proven
 * usable. The server reports its display number through a pipe, a trial connection confirms it,
 * and a probe window shows that the window manager is at work. Process ids are kept in a shared
 * list from the spawn until the destructor, so that an exit handler can kill servers that were
 * never destroyed.
 */
#include "support/x_server.hpp"

#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korvid::testing {

namespace {

// Applies to each wait by itself: with a window manager, the two waits together may take up to
// about 120 s.
constexpr auto kStartBound = std::chrono::seconds(60);

// Suites that keep their server for the whole process release it (GTK never lets go of a
// display), so the servers still running end with the process: no Xvfb or openbox outlives its
// test and piles up across a suite's runs.
std::mutex g_running_mutex;
// Guarded by g_running_mutex; holds the ids of servers and window managers alike.
std::vector<pid_t> g_running;

void end_running_servers()
{
    std::lock_guard lock(g_running_mutex);
    for (auto pid : g_running)
        ::kill(pid, SIGKILL);
    g_running.clear();
}

void track(pid_t pid)
{
    static std::once_flag registered;
    // Registered once, at the first tracked process. By then g_running exists, so at exit the
    // handler runs before the list is destroyed.
    std::call_once(registered, [] { std::atexit(end_running_servers); });
    std::lock_guard lock(g_running_mutex);
    g_running.push_back(pid);
}

void untrack(pid_t pid)
{
    std::lock_guard lock(g_running_mutex);
    g_running.erase(std::remove(g_running.begin(), g_running.end(), pid), g_running.end());
}

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
Result<std::string> read_display_number(int fd)
{
    std::string number;
    auto const deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting { fd, POLLIN, 0 };
        // A timeout or an interrupted poll leads back to the deadline check, so a silent server is
        // noticed at most about 200 ms late.
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char buffer[32];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return Error("Xvfb ended before it accepted connections");
        // The number may arrive in pieces and is complete only with its line break: "1" followed
        // by "02\n" gives "102".
        number.append(buffer, static_cast<std::size_t>(got));
        if (number.find('\n') != std::string::npos)
            return number.substr(0, number.find('\n'));
    }
    return Error("Xvfb did not accept connections within 60 s");
}

bool can_connect(std::string const& display)
{
    auto* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    XCloseDisplay(connection);
    return true;
}

// True once the window manager frames new windows. Seeing it announce itself is not enough: a
// window mapped before it took over the screen is never shown, so a probe window is mapped until
// it comes back reparented.
bool window_manager_frames_windows(std::string const& display, std::chrono::steady_clock::time_point deadline)
{
    auto* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    Window const root = DefaultRootWindow(connection);
    Window const probe = XCreateSimpleWindow(connection, root, 0, 0, 10, 10, 0, 0, 0);
    bool framed = false;
    while (!framed && std::chrono::steady_clock::now() < deadline) {
        XMapWindow(connection, probe);
        // Sends the map request and waits until the server has handled it; the pause after it
        // gives the window manager, a separate client, time to react.
        XSync(connection, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Window tree_root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(connection, probe, &tree_root, &parent, &children, &count) && children)
            XFree(children);
        XWindowAttributes attributes;
        // Both conditions are needed: without a window manager the probe becomes viewable too, but
        // its parent is still the root window.
        framed = XGetWindowAttributes(connection, probe, &attributes) && attributes.map_state == IsViewable
            && parent != root;
    }
    XDestroyWindow(connection, probe);
    XCloseDisplay(connection);
    return framed;
}

}

Result<std::unique_ptr<XServer>> XServer::start(XServerOptions const& options)
{
    // Owned from the start, so each early return below runs the destructor, which ends whatever
    // was already started.
    std::unique_ptr<XServer> server(new XServer());
    auto xvfb = platform::process::spawn({ "/usr/bin/Xvfb",
        { "-displayfd", "1", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset" }, {} });
    if (!xvfb)
        return Error::format("Xvfb did not start: {}", xvfb.error().message());
    server->m_server = std::move(xvfb.value());
    track(server->m_server.child->pid());
    auto number = read_display_number(server->m_server.stdout_read.get());
    if (!number)
        return number.error();
    server->m_display = ":" + number.value();
    if (!can_connect(server->m_display))
        return Error::format("Xvfb announced {} but refuses connections", server->m_display);

    if (options.window_manager) {
        auto openbox = platform::process::spawn(
            { "/usr/bin/openbox", { "--sm-disable" }, { { "DISPLAY", server->m_display } } });
        if (!openbox)
            return Error::format("openbox did not start: {}", openbox.error().message());
        server->m_window_manager = std::move(openbox.value());
        track(server->m_window_manager.child->pid());
        // On failure, try_wait tells an openbox that has ended from one that is still running but
        // framed nothing in time.
        if (!window_manager_frames_windows(server->m_display, std::chrono::steady_clock::now() + kStartBound))
            return Error(server->m_window_manager.child->try_wait() ? "openbox ended before it managed the screen"
                                                                    : "openbox did not frame a window within 60 s");
    }
    return server;
}

void XServer::export_display() const { ::setenv("DISPLAY", m_display.c_str(), 1); }

XServer::~XServer()
{
    // The window manager goes first, as it is a client of the server. A process that was not
    // started has no child and is skipped.
    for (auto* process : { &m_window_manager, &m_server }) {
        if (!process->child)
            continue;
        // Taken off the list before the kill: once the process has been waited for, its id may
        // belong to another process, which the exit handler must not hit.
        untrack(process->child->pid());
        process->child->kill();
        process->child->wait_for(std::chrono::seconds(10));
    }
}

}
