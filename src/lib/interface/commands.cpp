/*
 * Holds the table of commands the interface offers: for each one its name, whether it is async,
 * its arguments, its result and often a doc text or the setting it stores.
 * describe_commands(TypeMap&) runs the group functions one after another over one Table and one
 * TypeMap, and each adds its rows through sync() or async(). The other describe_commands() returns
 * the list kept by interface_description(), and find_command_description() looks names up in an
 * index over that list. The rows only describe commands; nothing here carries one out.
 */
#include "lib/interface/commands.hpp"

#include "lib/interface/description.hpp"
#include "lib/interface/types.hpp"

#include <unordered_map>

namespace korvid::interface {

namespace {

using namespace notation;
using Shape = CommandResult::Shape;

// Neither a value nor an error: the caller learns nothing from the answer. This differs from
// unit_or_error(), which can still report a failure.
CommandResult nothing() { return { Shape::Nothing, std::nullopt, std::nullopt }; }
// A value that cannot come with an error, so the row gives the caller no way to be told of a
// failure.
CommandResult plain(TypeRef value) { return { Shape::Value, std::move(value), std::nullopt }; }
// Every error in this table is typed as a string, whatever the value type.
CommandResult or_error(TypeRef value) { return { Shape::ValueOrError, std::move(value), string() }; }
// The value side is the unit type, not an absent value: the shape stays ValueOrError, as for rows
// that return data.
CommandResult unit_or_error() { return or_error(unit()); }

// A row just added; `stores` names the setting it changes.
struct Row {
    // Refers into Table::rows, so it is good only until the next row is added, which may move the
    // vector's elements. The rows below use it within the same statement.
    CommandDescription& row;
    // Returns nothing, so it ends the chain. Each row that calls it takes exactly one argument and
    // answers with unit_or_error(); rows with several arguments or other results leave the setting
    // empty.
    void stores(std::string key) { row.setting = std::move(key); }
};

struct Table {
    // Kept in the order of the calls, which is the order describe_commands() hands out.
    std::vector<CommandDescription> rows;

