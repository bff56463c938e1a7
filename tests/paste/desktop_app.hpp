#pragma once

// Real desktop programs as the user's peers in a test: a program started on the test display
// whose top-level window is found by its process id, and terminals from the distribution
// (xterm, lxterminal) running a shell command. Needs a window manager on the display.

#include "platform/process/process.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvid::testing {

using XWindow = unsigned long;

class DesktopApp {
public:
    // Starts the program and waits (generously) until the window manager lists a window of it.
    static Result<std::unique_ptr<DesktopApp>> start(std::string display, std::filesystem::path program,
        std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment = {});
    ~DesktopApp();
    DesktopApp(DesktopApp const&) = delete;
    DesktopApp& operator=(DesktopApp const&) = delete;

    XWindow window() const { return m_window; }
    pid_t pid() const { return m_child.child->pid(); }
    bool running() { return !m_child.child->try_wait(); }
    // Asks the window manager to activate the window and waits until it is the active one.
    bool activate();
    // The window's title (_NET_WM_NAME).
    std::string title() const;
    // Three clicks at this point of the window, which marks a line in a terminal.
    void triple_click(int x, int y);

private:
    DesktopApp() = default;
    std::string m_display;
    platform::process::SpawnedChild m_child;
    XWindow m_window { 0 };
};

struct TerminalKind {
    std::string name;                       // "xterm"
    std::filesystem::path program;
    // The arguments that run `sh <script>` in it.
    std::vector<std::string> (*arguments)(std::string const& script);
};

// The rows and columns every terminal here starts with, as `stty size` gives them.
inline constexpr char kTerminalSize[] = "30 100";

// xterm and a VTE terminal, as Debian ships them.
std::vector<TerminalKind> const& terminals();

// Starts the terminal with a UTF-8 locale running `script` (written to `folder`) in sh.
Result<std::unique_ptr<DesktopApp>> start_terminal(std::string const& display, TerminalKind const&,
    std::filesystem::path const& folder, std::string const& script);

}
