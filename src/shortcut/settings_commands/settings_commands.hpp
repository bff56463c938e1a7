#pragma once

// The settings-change commands: each decoded value goes through the one serialised
// read-change-write of the store, is saved at once (a failed save is the command's error), and
// then has its side effect on the window, the tray, the overlay or the shortcuts.

#include "events/event_emitter.hpp"
#include "settings/settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::transcription {
class TranscriptionManager;
}
namespace korvid::managers::audio {
class AudioRecordingManager;
}

namespace korvid::shortcut::settings_commands {

inline constexpr char kLogTarget[] = "korvid_app_lib::shortcut";
inline constexpr char kUpdateChecksLockedText[]
    = "Update checks are disabled by system configuration (VESKO_DISABLE_UPDATER)";

// What the window, tray and overlay do when a setting changes; their owners implement it.
// Every operation is a side effect that cannot fail the command.
class AppHooks {
public:
    virtual ~AppHooks() = default;
    virtual void apply_window_theme(settings::Theme) = 0;
    virtual void apply_autostart_setting(bool enabled) = 0;
    virtual void request_tray_sync() = 0;
    virtual void schedule_overlay_update() = 0;
    virtual void set_tray_visibility(bool visible) = 0;
    // The main window's `KorvidWindowInfo` object.
    virtual Json window_info() = 0;
    virtual Result<void> set_translucency(settings::Translucency) = 0;
    virtual Result<void> open_transparency_settings() = 0;
};

// What the settings commands need of the global shortcuts.
class ShortcutOperations {
public:
    virtual ~ShortcutOperations() = default;
    virtual Result<void> register_shortcut(settings::ShortcutBinding const&) = 0;
    virtual Result<void> unregister_shortcut(settings::ShortcutBinding const&) = 0;
    virtual void suspend_all_shortcuts() = 0;
    virtual void resume_all_shortcuts() = 0;
    // The `BindingResponse` object, or the operation's failure text.
    virtual Result<Json> change_binding(std::string const& id, std::string const& binding) = 0;
    virtual void initialize_shortcuts() = 0;
    // The `ImplementationChangeResult` object, or the operation's failure text.
    virtual Result<Json> change_keyboard_implementation(std::string const& implementation) = 0;
    virtual Result<void> start_key_recording(std::string const& binding_id) = 0;
    virtual Result<void> stop_key_recording() = 0;
};

// The text of a command whose subsystem is not part of this build.
inline constexpr char kShortcutsUnavailableText[] = "Global shortcuts are not available in this build";

struct SettingsCommandContext {
    settings::SettingsStore& settings;
    events::EventEmitter& events;
    std::shared_ptr<AppHooks> hooks;               // absent: no window, tray or overlay to update
    std::shared_ptr<ShortcutOperations> shortcuts; // absent: no shortcut implementation
    managers::transcription::TranscriptionManager* transcription { nullptr };
};

// ---- The settings-change sequence ----

// Writes the pending store change now; its failure text is the command's rejection.
Result<void> save_settings(settings::SettingsStore&);
// Reads, changes and stores under the store's lock, then saves. Returns the record as stored.
Result<settings::AppSettings> change_settings(settings::SettingsStore&, std::function<void(settings::AppSettings&)> const&);

// ---- Shortcut bindings and settings ----

Result<Json> change_binding(SettingsCommandContext&, std::string const& id, std::string const& binding);
Result<Json> reset_binding(SettingsCommandContext&, std::string const& id);
Result<void> change_sound_theme_setting(SettingsCommandContext&, std::string_view theme);
Result<void> change_theme_setting(SettingsCommandContext&, std::string_view theme);
Result<void> change_start_hidden_setting(SettingsCommandContext&, bool);
Result<void> change_autostart_setting(SettingsCommandContext&, bool);
Result<void> change_selected_language_setting(SettingsCommandContext&, std::string const& language);
Result<void> change_spoken_languages_setting(SettingsCommandContext&, std::vector<std::string> languages);
Result<void> change_overlay_position_setting(SettingsCommandContext&, std::string_view position);
Result<void> change_overlay_style_setting(SettingsCommandContext&, std::string_view style);
Result<void> change_debug_mode_setting(SettingsCommandContext&, bool);
Result<void> change_language_detection_setting(SettingsCommandContext&, settings::LanguageDetectionMode);
Result<void> change_language_detection_window_setting(SettingsCommandContext&, std::uint32_t secs);
Result<void> change_paste_method_setting(SettingsCommandContext&, std::string_view method);
std::vector<std::string> get_available_typing_tools();
Result<void> change_typing_tool_setting(SettingsCommandContext&, std::string_view tool);
Result<void> change_external_script_path_setting(SettingsCommandContext&, std::optional<std::string> path);
Result<void> change_clipboard_handling_setting(SettingsCommandContext&, std::string_view handling);
Result<void> change_auto_submit_key_setting(SettingsCommandContext&, std::string_view key);
Result<void> change_post_process_enabled_setting(SettingsCommandContext&, bool);

// The external paste script must be a regular file of the user's that only the user can change:
// the path is run as a program with the dictated text.
Result<void> check_external_script(std::string const& path);

// ---- Engine, tray and remaining settings ----

Result<void> suspend_all_bindings(SettingsCommandContext&);
Result<void> resume_all_bindings(SettingsCommandContext&);
Result<void> change_app_language_setting(SettingsCommandContext&, std::string const& language);
Result<void> change_update_checks_setting(bool);
Result<void> change_show_whats_new_on_update_setting(SettingsCommandContext&, bool);
Result<void> change_whats_new_last_seen_version_setting(SettingsCommandContext&, std::string_view version);
std::string get_keyboard_implementation(SettingsCommandContext&);
Result<void> change_show_tray_icon_setting(SettingsCommandContext&, bool);
Result<void> change_transcribe_accelerator_setting(SettingsCommandContext&, settings::TranscribeAcceleratorSetting);
Result<void> change_transcribe_gpu_device(SettingsCommandContext&, std::optional<std::string> device);
Json get_available_accelerators(SettingsCommandContext&);

// ---- Post-processing providers and prompts ----

Result<void> change_post_process_base_url_setting(SettingsCommandContext&, std::string const& provider_id, std::string const& base_url);
Result<void> change_post_process_api_format_setting(SettingsCommandContext&, std::string const& provider_id,
    settings::PostProcessApiFormat);
Result<void> change_post_process_api_key_setting(SettingsCommandContext&, std::string const& provider_id, std::string const& key);
Result<void> change_post_process_model_setting(SettingsCommandContext&, std::string const& provider_id, std::string const& model);
Result<void> set_post_process_provider(SettingsCommandContext&, std::string const& provider_id);
Result<settings::LLMPrompt> add_post_process_prompt(SettingsCommandContext&, std::string const& name, std::string const& prompt,
    std::uint64_t now_unix_ms);
Result<void> update_post_process_prompt(SettingsCommandContext&, std::string const& id, std::string const& name,
    std::string const& prompt);
Result<void> delete_post_process_prompt(SettingsCommandContext&, std::string const& id);
Result<void> set_post_process_selected_prompt(SettingsCommandContext&, std::string const& id);

// ---- Vocabulary and dictation profile ----

Result<void> update_custom_words(SettingsCommandContext&, std::vector<std::string> words);
// `rebuild_detector` runs the detector rebuild after a changed sensitivity; the caller decides
// where (the blocking pool) and does not wait for it.
Result<void> update_korvid_settings(SettingsCommandContext&, settings::KorvidSettings,
    std::function<void(settings::VadBackend)> const& rebuild_detector);
// Caps and drops what the profile screen may send out of range.
void sanitize_korvid_settings(settings::KorvidSettings&);

}