    // The one place where a row is made; sync() and async() differ only in the flag they pass, so
    // a new field is filled in here alone.
    Row add(bool is_async, std::string name, std::vector<CommandArgument> arguments, CommandResult result,
        std::string doc)
    {
        // The trailing optionals start empty. The row of `change_theme_setting`, for example, is
        // pushed without a setting, and stores("theme") then writes it into the row just added.
        rows.push_back({ is_async, std::move(name), std::move(arguments), std::move(result), std::move(doc), std::nullopt,
            std::nullopt });
        return { rows.back() };
    }
    // Leaving out `doc` gives an empty string, not an absent one.
    Row sync(std::string name, std::vector<CommandArgument> arguments, CommandResult result, std::string doc = {})
    {
        return add(false, std::move(name), std::move(arguments), std::move(result), std::move(doc));
    }
    Row async(std::string name, std::vector<CommandArgument> arguments, CommandResult result, std::string doc = {})
    {
        return add(true, std::move(name), std::move(arguments), std::move(result), std::move(doc));
    }
};

// Shortcut bindings and settings.
void shortcut_and_settings_commands(Table& t, TypeMap& m)
{
    // The types:: helpers run again for each row that needs them, so a helper has to accept a
    // second call with the same map.
    t.sync("change_binding", { { "id", string() }, { "binding", string() } }, or_error(types::binding_response(m)));
    t.sync("reset_binding", { { "id", string() } }, or_error(types::binding_response(m)));
    // The key must be written out, as it does not always follow from the command or the argument:
    // `change_autostart_setting` stores `autostart_enabled`, and its argument is `enabled`.
    t.sync("change_shortcut_activation_setting", { { "activation", types::shortcut_activation(m) } }, unit_or_error())
        .stores("shortcut_activation");
    t.sync("change_hold_threshold_ms_setting", { { "ms", u64() } }, unit_or_error())
        .stores("hold_threshold_ms");
    t.sync("change_audio_feedback_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("audio_feedback");
    t.sync("change_audio_feedback_volume_setting", { { "volume", f32() } }, unit_or_error())
        .stores("audio_feedback_volume");
    t.sync("change_sound_theme_setting", { { "theme", string() } }, unit_or_error())
        .stores("sound_theme");
    t.sync("change_theme_setting", { { "theme", string() } }, unit_or_error())
        .stores("theme");
    t.sync("change_start_hidden_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("start_hidden");
    t.sync("change_autostart_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("autostart_enabled");
    t.sync("change_translate_to_english_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("translate_to_english");
    t.sync("change_selected_language_setting", { { "language", string() } }, unit_or_error())
        .stores("selected_language");
    t.sync("change_spoken_languages_setting", { { "languages", list_of(string()) } }, unit_or_error())
        .stores("spoken_languages");
    t.sync("change_overlay_position_setting", { { "position", string() } }, unit_or_error())
        .stores("overlay_position");
    t.sync("change_overlay_style_setting", { { "style", string() } }, unit_or_error())
        .stores("overlay_style");
    t.sync("change_debug_mode_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("debug_mode");
    t.sync("change_word_correction_threshold_setting", { { "threshold", f64() } }, unit_or_error())
        .stores("word_correction_threshold");
    t.sync("change_extra_recording_buffer_setting", { { "ms", u64() } }, unit_or_error())
        .stores("extra_recording_buffer_ms");
    t.sync("change_language_detection_setting", { { "mode", types::language_detection_mode(m) } }, unit_or_error())
        .stores("language_detection");
    // Whole seconds, as the stored key says with `_secs`; the delays around it are in
    // milliseconds.
    t.sync("change_language_detection_window_setting", { { "secs", u32() } }, unit_or_error())
        .stores("language_detection_window_secs");
    t.sync("change_paste_delay_ms_setting", { { "ms", u64() } }, unit_or_error())
        .stores("paste_delay_ms");
    t.sync("change_paste_delay_after_ms_setting", { { "ms", u64() } }, unit_or_error())
        .stores("paste_delay_after_ms");
    t.sync("change_reliable_paste_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("reliable_paste");
    t.sync("change_paste_method_setting", { { "method", string() } }, unit_or_error())
        .stores("paste_method");
    t.sync("get_available_typing_tools", {}, plain(list_of(string())));
    t.sync("change_typing_tool_setting", { { "tool", string() } }, unit_or_error())
        .stores("typing_tool");
    // The path may be null, which is a different value from an empty string.
    t.sync("change_external_script_path_setting", { { "path", nullable(string()) } }, unit_or_error())
        .stores("external_script_path");
    t.sync("change_clipboard_handling_setting", { { "handling", string() } }, unit_or_error())
        .stores("clipboard_handling");
    t.sync("change_auto_submit_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("auto_submit");
    t.sync("change_auto_submit_key_setting", { { "key", string() } }, unit_or_error())
        .stores("auto_submit_key");
    t.sync("change_post_process_enabled_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("post_process_enabled");
    t.sync("change_experimental_enabled_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("experimental_enabled");
    // This row and the next three name a provider next to the value, so they do not map to one
    // setting of their own and carry no stores().
    t.sync("change_post_process_base_url_setting", { { "provider_id", string() }, { "base_url", string() } },
        unit_or_error());
    t.sync("change_post_process_api_format_setting",
        { { "provider_id", string() }, { "api_format", types::post_process_api_format(m) } }, unit_or_error());
    t.sync("change_post_process_api_key_setting", { { "provider_id", string() }, { "api_key", string() } },
        unit_or_error());
    t.sync("change_post_process_model_setting", { { "provider_id", string() }, { "model", string() } }, unit_or_error());
    t.sync("set_post_process_provider", { { "provider_id", string() } }, unit_or_error())
        .stores("post_process_provider_id");
    // The only async row of this group; it answers with a list of strings or an error.
    t.async("fetch_post_process_models", { { "provider_id", string() } }, or_error(list_of(string())));
    // Adding answers with the whole new prompt, since the caller sends no id of its own; update
    // and delete take the id and answer with unit.
    t.sync("add_post_process_prompt", { { "name", string() }, { "prompt", string() } }, or_error(types::llm_prompt(m)));
    t.sync("update_post_process_prompt", { { "id", string() }, { "name", string() }, { "prompt", string() } },
        unit_or_error());
    t.sync("delete_post_process_prompt", { { "id", string() } }, unit_or_error());
    t.sync("set_post_process_selected_prompt", { { "id", string() } }, unit_or_error());
    t.sync("update_custom_words", { { "words", list_of(string()) } }, unit_or_error())
        .stores("custom_words");
}

// The product's own commands.
void product_commands(Table& t, TypeMap& m)
{
    // Sends a whole settings object rather than one field, and names no setting for it.
    t.sync("update_korvid_settings", { { "korvid", types::korvid_settings(m) } }, unit_or_error());
    // Doc texts are data of the row, not comments: each line with text starts with a space, and
    // several lines are joined by line feeds inside the literals. New texts should keep that form.
    t.sync("get_korvid_latency_log_path", {}, or_error(string()),
        " Pfad der Latenz-Logdatei, für „Ordner öffnen“ in der Oberfläche.");
    t.sync("korvid_today_stats", {}, plain(types::korvid_today_stats(m)));
    t.async("korvid_test_cleanup", { { "text", string() }, { "category", types::app_category(m) } }, or_error(string()),
        " Testlauf der Bereinigung aus der Oberfläche: Text rein, bereinigter Text\n"
        " raus, ohne Aufnahme und ohne Einfügen.");
    t.sync("korvid_window_info", {}, plain(types::korvid_window_info(m)));
    t.sync("korvid_open_transparency_settings", {}, unit_or_error(),
        " Öffnet die Windows-Seite mit dem Schalter „Transparenzeffekte“. Ändert\n"
        " selbst nichts: die Einstellung bleibt die des Nutzers.");
    t.sync("korvid_toggle_mic_mute", {}, plain(boolean()), " Mikrofon stumm an/aus; gibt den neuen Zustand zurück.");
    t.sync("korvid_training_info", {}, or_error(types::training_info(m)));
    // The count comes back as u32 and a failure as a string, so 0 is a success in which nothing
    // new was found.
    t.async("korvid_training_import_history", {}, or_error(u32()),
        " Alle Diktate, die noch im Verlauf stehen, in den Trainingsordner\n"
        " übernehmen. Gibt die Zahl der neuen Beispiele zurück.");
    t.sync("korvid_open_training_dir", {}, unit_or_error(), " Den Trainingsordner im Explorer öffnen.");
    t.sync("korvid_local_llm_status", {}, plain(types::local_llm_status(m)));
    t.async("korvid_local_llm_download", {}, unit_or_error(),
        " Modell herunterladen (setzt einen abgebrochenen Download fort).");
    t.sync("korvid_local_llm_cancel", {}, nothing());
    t.sync("korvid_local_llm_delete", {}, unit_or_error(), " Modell löschen (und das Rechenprogramm beenden).");
    t.sync("korvid_set_translucency", { { "translucency", types::translucency(m) } }, unit_or_error(),
        " Durchscheinenden Hintergrund des Hauptfensters umschalten.");
}

// Shortcut control, further settings and input diagnostics.
void shortcut_control_commands(Table& t, TypeMap& m)
{
    // Suspend and resume belong together: a caller that suspends has to resume later, or the
    // shortcuts stay unregistered.
    t.sync("suspend_all_bindings", {}, unit_or_error(),
        " Temporarily unregister all bindings while the user is recording a\n"
        " shortcut in the UI. This avoids firing actions while keys are recorded.");
    t.sync("resume_all_bindings", {}, unit_or_error(), " Re-register all bindings after the user has finished recording.");
    t.sync("change_mute_while_recording_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("mute_while_recording");
    t.sync("change_append_trailing_space_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("append_trailing_space");
    t.sync("change_lazy_stream_close_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("lazy_stream_close");
    t.sync("change_vad_enabled_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("vad_enabled");
    t.sync("change_long_form_chunking_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("long_form_chunking");
    t.async("change_vad_backend_setting", { { "backend", types::vad_backend(m) } }, unit_or_error())
        .stores("vad_backend");
    t.sync("change_filler_word_removal_enabled_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("filler_word_removal_enabled");
    t.sync("change_chinese_script_setting", { { "script", types::chinese_script(m) } }, unit_or_error())
        .stores("chinese_script");
    t.sync("change_app_language_setting", { { "language", string() } }, unit_or_error())
        .stores("app_language");
    t.sync("change_update_checks_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("update_checks_enabled");
    t.sync("change_show_whats_new_on_update_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("show_whats_new_on_update");
    t.sync("change_whats_new_last_seen_version_setting", { { "version", string() } }, unit_or_error())
        .stores("whats_new_last_seen_version");
    // Answers with a result type of its own instead of unit, and names no setting although it
    // takes a single argument like the setters around it.
    t.sync("change_keyboard_implementation_setting", { { "implementation", string() } },
        or_error(types::implementation_change_result(m)),
        " Change the keyboard implementation with runtime switching.\n"
        " This will unregister all shortcuts from the old implementation,\n"
        " validate shortcuts for the new implementation (resetting invalid ones to defaults),\n"
        " and register them with the new implementation.");
    t.sync("get_keyboard_implementation", {}, plain(string()), " Get the current keyboard implementation");
    t.sync("change_show_tray_icon_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("show_tray_icon");
    t.sync("change_transcribe_accelerator_setting", { { "accelerator", types::transcribe_accelerator_setting(m) } },
        unit_or_error())
        .stores("transcribe_accelerator");
    // Null is a valid device here, and the command name lacks the `_setting` ending, so names
    // alone do not tell which rows store something.
    t.sync("change_transcribe_gpu_device", { { "device", nullable(string()) } }, unit_or_error())
        .stores("transcribe_gpu_device");
    // Typed as plain although the work is expensive: the caller gets a value and no error string.
    t.async("get_available_accelerators", {}, plain(types::available_accelerators(m)),
        " Which accelerators and GPU devices this build offers.\n"
        "\n"
        " The first call is expensive: listing the GPU devices through the speech\n"
        " engine's Metal or Vulkan back end loads dynamic libraries and probes the\n"
        " hardware. So the work runs on the blocking pool, which keeps the web view's\n"
        " thread responsive, and start-up warms it up in advance.");
    t.sync("start_vesko_keys_recording", { { "binding_id", string() } }, unit_or_error(), " Start key recording mode");
    t.sync("stop_vesko_keys_recording", {}, unit_or_error(), " Stop key recording mode");
    t.sync("get_secure_input_status", {}, plain(types::secure_input_status(m)));
    t.async("run_keyboard_diagnostic", { { "duration_secs", nullable(u32()) } },
        or_error(types::keyboard_diagnostic_report(m)));
}

// Commands about the application as a whole: its window, folders, log and start-up steps. Only
// set_log_level names a setting here.
void application_commands(Table& t, TypeMap& m)
{
    t.sync("trigger_update_check", {}, unit_or_error());
    t.sync("show_main_window_command", {}, unit_or_error());
    t.sync("cancel_operation", {}, nothing());
    // These two checks are plain booleans without an error, while the paths and settings below
    // them can fail.
    t.sync("is_portable", {}, plain(boolean()));
    t.sync("is_update_checks_locked", {}, plain(boolean()));
    t.sync("get_app_dir_path", {}, or_error(string()));
    // Both settings queries share one type, so the defaults and the current values can be compared
    // field by field.
    t.sync("get_app_settings", {}, or_error(types::app_settings(m)));
    t.sync("get_default_settings", {}, or_error(types::app_settings(m)));
    t.sync("get_log_dir_path", {}, or_error(string()));
    t.sync("set_log_level", { { "level", types::log_level(m) } }, unit_or_error())
        .stores("log_level");
    t.sync("open_recordings_folder", {}, unit_or_error());
    t.sync("open_log_dir", {}, unit_or_error());
    t.sync("open_app_data_dir", {}, unit_or_error());
    t.sync("check_apple_intelligence_available", {}, plain(boolean()),
        " Check if Apple Intelligence is available on this device.\n"
        " Called by the frontend when the user selects Apple Intelligence provider.");
    t.sync("initialize_input_injection", {}, unit_or_error(),
        " Try to create the keyboard and mouse simulation (input injection).\n"
        " On macOS, this will return an error if accessibility permissions are not granted.");
    t.sync("initialize_shortcuts", {}, unit_or_error(),
        " Initialize keyboard shortcuts.\n"
        " On macOS, this should be called after accessibility permissions are granted.\n"
        " This is idempotent - calling it multiple times is safe.");
    t.sync("complete_onboarding", {}, unit_or_error(),
        " Mark onboarding as finished; called when its last screen closes, so quitting\n"
        " midway resumes the flow.");
}

// The model list, the downloads and the choice of the active model. Apart from two queries,
// is_language_detector_downloaded and get_retired_models, the rows are async.
void model_commands(Table& t, TypeMap& m)
{
    t.async("get_available_models", {}, or_error(list_of(types::model_info(m))));
    // Three answers are possible: the model, null, or an error string. The nullable lies inside
    // the value, so null does not count as a failure.
    t.async("get_model_info", { { "model_id", string() } }, or_error(nullable(types::model_info(m))));
    t.async("download_model", { { "model_id", string() } }, unit_or_error());
    t.async("download_language_detector", {}, unit_or_error(),
        " Download the language detector on its own. Progress, completion,\n"
        " cancellation and failure use the model download events under\n"
        " `LANGUAGE_DETECTOR_ID`.");
    t.sync("is_language_detector_downloaded", {}, plain(boolean()), " Whether the language detector is on disk.");
    t.async("delete_model", { { "model_id", string() } }, unit_or_error());
    t.sync("get_retired_models", {}, plain(list_of(types::retired_model(m))));
    t.async("delete_retired_model", { { "model_id", string() } }, unit_or_error());
    t.async("cancel_download", { { "model_id", string() } }, unit_or_error());
    t.async("set_active_model", { { "model_id", string() } }, unit_or_error());
    // The current model is a string that cannot be null, while the status in the next row can be.
    t.async("get_current_model", {}, or_error(string()));
    t.async("get_transcription_model_status", {}, or_error(nullable(string())));
    t.async("is_model_loading", {}, or_error(boolean()));
    t.async("rescan_local_models", {}, unit_or_error(),
        " Re-scan local sources (custom models dir + shared HF cache) for models added\n"
        " since launch");
}

// Microphones, output devices and sounds. The getters for a chosen device return a string that
// cannot be null, and the setters take the device's name rather than an index.
void audio_commands(Table& t, TypeMap& m)
{
    // The command speaks of a mode, the argument is `always_on` and the stored key
    // `always_on_microphone`; the getter below answers with a boolean too.
    t.async("update_microphone_mode", { { "always_on", boolean() } }, unit_or_error())
        .stores("always_on_microphone");
    t.sync("get_microphone_mode", {}, or_error(boolean()));
    t.sync("get_windows_microphone_permission_status", {}, plain(types::windows_microphone_permission_status(m)));
    t.sync("open_microphone_privacy_settings", {}, unit_or_error());
    t.async("get_available_microphones", {}, or_error(list_of(types::audio_device(m))));
    t.async("set_selected_microphone", { { "device_name", string() } }, unit_or_error())
        .stores("selected_microphone");
    t.sync("get_selected_microphone", {}, or_error(string()));
    t.async("get_available_output_devices", {}, or_error(list_of(types::audio_device(m))));
    t.sync("set_selected_output_device", { { "device_name", string() } }, unit_or_error())
        .stores("selected_output_device");
    t.sync("get_selected_output_device", {}, or_error(string()));
    t.async("play_test_sound", { { "sound_type", string() } }, nothing());
    t.sync("check_custom_sounds", {}, plain(types::custom_sounds(m)));
    t.sync("set_clamshell_microphone", { { "device_name", string() } }, unit_or_error())
        .stores("clamshell_microphone");
    t.sync("get_clamshell_microphone", {}, or_error(string()));
    t.sync("is_recording", {}, plain(boolean()));
    t.async("get_microphone_channels", { { "device_name", string() } }, or_error(u16()));
    t.async("set_selected_channel", { { "channel", nullable(u16()) } }, unit_or_error())
        .stores("selected_channel");
    t.async("change_airpods_mode_setting", { { "enabled", boolean() } }, unit_or_error())
        .stores("airpods_mode");
}

void transcription_commands(Table& t, TypeMap& m)
{
    // Takes a new timeout but has no error in its answer and names no setting, unlike the change_
    // rows.
    t.sync("set_model_unload_timeout", { { "timeout", types::model_unload_timeout(m) } }, nothing());
    t.sync("get_model_load_status", {}, or_error(types::model_load_status(m)));
    t.sync("get_language_status", { { "model_id", string() } }, plain(types::language_status(m)),
        " The language transcription on `model_id` will use, for the picker.");
    t.sync("unload_model_manually", {}, unit_or_error());
}

// Entries are addressed by a signed 64-bit id, but the audio file is asked for by its name.
void history_commands(Table& t, TypeMap& m)
{
    // Both arguments may be null. The cursor is i64 like the entry ids, and the limit is a usize
    // as in update_history_limit.
    t.async("get_history_entries", { { "cursor", nullable(i64()) }, { "limit", nullable(usize()) } },
        or_error(types::paginated_history(m)));
    t.async("toggle_history_entry_saved", { { "id", i64() } }, unit_or_error());
    t.async("get_audio_file_path", { { "file_name", string() } }, or_error(string()));
    t.async("delete_history_entry", { { "id", i64() } }, unit_or_error());
    // Retry and cancel are sync and answer with nothing, so a caller has to follow the events to
    // learn the outcome.
    t.sync("retry_history_entry_transcription", { { "id", i64() } }, nothing(),
        " Queues the entry to be transcribed again with the current model. Its\n"
        " progress and outcome arrive as `TranscriptionJob` events.");
    t.sync("cancel_history_entry_transcription", { { "id", i64() } }, nothing(),
        " Stops the entry's background transcription: a queued one is dropped, a\n"
        " running one stops after the chunk it is on. The entry keeps the text it\n"
        " had before.");
    // The answer is the history entry, not the finished transcript, because the transcription is
    // only queued.
    t.async("transcribe_file", { { "path", string() } }, or_error(types::history_entry(m)),
        " Adds an audio or video file to History and queues its transcription.\n"
        " Fails without adding anything if the file has no audio Vesko can read.");
    t.async("update_history_limit", { { "limit", usize() } }, unit_or_error())
        .stores("history_limit");
    t.async("update_recording_retention_period", { { "period", string() } }, unit_or_error())
        .stores("recording_retention_period");
}

// What the machine and the session offer, and the notices shown to the user. Only the session
// override is stored as a setting.
void platform_and_notice_commands(Table& t, TypeMap& m)
{
    // Typed as a result that may fail, although the doc describes a constant false; the table has
    // no platform conditions, so the row is the same everywhere.
    t.sync("is_laptop", {}, or_error(boolean()),
        " Stub implementation for non-macOS platforms\n"
        " Always returns false since laptop detection is macOS-specific");
    t.sync("get_active_notices", {}, plain(list_of(types::notice(m))));
    t.sync("dismiss_notice", { { "source", types::notice_source(m) }, { "code", types::notice_code(m) } }, nothing(),
        " The user is done with a notice. Matching the code leaves alone a newer\n"
        " notice that replaced it after the user's view was drawn.");
    t.sync("dismiss_overlay_notice", {}, nothing(), " Hides the overlay notice; it stays active in the tray and footer.");
    // The desktop's own key binding, where Korvid cannot catch keys itself.
    t.sync("get_shortcut_binding_instructions", {}, plain(types::shortcut_binding_instructions(m)),
        " The lines or the command that bind the transcribe key on the desktop of this session");
    t.sync("get_session_diagnostics", {}, plain(types::session_diagnostics(m)),
        " The desktop session, why it was chosen, what its compositor and portals offer and\n"
        " which layer serves typing, the clipboard, shortcuts, the foreground app and the overlay");
    t.sync("change_session_override_setting", { { "session", types::session_override(m) } }, unit_or_error(),
        " Stores the session to serve from the next start on")
        .stores("session_override");
}

// What the pages need for a first start without a model download and for their key panels.
void first_start_commands(Table& t, TypeMap& m)
{
    t.sync("open_models_folder", {}, unit_or_error(), " Öffnet den Ordner, in dem eigene Modelldateien gefunden werden.");
    t.sync("korvid_storage_status", {}, plain(types::korvid_storage_status(m)),
        " Ob API-Schlüssel über diesen Lauf hinaus bleiben, und wo eine unlesbare\n"
        " Einstellungsdatei aufbewahrt wurde, als die Einstellungen neu begannen.");
    // KDE and GNOME let Korvid type only through their remote-desktop portal, whose permission
    // the desktop asks once per run.
    t.async("request_remote_desktop_permission", {}, or_error(boolean()),
        " Asks the desktop now for the keyboard of the remote-desktop portal: true once granted,\n"
        " false where this session types without it (X11, wlroots); the desktop's refusal is the error.");
}

}

// The map belongs to the caller and is passed on to all ten groups, so types used by several rows
// go through the same map. The rows are returned by value.
std::vector<CommandDescription> describe_commands(TypeMap& types)
{
    Table table;
    // Saves repeated growth; the table is not limited to this number, and more rows just make the
    // vector grow.
    table.rows.reserve(150);
    // The calls set the order of the list: change_binding comes first and
    // request_remote_desktop_permission last.
    shortcut_and_settings_commands(table, types);
    product_commands(table, types);
    shortcut_control_commands(table, types);
    application_commands(table, types);
    model_commands(table, types);
    audio_commands(table, types);
    transcription_commands(table, types);
    history_commands(table, types);
    platform_and_notice_commands(table, types);
    first_start_commands(table, types);
    // A member of a local variable is not moved by a plain return, so std::move is needed here to
    // avoid copying every row.
    return std::move(table.rows);
}

// Hands out a reference, not a copy; the index below depends on these rows staying in place.
std::vector<CommandDescription> const& describe_commands() { return interface_description().commands; }

// Names must match exactly, upper and lower case included. An unknown name gives null, so the
// caller has to test the pointer.
CommandDescription const* find_command_description(std::string_view name)
{
    // The dispatcher asks on every request: an index by name, built once with the list.
    static auto const index = [] {
        // Keys and values both point into the list: the views at each row's name, the pointers at
        // the row itself. The list must be neither changed nor destroyed while the index is in
        // use.
        std::unordered_map<std::string_view, CommandDescription const*> by_name;
        // emplace() keeps the first entry if two rows have the same name.
        for (auto const& command : describe_commands())
            by_name.emplace(command.name, &command);
        // The lambda runs at the first call only; other threads that arrive meanwhile wait until
        // the static index is ready.
        return by_name;
    }();
    auto const found = index.find(name);
    return found == index.end() ? nullptr : found->second;
}

}
