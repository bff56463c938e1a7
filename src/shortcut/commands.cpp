/*
 * Starts the stored shortcut implementation, changes single bindings and switches between
 * implementations while the program runs. The settings decide which backend gets a key, so the
 * order of settings writes and registrations matters throughout. A changed key is stored only once
 * it is registered, while a switch stores the new implementation before it registers the bindings
 * with it. The `cancel` binding is treated apart, because it is registered only for part of the
 * time and shares a locked flag with the code that registers it.
 */
#include "shortcut/commands.hpp"

#include "settings/enum_names.hpp"
#include "settings/settings_changed.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "shortcut/platform_shortcuts.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/vesko_keys.hpp"
#include "utils/logging.hpp"

namespace korvid::shortcut {

using settings::KeyboardImplementation;

namespace {

std::string display_name(KeyboardImplementation implementation) { return settings::debug_name(implementation); }

// Used on the failure paths of `change_binding`, after the old key has been given up. A failure
// here is only logged, because the caller already has the error that matters to report.
void restore_previous_binding(ShortcutApp& app, settings::ShortcutBinding const& previous)
{
    if (auto result = register_shortcut(app, previous); !result)
        log::error(kLogTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id, previous.current_binding,
            result.error().message());
}

void fall_back_to_shell(ShortcutApp& app)
{
    // Saving the choice first means the next run goes straight to the shell instead of trying the
    // listener that failed.
    settings::update_settings(*app.settings, [](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Shell; });
    platform_shortcuts::init_shortcuts(app);
}

}

Json to_json(BindingResponse const& response)
{
    Json json = Json::object();
    json["success"] = response.success;
    // An absent value becomes null, so the reply has the same three keys on success and on
    // failure.
    json["binding"] = response.binding ? settings::to_json(*response.binding) : Json(nullptr);
    json["error"] = response.error ? Json(*response.error) : Json(nullptr);
    return json;
}

Json to_json(ImplementationChangeResult const& result)
{
    Json json = Json::object();
    json["success"] = result.success;
    json["reset_bindings"] = result.reset_bindings;
    return json;
}

Result<void> validate_for_implementation(ShortcutApp& app, std::string_view text, KeyboardImplementation implementation)
{
    switch (implementation) {
    case KeyboardImplementation::Shell: return platform_shortcuts::validate_shortcut(app, text);
    case KeyboardImplementation::VeskoKeys: return vesko_keys::validate_shortcut(text);
    // With no implementation nothing will register the key, so any text passes.
    case KeyboardImplementation::None: return {};
    }
    return {};
}

void initialize_shortcuts(ShortcutApp& app)
{
    // A repeated call must not register the same keys twice.
    if (app.shortcuts_initialized) {
        log::debug(kCommandsLogTarget, "Shortcuts already initialized");
        return;
    }
    auto const stored = app.read_settings();
    log::debug(settings::kLogTarget, "Loaded settings: {}", settings::debug_text(stored));
    switch (stored.keyboard_implementation) {
    case KeyboardImplementation::Shell: platform_shortcuts::init_shortcuts(app); break;
    case KeyboardImplementation::VeskoKeys:
        if (auto started = vesko_keys::init_shortcuts(app); !started) {
            log::error(kLogTarget, "Failed to initialize vesko-keys shortcuts: {}", started.error().message());
            log::warn(kLogTarget, "Falling back to the shell's global shortcuts and saving that choice to the settings");
            fall_back_to_shell(app);
        }
        break;
    case KeyboardImplementation::None:
        log::info(kLogTarget, "Built-in keyboard shortcuts disabled; use CLI flags or signals");
        break;
    }
    // Set on all paths, including the fallback and `None`, so a later call does nothing even if no
    // shortcut was registered.
    app.shortcuts_initialized = true;
    log::info(kCommandsLogTarget, "Shortcuts initialized successfully");
}

// Failure has two forms: blank or invalid key text comes back as an `Error`, while an unknown id
// or a refused registration comes back as a response with `success` false and a message. For
// ordinary bindings the order is unregister, validate, register, save, so a failure leaves the
// stored key as it was.
Result<BindingResponse> change_binding(ShortcutApp& app, std::string const& id, std::string const& binding)
{
    if (audio_toolkit::text::trim_white_space(binding).empty())
        return Error("Binding cannot be empty");
    auto stored = app.read_settings();
    settings::ShortcutBinding previous;
    if (auto found = stored.bindings.find(id); found != stored.bindings.end()) {
        previous = found->second;
    } else {
        // An id missing from the stored bindings is still accepted if the defaults know it; the
        // full default entry then serves as the starting point.
        auto defaults = settings::get_default_settings().bindings;
        auto fallback = defaults.find(id);
        if (fallback == defaults.end()) {
            auto message = fmt::format("Binding with id '{}' not found in defaults", id);
            log::warn(kLogTarget, "change_binding error: {}", message);
            return BindingResponse { false, std::nullopt, message };
        }
        log::warn(kLogTarget, "Binding '{}' not found in settings, creating from defaults", id);
        previous = fallback->second;
    }
    if (id == "cancel" && stored.bindings.contains("cancel")) {
        auto const old = stored.bindings["cancel"];
        auto updated = old;
        updated.current_binding = binding;
        stored.bindings[id] = updated;
        {
            // A dictation recording now holds the old key: the new one takes its place at once,
            // so the stop gives up the key that is registered.
            auto& registered = cancel_shortcut_registered();
            // Held across both the settings write and the exchange of keys, so that code taking
            // the same lock never finds the new key stored while the exchange is still under way.
            std::lock_guard lock(registered.mutex);
            settings::write_settings(*app.settings, stored);
            if (registered.registered) {
                // Takes `old`, because the registration still carries the previous key text. If
                // this fails, the new key is tried all the same.
                if (auto removed = unregister_shortcut(app, old); !removed)
                    log::error(kLogTarget, "Failed to unregister cancel shortcut: {}", removed.error().message());
                auto added = register_shortcut(app, updated);
                if (!added)
                    log::error(kLogTarget, "Failed to register cancel shortcut: {}", added.error().message());
                // The flag follows the outcome for the new key, so a refused key is not recorded
                // as registered.
                registered.registered = static_cast<bool>(added);
            }
        }
        // A desktop that binds whole sets binds the new key now, not in the middle of the next
        // dictation.
        if (stored.keyboard_implementation == KeyboardImplementation::Shell) {
            platform_shortcuts::begin_binding_set(app);
            platform_shortcuts::end_binding_set(app, {});
        }
        return BindingResponse { true, updated, std::nullopt };
    }
    // Not fatal: an entry just taken from the defaults, for example, may never have been
    // registered.
    if (auto removed = unregister_shortcut(app, previous); !removed)
        log::error(kLogTarget, "change_binding error: {}",
            fmt::format("Failed to unregister shortcut: {}", removed.error().message()));
    // The old key is already gone at this point, so leaving here without restoring it would leave
    // the user with no key for this action.
    if (auto valid = validate_for_implementation(app, binding, stored.keyboard_implementation); !valid) {
        log::warn(kLogTarget, "change_binding validation error: {}", valid.error().message());
        restore_previous_binding(app, previous);
        return valid.error();
    }
    // Copied from the previous entry so that only the key text differs.
    auto updated = previous;
    updated.current_binding = binding;
    if (auto registered = register_new_binding(app, updated); !registered) {
        auto message = fmt::format("Failed to register shortcut: {}", registered.error().message());
        log::error(kLogTarget, "change_binding error: {}", message);
        restore_previous_binding(app, previous);
        return BindingResponse { false, std::nullopt, message };
    }
    // Written as a change of this one binding, so that a concurrent change of another key
    // survives.
    settings::update_settings(*app.settings, [&](settings::AppSettings& s) { s.bindings[id] = updated; });
    return BindingResponse { true, updated, std::nullopt };
}

// The bindings leave the old implementation first, then the new choice is stored, then the
// bindings are registered with the new one. Single keys that fail to unregister or register are
// logged and do not fail the switch; only a listener that cannot start does.
Result<ImplementationChangeResult> change_keyboard_implementation_setting(ShortcutApp& app, std::string const& implementation)
{
    // An unknown name keeps this value, so it is handled as a request for the shell and not as an
    // error.
    KeyboardImplementation requested = KeyboardImplementation::Shell;
    if (implementation == "none") {
        requested = KeyboardImplementation::None;
    } else if (implementation == "vesko_keys") {
        requested = KeyboardImplementation::VeskoKeys;
    } else if (implementation != settings::stored_name(KeyboardImplementation::Shell)) {
        log::warn(kLogTarget, "Unknown keyboard implementation '{}'; using the shell's global shortcuts instead",
            implementation);
    }
    auto const current = app.read_settings().keyboard_implementation;
    if (requested == current)
        return ImplementationChangeResult {};
    log::info(kLogTarget, "Switching keyboard implementation from {} to {}", display_name(current), display_name(requested));

    for (auto const& [id, binding] : app.read_settings().bindings) {
        // `cancel` is registered only while a dictation needs it, so it takes no part in the
        // switch, here or in the loop below.
        if (id == "cancel")
            continue;
        // Names `current` outright, since these keys belong to the implementation being left,
        // whatever the settings say afterwards.
        if (auto removed = unregister_from(app, current, binding); !removed)
            log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, removed.error().message());
    }
    settings::update_settings(*app.settings, [&](settings::AppSettings& s) { s.keyboard_implementation = requested; });

