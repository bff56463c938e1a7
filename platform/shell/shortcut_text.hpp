#pragma once

// The key texts every global-shortcut service reads: modifier words ("ctrl", "shift", "alt",
// "super" and their aliases) and one main key joined by "+", in any letter case; and the
// services' own text of a value ("Ctrl+Shift+Space").

#include "shell/global_shortcut.hpp"
#include "vesko-keys/hotkey/hotkey.hpp"

#include <string>
#include <string_view>

namespace korvid::shell {

struct ShortcutWords {
    unsigned modifiers { 0 }; // X11 masks
    vesko::keys::Key key {};
};

// Fails with the parser's message; pointer buttons are no keys here.
Result<ShortcutWords> read_shortcut_text(std::string_view text);

std::string shortcut_text(Shortcut const&);

}
