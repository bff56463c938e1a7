#pragma once

// The shell's global-shortcut service: key texts become shortcut values, a value is registered
// system-wide with a handler, and the handler hears every press and release of it. A press is
// delivered on the main thread, a release on the service's own event thread. Registrations run
// on the main thread; a caller on another thread waits for the outcome.
//
// On X11 a registration is a passive grab of the key on the root window, once for each state
// of the lock keys (none, Caps Lock, Num Lock, both), so the shortcut fires whatever they are.

#include "utils/main_thread.hpp"
#include "utils/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::shell {

// A key combination: X11 modifier masks (Shift, Control, Mod1 = Alt, Mod4 = Super) and the
// key code of one main key.
struct Shortcut {
    unsigned modifiers { 0 };
    unsigned keycode { 0 };
    std::string key_name; // the main key's display name
    bool operator==(Shortcut const& other) const { return modifiers == other.modifiers && keycode == other.keycode; }
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(Shortcut const&, ShortcutState)>;

class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    // Modifier words ("ctrl", "shift", "alt", "super" and their aliases) and one key joined by
    // "+", in any letter case; fails with the parser's message.
    virtual Result<Shortcut> parse(std::string_view text) = 0;
    // Whether this program already holds the combination through the service.
    virtual bool is_registered(Shortcut const&) = 0;
    // Fails with the service's message, "'Ctrl+Space' is taken by another program" when
    // another client holds the combination.
    virtual Result<void> register_shortcut(Shortcut const&, ShortcutHandler) = 0;
    virtual Result<void> unregister(Shortcut const&) = 0;
    // The service's own text of a value: "Ctrl+Shift+Space".
    virtual std::string text(Shortcut const&) = 0;

    // Registrations made between these two reach a service that binds a whole set at once (the
    // desktop's portal, whose every binding may show a dialog) as one set. `reserved` are
    // combinations registered only now and then later in the run (the cancel key while a dictation
    // records): they are bound with the set, so that registering them later asks the desktop
    // nothing. A service that binds each combination on its own ignores both calls.
    virtual void begin_set() { }
    virtual Result<void> end_set(std::vector<Shortcut> const& reserved)
    {
        (void)reserved;
        return {};
    }
};

// The X11 service on its own connection to `display` (empty: $DISPLAY); presses are handed to
// `main`.
Result<std::unique_ptr<GlobalShortcutService>> open_x11_global_shortcuts(utils::MainThread& main, std::string display = {});

}
