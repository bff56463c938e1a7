#pragma once

// The desktop portals' roads (org.freedesktop.portal.*) for desktops whose compositor lets no
// ordinary client type or bind keys: KDE Plasma and GNOME. Both sessions are D-Bus conversations
// with xdg-desktop-portal through GDBus on the session bus; each request follows the portal's
// Request object pattern (our own handle_token, the Response signal subscribed before the call).

#include "platform/input/input_simulator.hpp"
#include "platform/wayland/session.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvid::platform::wayland {

// What outlives a run of Korvid: the RemoteDesktop restore token, the GlobalShortcuts session
// token. The application keeps them in its store; without one they last for the run.
struct PortalMemory {
    std::function<std::optional<std::string>(std::string const& key)> load;
    std::function<void(std::string const& key, std::string const& value)> save;
};
void set_portal_memory(PortalMemory);
std::optional<std::string> portal_memory_load(char const* key);
void portal_memory_save(char const* key, std::string const& value);

inline constexpr char kRestoreTokenKey[] = "portal_remote_desktop_restore_token";
inline constexpr char kShortcutSessionTokenKey[] = "portal_global_shortcuts_session_token";

// A permission dialog waits for the user.
inline constexpr std::chrono::seconds kPermissionBound { 180 };

// The one RemoteDesktop session of this run with the keyboard: created and started (the
// desktop asks the user) on the first call, kept for the run; a refused, cancelled or closed
// session is asked again on the next call.
class RemoteDesktopKeyboard {
public:
    virtual ~RemoteDesktopKeyboard() = default;
    // evdev key codes and X keysyms; `pressed` false releases.
    virtual Result<void> keycode(int code, bool pressed) = 0;
    virtual Result<void> keysym(std::uint32_t keysym, bool pressed) = 0;
};

Result<std::shared_ptr<RemoteDesktopKeyboard>> remote_desktop_keyboard(
    Capabilities const& = session_capabilities(), std::chrono::milliseconds bound = kPermissionBound);

// Typing through the RemoteDesktop portal. Characters of the active layout (the seat's keymap,
// AltGr levels included) are typed; a text with any other character goes whole through the
// clipboard (data control, where the compositor offers it) and a Ctrl+V of key codes, since the
// desktops' remote keyboards drop keysyms their layout lacks. Where neither can deliver a
// character, nothing is typed and the error names the characters. The permission is asked in
// `prepare`, off the main thread; a session the desktop closed, or lost with a restarted portal,
// makes the keys sent into it an error, and the next text starts a new session.
Result<std::unique_ptr<input::InputSimulator>> open_portal_keyboard_simulator(Capabilities const& = session_capabilities());

// What the desktop reports for each bound shortcut: the service's text of the value and the
// trigger the desktop assigned ("Ctrl+Alt+D"), empty while the user has assigned none.
std::map<std::string, std::string> portal_shortcut_triggers();

}
