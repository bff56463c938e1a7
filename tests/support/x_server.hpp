#pragma once

// A private X server (Xvfb) for window, clipboard and key tests, optionally with a window
// manager (openbox) where focus changes need one. Each server picks a free display number
// itself (-displayfd), so parallel test binaries never collide.

#include "platform/process/process.hpp"
#include "utils/result.hpp"

#include <memory>
#include <string>

namespace korvid::testing {

struct XServerOptions {
    bool window_manager { false };
    std::string screen { "1280x800x24" };
};

class XServer {
public:
    // Starts Xvfb (and openbox) and waits until clients can connect; the error names what did
    // not start and why. The start bound is generous: a loaded machine is slow, not broken.
    static Result<std::unique_ptr<XServer>> start(XServerOptions const& = {});
    ~XServer();
    XServer(XServer const&) = delete;
    XServer& operator=(XServer const&) = delete;

    // ":N", for XOpenDisplay and the DISPLAY of child processes.
    std::string const& display() const { return m_display; }
    // Sets DISPLAY in this process, for libraries that read it.
    void export_display() const;

private:
    XServer() = default;
    std::string m_display;
    platform::process::SpawnedChild m_server;
    platform::process::SpawnedChild m_window_manager;
};

}
