/*
 * Chooses, for each part of the text output, the implementation that fits the probed capability
 * record. Every function here that opens a layer first hands an X11 session to the X11
 * implementation and otherwise tries the Wayland mechanisms in order of preference. Input and
 * clipboard end in an error built by `missing` when nothing fits. The window system ends in
 * `UnknownWindows` instead, so its caller still gets a working object that reports no window.
 */
#include "platform/wayland/session_layers.hpp"
#include "platform/wayland/layers.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/session_roads.hpp"
#include "utils/logging.hpp"

#include <mutex>

namespace korvid::platform::wayland {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::session";

// A desktop that tells no client which window is active (GNOME, KDE for ordinary clients):
// text still goes to the focused window, and the per-application styles see no application.
class UnknownWindows final : public focus::WindowSystem {
public:
    // Every query answers "none" or "no", so no window id originates here and the two requests
    // have nothing to act on.
    std::optional<focus::WindowId> active_window() override { return std::nullopt; }
    std::optional<focus::WindowId> focused_control(focus::WindowId) override { return std::nullopt; }
    bool exists(focus::WindowId) override { return false; }
    bool is_minimised(focus::WindowId) override { return false; }
    bool contains(focus::WindowId, focus::WindowId) override { return false; }
    void request_activation(focus::WindowId) override { }
    void set_keyboard_focus(focus::WindowId) override { }
    std::string title(focus::WindowId) override { return {}; }
    std::optional<pid_t> process_id(focus::WindowId) override { return std::nullopt; }
};

Error missing(Capabilities const& capabilities, char const* what, char const* protocol)
{
    // An empty display means that no compositor was reached; blaming an absent protocol would then
    // send the reader the wrong way.
    if (capabilities.display.empty())
        return Error::format("{}: the Wayland session has no display that answers", what);
    return Error::format("{}: the compositor offers no {}", what, protocol);
}

}

Result<std::unique_ptr<input::InputSimulator>> open_session_input(Capabilities const& capabilities)
{
    if (capabilities.session == SessionKind::X11)
        return input::open_xtest_simulator();
    // wlroots lets any client type; KDE and GNOME only through the remote-desktop portal, whose
    // permission is asked once per run on the first key.
    if (capabilities.virtual_keyboard)
        return open_virtual_keyboard_simulator(capabilities.display);
    // The portal's version comes from the session bus, not from the compositor, so it can be set
    // although no display answered. Without the second test such a session would get a keyboard
    // instead of the error about the display.
    if (capabilities.portal_remote_desktop && !capabilities.display.empty())
        return open_portal_keyboard_simulator(capabilities);
    return missing(capabilities, "Text cannot be typed into Wayland windows",
        "virtual keyboard (zwp_virtual_keyboard_manager_v1) and the desktop no remote-desktop portal");
}

Result<std::shared_ptr<clipboard::Clipboard>> start_session_clipboard(Capabilities const& capabilities)
{
    if (capabilities.session == SessionKind::X11)
        return clipboard::start_x11_clipboard();
    // The ext protocol counts only when this build speaks it: with `data_control` 0 and
    // `ext_data_control` 1, a build without it returns the error.
    if (!capabilities.data_control && !(capabilities.ext_data_control && ext_data_control_built()))
        return missing(capabilities, "The clipboard cannot be reached from the background", "data control (zwlr_data_control_manager_v1)");
    return start_data_control_clipboard({ .display = capabilities.display });
}

Result<std::unique_ptr<focus::WindowSystem>> open_session_window_system(Capabilities const& capabilities)
{
    if (capabilities.session == SessionKind::X11)
        return focus::open_x11_window_system();
    // Failing to open this one is not final: it is logged as a warning and the KWin script is
    // tried next.
    if (capabilities.foreign_toplevel) {
        auto windows = open_foreign_toplevel_window_system(capabilities.display);
        if (windows)
            return windows;
        log::warn(kLogTarget, "The foreground application cannot be read: {}", windows.error().message());
    }
    // KWin tells ordinary clients nothing, but runs a script of ours that does.
    if (auto windows = open_kwin_window_system(); windows)
        return windows;
    else
        log::debug(kLogTarget, "No KWin script reports the active window: {}", windows.error().message());
    // The flag is shared by all calls in the process, so opening the window system again does not
    // repeat the line.
    static std::once_flag said;
    std::call_once(said, [] {
        log::info(kLogTarget, "This desktop does not tell which application is active: the default style applies "
                              "and there is no return to the start window");
    });
    return std::unique_ptr<focus::WindowSystem>(std::make_unique<UnknownWindows>());
}

}
