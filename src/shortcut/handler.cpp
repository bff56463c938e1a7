/*
 * Routes a key press or release by its binding id. Dictation bindings become messages to the
 * coordinator, which gets both presses and releases along with the activation settings read for
 * this event. `cancel` acts on a press alone and only during a recording, and other bindings start
 * their action on press and stop it on release.
 */
#include "shortcut/handler.hpp"

#include "shortcut/keys_up.hpp"
#include "utils/logging.hpp"

namespace korvid::shortcut {

bool is_dictation_binding(std::string_view id)
{
    return id == "transcribe" || id == "transcribe_with_post_process" || id == "korvid_command";
}

std::chrono::nanoseconds hold_threshold(std::uint64_t milliseconds)
{
    // For 1500 ms this gives 1 s plus 500 * 1000000 ns, which is 1.5 s.
    return std::chrono::seconds(milliseconds / 1000) + std::chrono::nanoseconds((milliseconds % 1000) * 1000000);
}

void handle_shortcut_event(ShortcutApp& app, std::string const& binding_id, std::string const& hotkey_string, bool is_pressed,
    std::optional<std::chrono::steady_clock::time_point> at)
{
    // Taken before the settings are read, so that work does not shift the time of the key.
    auto const stamped = at.value_or(std::chrono::steady_clock::now());
    auto const settings = app.read_settings();
    if (is_dictation_binding(binding_id)) {
        // The output of this dictation waits for these keys; both implementations register
        // the binding's own key text.
        std::optional<vesko::keys::Hotkey> keys;
        if (auto found = settings.bindings.find(binding_id); found != settings.bindings.end())
            if (auto parsed = vesko::keys::parse_hotkey(found->second.current_binding))
                keys = *parsed;
        // If the text does not parse, none is noted, and the output then has no shortcut keys to
        // wait for.
        note_dictation_shortcut(keys);
        // Copies the sender out, so the lock is no longer held during the send.
        auto coordinator = app.coordinator.with_locked([](auto const& sender) { return sender; });
        if (!coordinator) {
            log::warn(kHandlerLogTarget, "TranscriptionCoordinator is not initialized");
            return;
        }
        coordinator->send(transcription_coordinator::InputMessage { binding_id, hotkey_string, is_pressed,
            settings.shortcut_activation, hold_threshold(settings.hold_threshold_ms), stamped, false });
        return;
    }
    // The actions are handed `*app.dictation`, so without it no action is looked up.
    auto const* action = app.action_for && app.dictation ? app.action_for(binding_id) : nullptr;
    if (!action) {
        log::warn(kHandlerLogTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
            binding_id, hotkey_string, is_pressed);
        return;
    }
    if (binding_id == "cancel") {
        if (is_pressed && app.is_recording && app.is_recording())
            action->start(*app.dictation, binding_id, hotkey_string);
        return;
    }
    if (is_pressed)
        action->start(*app.dictation, binding_id, hotkey_string);
    else
        action->stop(*app.dictation, binding_id, hotkey_string);
}

}
