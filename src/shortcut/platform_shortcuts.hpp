#pragma once

// The shortcut implementation on the shell's global-shortcut service: checks a binding's key
// text, registers and unregisters it with the service, and turns the service's presses and
// releases into shortcut events.

#include "shell/global_shortcut.hpp"
#include "shortcut/shortcut_app.hpp"

namespace korvid::shortcut {

inline constexpr char kPlatformLogTarget[] = "korvid_app_lib::shortcut::platform_shortcuts";
inline constexpr char kShellServiceMissing[] = "The shell's global-shortcut service is not available";

namespace platform_shortcuts {

Result<void> validate_shortcut(ShortcutApp&, std::string_view key_text);
// The handler body the service calls for a registration of `binding_id`.
void on_shortcut_event(ShortcutApp&, std::string const& binding_id, shell::Shortcut const& own,
    shell::Shortcut const& event_shortcut, shell::ShortcutState);
void init_shortcuts(ShortcutApp&);

// Registrations between these two reach the desktop as one set, with the stored cancel key
// reserved in it (the cancel binding is registered during every dictation, and a desktop asked
// then may take the focus from the text). `registered`: the bindings registered since the
// begin; a set the desktop refused is logged for each of them.
void begin_binding_set(ShortcutApp&);
void end_binding_set(ShortcutApp&, std::vector<std::string> const& registered);

}

Result<void> register_platform_shortcut(ShortcutApp&, settings::ShortcutBinding binding);
Result<void> unregister_platform_shortcut(ShortcutApp&, settings::ShortcutBinding binding);

}
