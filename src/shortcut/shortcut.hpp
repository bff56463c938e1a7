#pragma once

// Registration of one binding with whichever implementation the settings name at that moment,
// the cancel binding that is registered exactly while a dictation records, and the suspension
// of every binding while the user interface records a new key combination.

#include "shortcut/shortcut_app.hpp"

#include <mutex>

namespace korvid::shortcut {

inline constexpr char kLogTarget[] = "korvid_app_lib::shortcut";
inline constexpr char kVeskoKeysStateMissing[] = "VeskoKeysState not initialized";

Result<void> register_shortcut(ShortcutApp&, settings::ShortcutBinding binding);
// The same for a binding the user is choosing now: one another program holds is refused, as
// the shell's service refuses it, instead of kept with a warning.
Result<void> register_new_binding(ShortcutApp&, settings::ShortcutBinding binding);
Result<void> unregister_shortcut(ShortcutApp&, settings::ShortcutBinding binding);
// The same with a named implementation (a switch of implementation talks to both).
Result<void> register_with(ShortcutApp&, settings::KeyboardImplementation, settings::ShortcutBinding const&,
    bool refuse_taken = false);
// `suspending`: taken off the keyboard for a while (a key recording), so a notice about its
// combination stays.
Result<void> unregister_from(ShortcutApp&, settings::KeyboardImplementation, settings::ShortcutBinding const&,
    bool suspending = false);

// Whether the cancel binding is registered (only under its own lock); whether it is wanted is
// the dictation start context's `CANCEL_SHORTCUT_WANTED`.
struct CancelShortcutRegistered {
    std::mutex mutex;
    bool registered { false };
};
CancelShortcutRegistered& cancel_shortcut_registered();

// Brings the cancel binding's registration in line with the wanted flag.
void register_cancel_shortcut(ShortcutApp&);
// Starts one `register_cancel_shortcut` task without waiting for it.
void sync_cancel_shortcut(ShortcutApp&);
// The writers' step: exchange the wanted flag, then sync.
void set_cancel_shortcut_wanted(ShortcutApp&, bool wanted);

void suspend_all_shortcuts(ShortcutApp&);
void resume_all_shortcuts(ShortcutApp&);
settings::BindingMap get_bindings(ShortcutApp&);

}
