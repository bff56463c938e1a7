/*
 * Carries out the settings commands. A typical change turns a free text into an enum value with
 * choose, stores and saves it through change_settings, and only then calls an app hook, sends an
 * event or sets a module's state, so a failed save returns before those steps. Commands that use
 * the stored settings afterwards call change_settings directly, others go through store. The hooks
 * and shortcuts pointers in the context may be null: missing hooks are skipped, while the binding
 * commands return an error.
 */
#include "shortcut/settings_commands/settings_commands.hpp"

#include "events/send.hpp"
#include "managers/audio/level_meter.hpp"
#include "settings/settings_changed.hpp"
#include "platform/system/system.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace korvid::shortcut::settings_commands {

using settings::AppSettings;

namespace {

template<typename E>
struct TextChoice {
    std::string_view text;
    E value;
};

// A free-text enumeration: an exact match stores its value, anything else the fallback with a
// warning that shows the received text.
template<typename E, std::size_t N>
E choose(std::string_view text, TextChoice<E> const (&choices)[N], E fallback, char const* warning)
{
    // The comparison is exact, with no trimming or change of case: "dark" is found in the theme
    // table, while "Dark" gets the fallback and a warning.
    for (auto const& choice : choices) {
        if (choice.text == text)
            return choice.value;
    }
    // fmt::runtime is needed because the format is a parameter and not a constant. It may refer
    // only to the one argument, the received text.
    log::warn(kLogTarget, fmt::runtime(warning), text);
    return fallback;
}

// For callers that need just success or failure: it drops the settings that change_settings
// returns.
Result<void> store(SettingsCommandContext& context, std::function<void(AppSettings&)> const& change)
{
    TRY(change_settings(context.settings, change));
    return {};
}

void with_hooks(SettingsCommandContext& context, std::function<void(AppHooks&)> const& action)
{
    if (context.hooks)
        action(*context.hooks);
}

}

// ---- The settings-change sequence ----

Result<void> save_settings(settings::SettingsStore& store)
{
    if (auto saved = store.flush(); saved.is_error())
        return Error::format("Failed to save settings: {}", saved.error().message());
    return {};
}

// Updates the store first, then flushes it, and returns the settings as update_settings gave them,
// so callers can pass them on without a second read. An error returned from here means that the
// flush failed.
Result<AppSettings> change_settings(settings::SettingsStore& store, std::function<void(AppSettings&)> const& change)
{
    auto stored = settings::update_settings(store, change);
    TRY(save_settings(store));
    return stored;
}

// ---- Shortcut bindings and settings ----

Result<Json> change_binding(SettingsCommandContext& context, std::string const& id, std::string const& binding)
{
    if (!context.shortcuts)
        return Error(kShortcutsUnavailableText);
    return context.shortcuts->change_binding(id, binding);
}

// Takes the default from the stored binding itself, not from the built-in defaults, and applies it
// as an ordinary change. An unknown id is reported before the shortcuts pointer is tested.
Result<Json> reset_binding(SettingsCommandContext& context, std::string const& id)
{
    auto const stored = settings::get_settings(context.settings);
    auto const found = stored.bindings.find(id);
    if (found == stored.bindings.end())
        return Error::format("Binding with id '{}' not found", id);
    return change_binding(context, id, found->second.default_binding);
}

Result<void> change_sound_theme_setting(SettingsCommandContext& context, std::string_view text)
{
    using T = settings::SoundTheme;
    static constexpr TextChoice<T> choices[] = {
        { "marimba", T::Marimba }, { "pop", T::Pop }, { "perle", T::Perle }, { "samt", T::Samt },
        { "kristall", T::Kristall }, { "holz", T::Holz }, { "hauch", T::Hauch }, { "tipp", T::Tipp },
        { "custom", T::Custom },
        // Older names of renamed themes.
        { "korvid", T::Perle }, { "glas", T::Kristall }, { "sanft", T::Holz }, { "tropfen", T::Hauch },
    };
    // Several texts may lead to one value: "perle" and "korvid" both store Perle without a
    // warning, while an unlisted text stores Perle with one.
    auto const theme = choose(text, choices, T::Perle, "Invalid sound theme '{}', defaulting to perle");
    return store(context, [&](AppSettings& s) { s.sound_theme = theme; });
}

Result<void> change_theme_setting(SettingsCommandContext& context, std::string_view text)
{
    using T = settings::Theme;
    static constexpr TextChoice<T> choices[] = { { "system", T::System }, { "light", T::Light }, { "dark", T::Dark } };
    auto const theme = choose(text, choices, T::System, "Invalid theme '{}', defaulting to system");
    TRY(store(context, [&](AppSettings& s) { s.theme = theme; }));
    // The window gets the theme only after the save succeeded. The event goes out last and its
    // result is dropped, so a failed send does not fail the command.
    with_hooks(context, [&](AppHooks& hooks) { hooks.apply_window_theme(theme); });
    (void)events::send<events::ThemeChanged>(context.events, theme);
    return {};
}

Result<void> change_start_hidden_setting(SettingsCommandContext& context, bool enabled)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.start_hidden = enabled; }));
    // The event takes the settings as stored, which is why change_settings is used here and not
    // store.
    emit_settings_changed(context.events, "start_hidden", stored);
    return {};
}

