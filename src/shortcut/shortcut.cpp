/*
 * Sends each register or unregister request to the platform's shortcut service or to the key-hook
 * manager thread. The public entry points read the implementation from the settings at call time
 * and delegate to register_with or unregister_from, so a caller that switches implementation must
 * name the old one itself. The cancel binding takes its own path: a writer sets the wanted flag, a
 * pool task compares it with the registered flag under a lock, and suspend and resume leave it
 * alone.
 */
#include "shortcut/shortcut.hpp"

#include "actions/start_context.hpp"
#include "shortcut/platform_shortcuts.hpp"
#include "shortcut/vesko_keys.hpp"
#include "utils/logging.hpp"

#include <thread>

namespace korvid::shortcut {

ShortcutApp::~ShortcutApp()
{
    // The slot is emptied under its lock but the state is released outside it, because its
    // destructor may join the manager thread while another thread asks for the slot.
    auto state = vesko_keys_state.with_locked([](auto& slot) { return std::exchange(slot, nullptr); });
    state.reset();
    while (recording_loops.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<void> register_with(ShortcutApp& app, settings::KeyboardImplementation implementation,
    settings::ShortcutBinding const& binding, bool refuse_taken)
{
    switch (implementation) {
    case settings::KeyboardImplementation::Shell: return register_platform_shortcut(app, binding);
    case settings::KeyboardImplementation::VeskoKeys: {
        auto state = vesko_keys::state(app);
        // The local shared_ptr keeps the state alive while the call waits for the manager thread's
        // reply.
        if (!state)
            return Error(kVeskoKeysStateMissing);
        return vesko_keys::register_shortcut(*state, binding, refuse_taken);
    }
    case settings::KeyboardImplementation::None: return {};
    }
    return {};
}

Result<void> unregister_from(ShortcutApp& app, settings::KeyboardImplementation implementation,
    settings::ShortcutBinding const& binding, bool suspending)
{
    switch (implementation) {
    case settings::KeyboardImplementation::Shell: return unregister_platform_shortcut(app, binding);
    case settings::KeyboardImplementation::VeskoKeys: return vesko_keys::unregister_shortcut(app, binding, suspending);
    case settings::KeyboardImplementation::None: return {};
    }
    return {};
}

Result<void> register_shortcut(ShortcutApp& app, settings::ShortcutBinding binding)
{
    // Passing false keeps a combination another program holds; with VeskoKeys that only logs a
    // warning and raises the notice.
    return register_with(app, app.read_settings().keyboard_implementation, binding, false);
}

Result<void> register_new_binding(ShortcutApp& app, settings::ShortcutBinding binding)
{
    return register_with(app, app.read_settings().keyboard_implementation, binding, true);
}

Result<void> unregister_shortcut(ShortcutApp& app, settings::ShortcutBinding binding)
{
    return unregister_from(app, app.read_settings().keyboard_implementation, binding);
}

CancelShortcutRegistered& cancel_shortcut_registered()
{
    static CancelShortcutRegistered registered;
    return registered;
}

void register_cancel_shortcut(ShortcutApp& app)
{
    auto& registered = cancel_shortcut_registered();
    // Held through the registration, so tasks run one at a time and act on the newest wanted
    // value. If wanted goes true then false before either task runs, both read false, match the
    // unregistered state and do nothing.
    std::lock_guard lock(registered.mutex);
    bool const wanted = actions::start_context().CANCEL_SHORTCUT_WANTED.load();
    if (wanted == registered.registered)
        return;
    auto const bindings = app.read_settings().bindings;
    auto cancel = bindings.find("cancel");
    if (cancel == bindings.end())
        return;
    if (wanted) {
        // The flag changes only on success, so after a failure the next sync tries again.
        if (auto result = register_shortcut(app, cancel->second); !result)
            log::error(kLogTarget, "Failed to register cancel shortcut: {}", result.error().message());
        else
            registered.registered = true;
    } else {
        if (auto result = unregister_shortcut(app, cancel->second); !result)
            log::error(kLogTarget, "Failed to unregister cancel shortcut: {}", result.error().message());
        else
            registered.registered = false;
    }
}

void set_cancel_shortcut_wanted(ShortcutApp& app, bool wanted)
{
    actions::start_context().CANCEL_SHORTCUT_WANTED.exchange(wanted);
    sync_cancel_shortcut(app);
}

void sync_cancel_shortcut(ShortcutApp& app)
{
    auto& runner = app.tasks ? *app.tasks : utils::TaskRunner::blocking_pool();
    // With VeskoKeys, registering waits for the manager thread's reply, so doing it directly on
    // that thread would never return. The task holds app by reference, so app must outlive it.
    runner.spawn("register-cancel-shortcut", [&app](utils::CancelToken const&) { register_cancel_shortcut(app); });
}

settings::BindingMap get_bindings(ShortcutApp& app) { return app.read_settings().bindings; }

void suspend_all_shortcuts(ShortcutApp& app)
{
    auto const implementation = app.read_settings().keyboard_implementation;
    for (auto const& [id, binding] : get_bindings(app)) {
        // Unregistering cancel here would leave its registered flag stale.
        if (id == "cancel")
            continue;
        if (auto result = unregister_from(app, implementation, binding, true); !result)
            log::debug(kLogTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, result.error().message());
    }
}

void resume_all_shortcuts(ShortcutApp& app)
{
    auto const settings = app.read_settings();
    for (auto const& [id, binding] : settings.bindings) {
        // Post-processing stays unregistered while its setting is off; suspension needs no such
        // test, since VeskoKeys accepts unregistering an unknown id.
        if (id == "cancel" || (id == "transcribe_with_post_process" && !settings.post_process_enabled))
            continue;
        if (auto result = register_shortcut(app, binding); !result)
            log::debug(kLogTarget, "resume_all_shortcuts: could not register '{}': {}", id, result.error().message());
    }
}

}
