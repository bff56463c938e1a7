#pragma once

// The desktop's windows as the text output sees them: which top-level window is active, which
// window inside it has the keyboard focus, and moving the focus there. Windows are X11 ids;
// one that is gone is an ordinary failure, never a hang.

#include "utils/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvid::platform::focus {

using WindowId = unsigned long;

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The active top-level window (EWMH), else the top-level window holding the input focus.
    virtual std::optional<WindowId> active_window() = 0;
    // The window holding the keyboard focus when it lies inside `top_level`.
    virtual std::optional<WindowId> focused_control(WindowId top_level) = 0;
    virtual bool exists(WindowId) = 0;
    virtual bool is_minimised(WindowId) = 0;
    // True when `control` is `window` or one of its descendants.
    virtual bool contains(WindowId window, WindowId control) = 0;
    // Asks for `window` to be shown and activated (restored first when minimised).
    virtual void request_activation(WindowId) = 0;
    virtual void set_keyboard_focus(WindowId control) = 0;
    virtual std::string title(WindowId) = 0;
    virtual std::optional<pid_t> process_id(WindowId) = 0;
    // The application's own name for itself (a Wayland app_id) where the desktop tells it.
    virtual std::optional<std::string> application_id(WindowId) { return std::nullopt; }
};

// EWMH through its own connection to `display` ($DISPLAY when empty).
Result<std::unique_ptr<WindowSystem>> open_x11_window_system(std::string const& display = {});

// The full path of a process's program (/proc/PID/exe); none when it cannot be read.
std::optional<std::string> process_image_path(pid_t);

// How a window's process ranks against ours. X11 has no integrity levels: the Linux probe
// always answers `Unknown`, and the paste's rule for the other answers is kept for the day a
// platform has them.
struct ForegroundIntegrity {
    enum class Kind { Level, Denied, Unknown };
    Kind kind { Kind::Unknown };
    std::uint32_t level { 0 };
};

class IntegrityProbe {
public:
    virtual ~IntegrityProbe() = default;
    virtual ForegroundIntegrity foreground() = 0;
    virtual std::optional<std::uint32_t> own_level() = 0;
};

std::unique_ptr<IntegrityProbe> linux_integrity_probe();

}