    // Without a state the listener has not been started yet, and this branch returns before the
    // registration loop. Where a state exists from an earlier switch, the loop below registers the
    // bindings with it.
    if (requested == KeyboardImplementation::VeskoKeys && !vesko_keys::state(app)) {
        auto started = vesko_keys::init_shortcuts(app);
        if (started)
            return ImplementationChangeResult {};
        log::error(kLogTarget, "Failed to initialize VeskoKeys: {}", started.error().message());
        fall_back_to_shell(app);
        // The caller gets an error although the settings have changed: they now name the shell,
        // not the implementation that was active before.
        return Error::format("Failed to initialize VeskoKeys: {}. The shell's global shortcuts have been restored.",
            started.error().message());
    }

    auto const defaults = settings::get_default_settings().bindings;
    auto stored = app.read_settings();
    ImplementationChangeResult result;
    // The desktop is asked once for the whole set.
    if (requested == KeyboardImplementation::Shell)
        platform_shortcuts::begin_binding_set(app);
    std::vector<std::string> registered_ids;
    // Walks the defaults, not the stored bindings, so an id missing from the settings still gets
    // its default key, and a stored id unknown to the defaults is not registered.
    for (auto const& [id, default_binding] : defaults) {
        if (id == "cancel" || (id == "transcribe_with_post_process" && !stored.post_process_enabled))
            continue;
        auto found = stored.bindings.find(id);
        auto binding = found != stored.bindings.end() ? found->second : default_binding;
        // A key text accepted by one implementation may be refused by another. If the stored text
        // for `transcribe` is refused, its default text is registered instead, the other fields of
        // the entry stay, and `transcribe` is listed in `reset_bindings` for the caller.
        if (auto valid = validate_for_implementation(app, binding.current_binding, requested); !valid) {
            log::info(kLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                binding.current_binding, display_name(requested), valid.error().message());
            binding.current_binding = default_binding.current_binding;
            stored.bindings[id] = binding;
            result.reset_bindings.push_back(id);
        }
        if (auto registered = register_with(app, requested, binding); !registered)
            log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", id, display_name(requested),
                registered.error().message());
        else
            registered_ids.push_back(id);
    }
    // Only ids whose registration succeeded are handed over; a failed one is left out of the set.
    if (requested == KeyboardImplementation::Shell)
        platform_shortcuts::end_binding_set(app, registered_ids);
    // Copies just the reset entries into the current settings, so the other bindings are not
    // overwritten with the earlier read.
    if (!result.reset_bindings.empty())
        settings::update_settings(*app.settings, [&](settings::AppSettings& s) {
            for (auto const& id : result.reset_bindings)
                s.bindings[id] = stored.bindings[id];
        });
    // Sent after the last write, so the settings it carries include the reset bindings.
    if (app.events)
        settings::emit_settings_changed(*app.events, "keyboard_implementation", app.read_settings());
    log::info(kLogTarget, "Keyboard implementation switched to {}", display_name(requested));
    return result;
}

}
