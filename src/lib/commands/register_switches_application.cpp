// Rows 59 to 99: shortcut control, further settings and input diagnostics, then the
// application's own commands.

#include "lib/commands/registry.hpp"

#include "managers/audio/audio_recording_manager.hpp"
#include "secure_input/secure_input.hpp"
#include "utils/logging.hpp"

namespace korvid::commands {

using settings::AppSettings;
using sc::ShortcutOperations;

// Mixes three routes to a setting: `field` for plain members, `sc::` functions on the settings
// context, and `ShortcutOperations` for what concerns the keyboard backend. The commands on the
// last route answer a "not available" error when no shortcut service was supplied; the others do
// not depend on it.
void register_engine_and_switches(Registry& r)
{
    auto const st = r.context();
    auto* const cx = &st->settings_context;
    // Suspending and resuming are separate calls with no scope to pair them, so whoever suspends
    // the bindings must also send the resume.
    r.bind("suspend_all_bindings", [cx] { return sc::suspend_all_bindings(*cx); });
    r.bind("resume_all_bindings", [cx] { return sc::resume_all_bindings(*cx); });
    field(r, "change_mute_while_recording_setting", &AppSettings::mute_while_recording);
    field(r, "change_append_trailing_space_setting", &AppSettings::append_trailing_space);
    field(r, "change_lazy_stream_close_setting", &AppSettings::lazy_stream_close);
    field(r, "change_vad_enabled_setting", &AppSettings::vad_enabled);
    field(r, "change_long_form_chunking_setting", &AppSettings::long_form_chunking);
    r.blocking("change_vad_backend_setting", [st](settings::VadBackend backend, Managed<audio::AudioCommandContext> audio) -> Result<void> {
        // The change comes first and `TRY` leaves on failure, so a backend that could not be
        // applied does not lead to a save. This is the reverse of the `saved` helper in
        // `register_audio`, which writes the settings even after an error.
        TRY(audio::change_vad_backend_setting(*audio, backend));
        return sc::save_settings(st->settings);
    }, kAudioTaskFailure);
    field(r, "change_filler_word_removal_enabled_setting", &AppSettings::filler_word_removal_enabled);
    field(r, "change_chinese_script_setting", &AppSettings::chinese_script);
    r.bind("change_app_language_setting", [cx](std::string language) { return sc::change_app_language_setting(*cx, language); });
    // Gets only the flag and no settings context, so this call is not given the store that the
    // neighbouring commands change.
    r.bind("change_update_checks_setting", [](bool enabled) { return sc::change_update_checks_setting(enabled); });
    r.bind("change_show_whats_new_on_update_setting",
        [cx](bool enabled) { return sc::change_show_whats_new_on_update_setting(*cx, enabled); });
    r.bind("change_whats_new_last_seen_version_setting",
        [cx](std::string version) { return sc::change_whats_new_last_seen_version_setting(*cx, version); });
    r.bind("change_keyboard_implementation_setting", [](std::string implementation, Managed<ShortcutOperations> shortcuts) {
        return shortcuts->change_keyboard_implementation(implementation);
    });
    r.bind("get_keyboard_implementation", [cx] { return sc::get_keyboard_implementation(*cx); });
    r.bind("change_show_tray_icon_setting", [cx](bool enabled) { return sc::change_show_tray_icon_setting(*cx, enabled); });
    r.bind("change_transcribe_accelerator_setting", [cx](settings::TranscribeAcceleratorSetting accelerator) {
        return sc::change_transcribe_accelerator_setting(*cx, accelerator);
    });
    // An empty optional is a valid choice and is passed on as such, so "no device named" stays
    // distinct from a device with an empty name.
    r.bind("change_transcribe_gpu_device",
        [cx](std::optional<std::string> device) { return sc::change_transcribe_gpu_device(*cx, std::move(device)); });
    r.blocking("get_available_accelerators", [cx] { return sc::get_available_accelerators(*cx); },
        "get_available_accelerators panicked");
    // Recording is started for one binding but stopped without naming any:
    // `stop_vesko_keys_recording` acts on whatever recording the shared `ShortcutOperations`
    // object has going.
    r.bind("start_vesko_keys_recording", [](std::string binding_id, Managed<ShortcutOperations> shortcuts) {
        return shortcuts->start_key_recording(binding_id);
    });
    r.bind("stop_vesko_keys_recording", [](Managed<ShortcutOperations> shortcuts) { return shortcuts->stop_key_recording(); });
    r.bind("get_secure_input_status", [] { return secure_input::to_json(secure_input::get_secure_input_status()); });
    // The duration may be left out; the empty optional goes through unchanged, and the default is
    // chosen by the diagnostic, not here.
    r.bind("run_keyboard_diagnostic", [](std::optional<std::uint32_t> duration) -> Result<Json> {
        return secure_input::to_json(TRY(secure_input::run_keyboard_diagnostic(duration)));
    });
}

// Registers the application-wide commands. Most hand over to an `app::` function with the
// application context; the rest call the optional callbacks and services in State, and those have
// to be tested before use because `register_commands` does not fill in a default for them.
void register_application(Registry& r)
{
    auto const st = r.context();
    auto* const app = &st->app_context;
    r.bind("trigger_update_check", [app]() -> Result<void> {
        app::trigger_update_check(*app);
        return {};
    });
    // The window callback is optional. Without it the command logs an error and still answers
    // success, so a caller cannot tell from the answer whether a window was shown.
    r.bind("show_main_window_command", [st]() -> Result<void> {
        if (st->services.show_main_window)
            st->services.show_main_window();
        else
            log::error(kLogTarget, "Main window not found. Webview labels: []");
        return {};
    });
    // Uses the first means available. The general callback takes precedence, since it may cover
    // more than the recording; without it the recorder alone is told to cancel. With neither, the
    // command does nothing and raises no error.
    r.blocking("cancel_operation", [st] {
        if (st->services.cancel_current_operation)
            st->services.cancel_current_operation();
        else if (st->services.recording)
            st->services.recording->cancel_recording();
    });
    r.bind("is_portable", [] { return app::is_portable(); });
    // The answer is fixed and reads no state, so the caller sees the update setting as locked in
    // every run.
    r.bind("is_update_checks_locked", [] { return true; });
    r.bind("get_app_dir_path", [app] { return app::get_app_dir_path(*app); });
    r.bind("get_app_settings", [app]() -> Result<Json> { return app::get_app_settings(*app); });
    r.bind("get_default_settings", [app]() -> Result<Json> { return app::get_default_settings(*app); });
    r.bind("get_log_dir_path", [app] { return app::get_log_dir_path(*app); });
    r.bind("set_log_level", [app](settings::LogLevel level) { return app::set_log_level(*app, level); });
    r.blocking("open_recordings_folder", [app] { return app::open_recordings_folder(*app); });
    r.blocking("open_log_dir", [app] { return app::open_log_dir(*app); });
    r.blocking("open_app_data_dir", [app] { return app::open_app_data_dir(*app); });
    r.bind("check_apple_intelligence_available", [] { return false; });
    // Meant to be callable repeatedly: once the simulator is up, a further call ends at the
    // `try_lock` test without opening a second one. `st->input` can be dereferenced without a
    // check because State creates an empty simulation state when none was supplied.
    r.bind("initialize_input_injection", [st]() -> Result<void> {
        auto& input = *st->input;
        if (input.try_lock()) {
            log::debug(kLogTarget, "Input injection already initialized");
            return {};
        }
        // A failure to open leaves here as an error, before the success message is logged, and the
        // command can be sent again, for example once permission was granted. The opener is the
        // caller's own or the Wayland session default set in `register_commands`.
        TRY(input.initialise(st->services.open_input_simulator));
        log::info(kLogTarget, "Input injection initialized successfully after permission grant");
        return {};
    });
    r.bind("initialize_shortcuts", [](Managed<ShortcutOperations> shortcuts) -> Result<void> {
        shortcuts->initialize_shortcuts();
        return {};
    });
    // `TRY` passes on a failed change; any value of a successful one is dropped, since the command
    // has nothing to return. Calling it again just sets the same flag to true.
    r.bind("complete_onboarding", [st]() -> Result<void> {
        TRY(sc::change_settings(st->settings, [](AppSettings& s) { s.onboarding_completed = true; }));
        return {};
    });
}

}
