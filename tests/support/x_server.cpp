#include "support/x_server.hpp"

#include <X11/Xlib.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvid::testing {

namespace {

constexpr auto kStartBound = std::chrono::seconds(60);

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
Result<std::string> read_display_number(int fd)
{
    std::string number;
    auto const deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char buffer[32];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return Error("Xvfb ended before it accepted connections");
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

bool window_manager_running(std::string const& display)
{
    auto* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    Atom const check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool const found = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False,
                           AnyPropertyType, &type, &format, &items, &after, &data)
            == Success
        && items > 0;
    if (data)
        XFree(data);
    XCloseDisplay(connection);
    return found;
}

}

Result<std::unique_ptr<XServer>> XServer::start(XServerOptions const& options)
{
    std::unique_ptr<XServer> server(new XServer());
    auto xvfb = platform::process::spawn({ "/usr/bin/Xvfb",
        { "-displayfd", "1", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset" }, {} });
    if (!xvfb)
        return Error::format("Xvfb did not start: {}", xvfb.error().message());
    server->m_server = std::move(xvfb.value());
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
        auto const deadline = std::chrono::steady_clock::now() + kStartBound;
        while (!window_manager_running(server->m_display)) {
            if (std::chrono::steady_clock::now() > deadline)
                return Error("openbox did not manage the screen within 60 s");
            if (server->m_window_manager.child->try_wait())
                return Error("openbox ended before it managed the screen");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return server;
}

void XServer::export_display() const { ::setenv("DISPLAY", m_display.c_str(), 1); }

XServer::~XServer()
{
    for (auto* process : { &m_window_manager, &m_server }) {
        if (!process->child)
            continue;
        process->child->kill();
        process->child->wait_for(std::chrono::seconds(10));
    }
}

}
