#pragma once

// The windowed korvid as a child process under a private X server and D-Bus session, with its
// own data, configuration and runtime folders and the shell's test hooks.

#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "utils/json.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvid::testing {

// A session bus of our own (dbus-daemon --session), ended with the object.
class SessionBus {
public:
    static Result<std::unique_ptr<SessionBus>> start();
    ~SessionBus();
    std::string const& address() const { return m_address; }

private:
    SessionBus() = default;
    platform::process::SpawnedChild m_daemon;
    std::string m_address;
};

// The folders and environment one korvid instance (and its second starts) share.
struct AppHome {
    TempDir root;
    std::string display;
    std::string bus;
    // More variables for korvid (a private PulseAudio server, ...); they win over the ones above.
    std::vector<std::pair<std::string, std::string>> extra_environment;

    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path config() const { return root / "config"; }
    std::filesystem::path hooks() const { return root / "hooks"; }
    std::filesystem::path log_file() const { return data() / "korvid" / "logs" / "korvid.log"; }
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Seeds the settings store with these keys of the settings record.
    void write_settings(Json const& keys) const;
    std::string log_text() const;
};

std::filesystem::path korvid_executable();

class AppProcess {
public:
    static Result<std::unique_ptr<AppProcess>> start(AppHome const&, std::vector<std::string> arguments = {},
        std::filesystem::path const& executable = korvid_executable());
    ~AppProcess();

    // For reading the running process's own files (/proc); signals go through the child instead.
    pid_t pid() const { return m_child.child->pid(); }
    // Waits for the hooks' first dump: the main loop runs.
    Result<Json> wait_until_ready(std::chrono::milliseconds bound = std::chrono::seconds(60));
    // A fresh dump of the windows and the tray.
    Result<Json> dump();
    // Runs a script in the main window's page through the test hooks; its value as JSON text.
    Result<std::string> run_in_main(std::string const& script, std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Clicks a tray menu item through the menu.
    void click_tray(std::string const& item);
    std::optional<platform::process::ExitStatus> wait_for_exit(std::chrono::milliseconds bound);
    std::string output() const;

private:
    AppProcess(AppHome const& home) : m_home(home) {}
    AppHome const& m_home;
    platform::process::SpawnedChild m_child;
    mutable std::mutex m_mutex;
    std::string m_output;
    std::thread m_out_reader;
    std::thread m_err_reader;
};

// Runs korvid to its end (a second start, a headless request) in the same home.
struct Finished {
    std::optional<platform::process::ExitStatus> status;
    std::string output;
};
Finished run_korvid(AppHome const&, std::vector<std::string> arguments, std::chrono::milliseconds bound);

// Asks the X window to close as a window manager does (Alt+F4 sends the same message).
bool request_window_close(std::string const& display, unsigned long xid);

// Memory of a process and all its descendants, in kilobytes: the plain sum of their resident
// sets (shared libraries counted once per process) and of their proportional sets (each shared
// page split among the processes that map it), the fair total.
struct ProcessTreeMemory {
    std::uint64_t resident_kb { 0 };
    std::uint64_t proportional_kb { 0 };
};
ProcessTreeMemory memory_with_children(pid_t);

}
