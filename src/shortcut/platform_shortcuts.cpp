/*
 * Checks shortcut texts and registers them with the shell's shortcut service, which calls back on
 * presses and releases. A text passes validate_shortcut first, then is parsed, tested for a
 * duplicate and registered with a callback that leads through on_shortcut_event to
 * handle_shortcut_event. At start-up init_shortcuts puts its registrations between
 * begin_binding_set and end_binding_set, and the calls must keep that order. The service pointer
 * in ShortcutApp is shared by all of this and may be null: registering then fails with an error,
 * while the set calls do nothing.
 */
#include "shortcut/platform_shortcuts.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "shortcut/handler.hpp"
#include "utils/logging.hpp"

#include <array>

namespace korvid::shortcut {

namespace {

constexpr std::array<std::string_view, 11> kModifierWords { "alt", "cmd", "win", "ctrl", "meta", "shift", "super",
    "option", "control", "command", "windows" };

bool is_modifier_word(std::string_view word)
{
    for (auto candidate : kModifierWords)
        if (candidate == word)
            return true;
    return false;
}

// Splits at every plus sign and keeps empty parts: "Ctrl + Space" gives "ctrl" and "space", and
// "ctrl+" gives "ctrl" and an empty part. The result holds at least one part, even for an empty
// text.
std::vector<std::string> lower_trimmed_parts(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto const plus = text.find('+', start);
        // The length is counted from start, hence the subtraction. For the last part find gave
        // npos, which has to be passed on unchanged to take the rest.
        auto const part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        parts.push_back(audio_toolkit::text::to_lower(audio_toolkit::text::trim_white_space(part)));
        if (plus == std::string_view::npos)
            return parts;
        start = plus + 1;
    }
}

Result<shell::GlobalShortcutService*> service(ShortcutApp& app)
{
    if (!app.shell_shortcuts)
        return Error(kShellServiceMissing);
    return app.shell_shortcuts;
}

}

// A valid text has a part that is no modifier, and the service can parse the whole of it.
// "ctrl+shift" fails after the loop because both parts are modifiers; "ctrl+space" goes to the
// parser once the loop meets "space".
Result<void> platform_shortcuts::validate_shortcut(ShortcutApp& app, std::string_view text)
{
    if (audio_toolkit::text::trim_white_space(text).empty())
        return Error("Shortcut cannot be empty");
    auto const parts = lower_trimmed_parts(text);
    // This pass covers all parts before the parser is asked, so "a+fn" gets the message about fn
    // and not a parse error.
    for (auto const& part : parts)
        if (part == "fn" || part == "function")
            return Error("The 'fn' key is not supported by the shell's global shortcuts");
    for (auto const& part : parts) {
        if (is_modifier_word(part))
            continue;
        auto* shortcuts = TRY(service(app));
        auto parsed = shortcuts->parse(text);
        if (!parsed)
            return Error::format("Failed to parse shortcut '{}': {}", text, parsed.error().message());
        return {};
    }
    return Error("Shortcuts for the shell's global shortcuts must include a main key (letter, number, F-key, etc.) in "
                 "addition to modifiers");
}

Result<void> register_platform_shortcut(ShortcutApp& app, settings::ShortcutBinding binding)
{
    auto const& text = binding.current_binding;
    if (auto valid = platform_shortcuts::validate_shortcut(app, text); !valid) {
        log::warn(kPlatformLogTarget, "register_platform_shortcut validation error for binding '{}': {}", text,
            valid.error().message());
        return valid;
    }
    auto* shortcuts = TRY(service(app));
    auto parsed = shortcuts->parse(text);
    if (!parsed) {
        auto message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error().message());
        log::error(kPlatformLogTarget, "register_platform_shortcut parse error: {}", message);
        return Error(message);
    }
    // Asked before registering, so that a key already taken gets its own message and a warning,
    // not the general registration error.
    if (shortcuts->is_registered(*parsed)) {
        auto message = fmt::format("Shortcut '{}' is already in use", text);
        log::warn(kPlatformLogTarget, "register_platform_shortcut duplicate error: {}", message);
        return Error(message);
    }
    auto own = *parsed;
    // The callback outlives this call. It holds its own copies of the id and the shortcut but only
    // a reference to app, which must stay alive as long as the registration.
    auto registered = shortcuts->register_shortcut(*parsed,
        [&app, id = binding.id, own](shell::Shortcut const& event_shortcut, shell::ShortcutState state) {
            platform_shortcuts::on_shortcut_event(app, id, own, event_shortcut, state);
        });
    if (!registered) {
        auto message = fmt::format("Couldn't register shortcut '{}': {}", text, registered.error().message());
        log::error(kPlatformLogTarget, "register_platform_shortcut registration error: {}", message);
        return Error(message);
    }
    return {};
}