Result<void> change_autostart_setting(SettingsCommandContext& context, bool enabled)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.autostart_enabled = enabled; }));
    with_hooks(context, [&](AppHooks& hooks) { hooks.apply_autostart_setting(enabled); });
    emit_settings_changed(context.events, "autostart_enabled", stored);
    return {};
}

Result<void> change_selected_language_setting(SettingsCommandContext& context, std::string const& language)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.selected_language = language; }));
    with_hooks(context, [](AppHooks& hooks) { hooks.request_tray_sync(); });
    emit_settings_changed(context.events, "selected_language", stored);
    return {};
}

Result<void> change_spoken_languages_setting(SettingsCommandContext& context, std::vector<std::string> languages)
{
    // The list is moved into the settings, so the lambda must run only once and languages must not
    // be used after this line.
    TRY(store(context, [&](AppSettings& s) { s.spoken_languages = std::move(languages); }));
    with_hooks(context, [](AppHooks& hooks) { hooks.request_tray_sync(); });
    return {};
}

Result<void> change_overlay_position_setting(SettingsCommandContext& context, std::string_view text)
{
    using P = settings::OverlayPosition;
    // "none" was a position before the overlay got a style of its own.
    static constexpr TextChoice<P> choices[] = { { "top", P::Top }, { "bottom", P::Bottom }, { "none", P::Bottom } };
    // With the table above, "none" stores Bottom without a warning; turning the overlay off is
    // left to change_overlay_style_setting.
    auto const position = choose(text, choices, P::Bottom, "Invalid overlay position '{}', defaulting to bottom");
    TRY(store(context, [&](AppSettings& s) { s.overlay_position = position; }));
    with_hooks(context, [](AppHooks& hooks) { hooks.schedule_overlay_update(); });
    return {};
}

Result<void> change_overlay_style_setting(SettingsCommandContext& context, std::string_view text)
{
    using S = settings::OverlayStyle;
    static constexpr TextChoice<S> choices[] = { { "none", S::None }, { "minimal", S::Minimal }, { "live", S::Live } };
    auto const style = choose(text, choices, S::Minimal, "Invalid overlay style '{}', defaulting to minimal");
    TRY(store(context, [&](AppSettings& s) { s.overlay_style = style; }));
    // Only None turns the overlay off for the audio side; "minimal", "live" and the fallback for
    // an unknown text all turn it on. This call does not go through with_hooks, so it also runs
    // when there are no hooks.
    managers::audio::set_overlay_enabled(style != S::None);
    with_hooks(context, [](AppHooks& hooks) { hooks.schedule_overlay_update(); });
    return {};
}

Result<void> change_debug_mode_setting(SettingsCommandContext& context, bool enabled)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.debug_mode = enabled; }));
    log::set_debug_mode(enabled);
    emit_settings_changed(context.events, "debug_mode", stored);
    return {};
}

Result<void> change_language_detection_setting(SettingsCommandContext& context, settings::LanguageDetectionMode mode)
{
    TRY(store(context, [&](AppSettings& s) { s.language_detection = mode; }));
    with_hooks(context, [](AppHooks& hooks) { hooks.request_tray_sync(); });
    return {};
}

Result<void> change_language_detection_window_setting(SettingsCommandContext& context, std::uint32_t secs)
{
    // Values out of range are pulled to the nearest limit without an error or a warning: 1 becomes
    // 2, 10 stays 10 and 45 becomes 30.
    auto const clamped = std::clamp<std::uint32_t>(secs, 2, 30);
    return store(context, [&](AppSettings& s) { s.language_detection_window_secs = clamped; });
}

Result<void> change_paste_method_setting(SettingsCommandContext& context, std::string_view text)
{
    using M = settings::PasteMethod;
    // The table has to name every method that can be chosen: a text without a row here ends as
    // CtrlV.
    static constexpr TextChoice<M> choices[] = {
        { "ctrl_v", M::CtrlV }, { "direct", M::Direct }, { "none", M::None }, { "shift_insert", M::ShiftInsert },
        { "ctrl_shift_v", M::CtrlShiftV }, { "external_script", M::ExternalScript },
    };
    auto const method = choose(text, choices, M::CtrlV, "Invalid paste method '{}', defaulting to ctrl_v");
    return store(context, [&](AppSettings& s) { s.paste_method = method; });
}

std::vector<std::string> get_available_typing_tools() { return { "auto" }; }

Result<void> change_typing_tool_setting(SettingsCommandContext& context, std::string_view text)
{
    using T = settings::TypingTool;
    static constexpr TextChoice<T> choices[] = {
        { "auto", T::Auto }, { "wtype", T::Wtype }, { "kwtype", T::Kwtype },
        { "dotool", T::Dotool }, { "ydotool", T::Ydotool }, { "xdotool", T::Xdotool },
    };
    auto const tool = choose(text, choices, T::Auto, "Invalid typing tool '{}', defaulting to auto");
    return store(context, [&](AppSettings& s) { s.typing_tool = tool; });
}

