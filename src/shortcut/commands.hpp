#pragma once

// The shortcut commands of the front end, as plain functions: the command layer decodes their
// arguments and turns their results into replies.

#include "shortcut/shortcut_app.hpp"

namespace korvid::shortcut {

inline constexpr char kCommandsLogTarget[] = "korvid_app_lib::commands";

struct BindingResponse {
    bool success { false };
    std::optional<settings::ShortcutBinding> binding;
    std::optional<std::string> error;
};

struct ImplementationChangeResult {
    bool success { true };
    std::vector<std::string> reset_bindings;
};

Json to_json(BindingResponse const&);
Json to_json(ImplementationChangeResult const&);

// Starts the configured implementation once per run; never fails.
void initialize_shortcuts(ShortcutApp&);
Result<BindingResponse> change_binding(ShortcutApp&, std::string const& id, std::string const& binding);
Result<ImplementationChangeResult> change_keyboard_implementation_setting(ShortcutApp&, std::string const& implementation);
// A key text checked for one implementation.
Result<void> validate_for_implementation(ShortcutApp&, std::string_view key_text, settings::KeyboardImplementation);

}
