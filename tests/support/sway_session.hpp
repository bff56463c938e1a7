#pragma once

// A private headless sway session (wlroots) for the Wayland layers' tests, optionally with
// Xwayland.
// sway refuses to run as root: when the tests run as root, the session and its clients run as
// an unprivileged user of their own, with a runtime folder of their own, in a mount namespace of
// their own that has a writable /dev/shm (and, with Xwayland, X sockets of its own).

#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"
#include "utils/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvid::testing {

struct SwaySessionOptions {
    // Xwayland started at once, as desktops that need it do, and waited for. wlroots finds it
    // an X display number among 0..32 only, so tests that need no X client leave it off.
    bool xwayland { false };
};

class SwaySession {
public:
    // Starts sway and waits until its Wayland socket takes clients (and Xwayland answers when
    // asked for); the error names what did not start and why, with sway's own last words. The
    // start bound is generous.
    static Result<std::unique_ptr<SwaySession>> start(SwaySessionOptions const& = {});
    ~SwaySession();
    SwaySession(SwaySession const&) = delete;
    SwaySession& operator=(SwaySession const&) = delete;

    // The socket's full path, for WAYLAND_DISPLAY and the layers' display argument.
    std::string const& display() const { return m_display; }
    std::filesystem::path const& runtime_dir() const { return m_runtime.path(); }
    // Xwayland's display (":N"), for X clients of the session; empty without Xwayland.
    std::string const& x_display() const { return m_x_display; }

    // Starts a client of the session as the session's user, with the session's environment
    // (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, GDK_BACKEND=wayland) and `environment` on top.
    Result<platform::process::SpawnedChild> spawn_client(std::string const& program, std::vector<std::string> arguments,
        std::vector<std::pair<std::string, std::string>> environment = {}) const;
    // Runs a client to its end (bounded) and gives its standard output.
    Result<std::string> run_client(std::string const& program, std::vector<std::string> arguments,
        std::string const& input = {}) const;
    // Runs `work` on this thread inside the session's network namespace, where Xwayland's X
    // sockets are, so an X connection it opens reaches them; the thread's own namespace comes
    // back afterwards.
    Result<void> in_session_network(std::function<void()> const& work) const;
    // A sway command through its IPC socket (swaymsg); the error carries sway's answer.
    Result<std::string> command(std::string const& sway_command) const;

    // A file in the runtime folder that the session's user may write.
    std::filesystem::path shared_file(std::string const& name) const;
    // A PNG of the whole output (grim), for a look at what the test did.
    Result<void> screenshot(std::filesystem::path const& png) const;

    std::string sway_output() const;

private:
    SwaySession() = default;
    std::vector<std::string> as_user(std::string const& program, std::vector<std::string> arguments) const;
    std::vector<std::string> in_session(std::string const& program, std::vector<std::string> arguments) const;
    std::vector<std::pair<std::string, std::string>> client_environment() const;

    TempDir m_runtime;
    uid_t m_uid { 0 };
    gid_t m_gid { 0 };
    bool m_switch_user { false };
    bool m_namespace { false };
    std::string m_display;
    std::string m_ipc_socket;
    std::string m_x_display;
    platform::process::SpawnedChild m_sway;
    std::thread m_drain;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_output_mutex;
    std::string m_output;
};

}
