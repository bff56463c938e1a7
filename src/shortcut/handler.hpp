#pragma once

// The one entry of every press and release of a registered binding, from either shortcut
// implementation: dictation bindings go to the coordinator with the activation settings of
// that moment; the others go straight to their action.

#include "shortcut/shortcut_app.hpp"

namespace korvid::shortcut {

inline constexpr char kHandlerLogTarget[] = "korvid_app_lib::shortcut::handler";

bool is_dictation_binding(std::string_view binding_id);

// Never blocks: the coordinator's channel is unbounded and the actions hand work on. `at` is
// when the key moved, where the implementation knows it; otherwise the event is stamped now.
void handle_shortcut_event(ShortcutApp&, std::string const& binding_id, std::string const& hotkey_string, bool is_pressed,
    std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);

// `hold_threshold_ms` as the coordinator's duration.
std::chrono::nanoseconds hold_threshold(std::uint64_t milliseconds);

}