Result<void> unregister_platform_shortcut(ShortcutApp& app, settings::ShortcutBinding binding)
{
    auto const& text = binding.current_binding;
    // No validation here: a text that parses is enough to name the registration to remove.
    auto* shortcuts = TRY(service(app));
    auto parsed = shortcuts->parse(text);
    if (!parsed) {
        auto message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error().message());
        log::error(kPlatformLogTarget, "unregister_platform_shortcut parse error: {}", message);
        return Error(message);
    }
    if (auto removed = shortcuts->unregister(*parsed); !removed) {
        auto message = fmt::format("Failed to unregister shortcut '{}': {}", text, removed.error().message());
        log::error(kPlatformLogTarget, "unregister_platform_shortcut error: {}", message);
        return Error(message);
    }
    return {};
}

void platform_shortcuts::on_shortcut_event(ShortcutApp& app, std::string const& binding_id, shell::Shortcut const& own,
    shell::Shortcut const& event_shortcut, shell::ShortcutState state)
{
    // An event for another shortcut is dropped. So is one that arrives while the service pointer
    // is null, since the text below comes from the service.
    if (!(event_shortcut == own) || !app.shell_shortcuts)
        return;
    auto const text = app.shell_shortcuts->text(event_shortcut);
    bool const pressed = state == shell::ShortcutState::Pressed;
    log::debug(kPlatformLogTarget, "Global shortcut event: binding={}, shortcut={}, state={}", binding_id, text,
        pressed ? "Pressed" : "Released");
    handle_shortcut_event(app, binding_id, text, pressed);
}

void platform_shortcuts::begin_binding_set(ShortcutApp& app)
{
    if (app.shell_shortcuts)
        app.shell_shortcuts->begin_set();
}

void platform_shortcuts::end_binding_set(ShortcutApp& app, std::vector<std::string> const& registered)
{
    if (!app.shell_shortcuts)
        return;
    std::vector<shell::Shortcut> reserved;
    auto const bindings = app.read_settings().bindings;
    auto cancel = bindings.find("cancel");
    auto const defaults = settings::get_default_settings().bindings;
    // The reference points into one of the two local copies above, so both must live until the end
    // of the function. A stored cancel binding wins over the default one.
    auto const& cancel_text = cancel != bindings.end() ? cancel->second.current_binding : defaults.at("cancel").current_binding;
    // A cancel text that fails the check or the parse just leaves the reserved list empty; the set
    // is still ended.
    if (validate_shortcut(app, cancel_text))
        if (auto parsed = app.shell_shortcuts->parse(cancel_text))
            reserved.push_back(*parsed);
    if (auto bound = app.shell_shortcuts->end_set(reserved); !bound)
        for (auto const& id : registered)
            log::error(kPlatformLogTarget, "Failed to register shortcut {}: {}", id, bound.error().message());
}

void platform_shortcuts::init_shortcuts(ShortcutApp& app)
{
    auto const defaults = settings::get_default_settings().bindings;
    auto const stored = app.read_settings();
    log::debug(settings::kLogTarget, "Loaded settings: {}", settings::debug_text(stored));
    auto binding_of = [&](std::string const& id, settings::ShortcutBinding const& default_binding) {
        auto found = stored.bindings.find(id);
        return found != stored.bindings.end() ? found->second : default_binding;
    };
    // The desktop binds the start-up set in one go, the cancel key with it.
    begin_binding_set(app);
    std::vector<std::string> registered;
    // Runs over the defaults, so a stored binding whose id has no default is not registered here.
    // A failure is logged and the loop goes on with the next binding.
    for (auto const& [id, default_binding] : defaults) {
        if (id == "cancel" || (id == "transcribe_with_post_process" && !stored.post_process_enabled))
            continue;
        if (auto result = register_platform_shortcut(app, binding_of(id, default_binding)); !result)
            log::error(kPlatformLogTarget, "Failed to register shortcut {} during init: {}", id, result.error().message());
        else
            registered.push_back(id);
    }
    end_binding_set(app, registered);
}

}