Result<void> check_external_script(std::string const& path)
{
    // A relative path would depend on the working directory of the process. This test looks at the
    // text alone, so it comes before the check of the program itself.
    if (!std::filesystem::path(path).is_absolute())
        return Error("The external script path must be an absolute path");
    if (auto trusted = platform::system::check_trusted_program(path); !trusted)
        return Error::format("The external script cannot be used: {}", trusted.error().message());
    return {};
}

Result<void> change_external_script_path_setting(SettingsCommandContext& context, std::optional<std::string> path)
{
    // Null clears the script and an empty text names none; anything else is run as a program.
    if (path && !path->empty())
        TRY(check_external_script(*path));
    // Reached with a path that passed the check, with an empty text or with null; the last two are
    // stored as they came.
    return store(context, [&](AppSettings& s) { s.external_script_path = std::move(path); });
}

Result<void> change_clipboard_handling_setting(SettingsCommandContext& context, std::string_view text)
{
    using H = settings::ClipboardHandling;
    static constexpr TextChoice<H> choices[] = { { "dont_modify", H::DontModify }, { "copy_to_clipboard", H::CopyToClipboard } };
    // An unknown text does not keep the earlier choice: after "copy_to_clipboard", a text such as
    // "copy" stores DontModify.
    auto const handling = choose(text, choices, H::DontModify, "Invalid clipboard handling '{}', defaulting to dont_modify");
    return store(context, [&](AppSettings& s) { s.clipboard_handling = handling; });
}

Result<void> change_auto_submit_key_setting(SettingsCommandContext& context, std::string_view text)
{
    using K = settings::AutoSubmitKey;
    static constexpr TextChoice<K> choices[] = { { "enter", K::Enter }, { "ctrl_enter", K::CtrlEnter }, { "cmd_enter", K::CmdEnter } };
    auto const key = choose(text, choices, K::Enter, "Invalid auto submit key '{}', defaulting to enter");
    return store(context, [&](AppSettings& s) { s.auto_submit_key = key; });
}

Result<void> change_post_process_enabled_setting(SettingsCommandContext& context, bool enabled)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.post_process_enabled = enabled; }));
    // The binding is looked up in the settings just stored. If it is missing, or there is no
    // shortcuts object, only the switch is saved and the command still succeeds.
    auto const binding = stored.bindings.find("transcribe_with_post_process");
    if (binding == stored.bindings.end() || !context.shortcuts)
        return {};
    // The switch stays as set whatever the registration says.
    auto const copy = binding->second;
    // Keeps the running registrations in line with init_shortcuts, which skips this binding while
    // the switch is off.
    if (enabled)
        (void)context.shortcuts->register_shortcut(copy);
    else
        (void)context.shortcuts->unregister_shortcut(copy);
    return {};
}

// ---- Remaining switches ----

Result<void> suspend_all_bindings(SettingsCommandContext& context)
{
    // Unlike in change_post_process_enabled_setting, a missing shortcuts object is an error here,
    // since suspending is all that the command does.
    if (!context.shortcuts)
        return Error(kShortcutsUnavailableText);
    context.shortcuts->suspend_all_shortcuts();
    return {};
}

Result<void> resume_all_bindings(SettingsCommandContext& context)
{
    if (!context.shortcuts)
        return Error(kShortcutsUnavailableText);
    context.shortcuts->resume_all_shortcuts();
    return {};
}

Result<void> change_app_language_setting(SettingsCommandContext& context, std::string const& language)
{
    TRY(store(context, [&](AppSettings& s) { s.app_language = language; }));
    with_hooks(context, [](AppHooks& hooks) { hooks.request_tray_sync(); });
    return {};
}

// Takes no context and ignores its argument: on and off both get the same error, and no setting is
// touched.
Result<void> change_update_checks_setting(bool) { return Error(kUpdateChecksLockedText); }

Result<void> change_show_whats_new_on_update_setting(SettingsCommandContext& context, bool enabled)
{
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.show_whats_new_on_update = enabled; }));
    emit_settings_changed(context.events, "show_whats_new_on_update", stored);
    return {};
}

Result<void> change_whats_new_last_seen_version_setting(SettingsCommandContext& context, std::string_view version)
{
    // Trimmed before it is stored, so " 1.2 " and "1.2" end up as the same text. The string also
    // owns its characters, unlike the view it is made from.
    std::string const trimmed(utils::trim_unicode_white_space(version));
    auto stored = TRY(change_settings(context.settings, [&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; }));
    emit_settings_changed(context.events, "whats_new_last_seen_version", stored);
    return {};
}

std::string get_keyboard_implementation(SettingsCommandContext& context)
{
    return std::string(settings::stored_name(settings::get_settings(context.settings).keyboard_implementation));
}

Result<void> change_show_tray_icon_setting(SettingsCommandContext& context, bool enabled)
{
    TRY(store(context, [&](AppSettings& s) { s.show_tray_icon = enabled; }));
    // The line above returns on a failed save, so the icon does not change for a setting that was
    // not saved.
    with_hooks(context, [&](AppHooks& hooks) { hooks.set_tray_visibility(enabled); });
    return {};
}

}
