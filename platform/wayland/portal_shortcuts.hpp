#pragma once

// The shell's global-shortcut service through the GlobalShortcuts portal (KDE Plasma, newer
// GNOME): each registered value is bound as a portal shortcut whose id is the service's text of
// it, with that text as the preferred trigger; the desktop may let the user assign another,
// which the service reports. Activated is the press, Deactivated the release. The session token
// is kept across runs, so the desktop keeps the user's assignment.

#include "shell/global_shortcut.hpp"
#include "utils/main_thread.hpp"
#include "utils/result.hpp"

#include <memory>

namespace korvid::platform::wayland {

// The trigger the desktop reports for the binding `binding_text` ("ctrl+space") as this run
// bound it; empty when it was not bound through the portal or the user has assigned none.
std::string portal_trigger_for(std::string_view binding_text);

// An error when the portal offers no GlobalShortcuts or its session cannot be created.
Result<std::unique_ptr<shell::GlobalShortcutService>> open_portal_global_shortcuts(utils::MainThread& main);

}
