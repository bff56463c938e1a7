// Rows 1 to 58: shortcut bindings and settings, then the product's own commands.

#include "lib/commands/registry.hpp"

#include "korvid/cleanup/pipeline.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid/statistics/today_stats.hpp"
#include "korvid/training/training.hpp"
#include "llm_client/model_list.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "utils/task_runner.hpp"

namespace korvid::commands {

using settings::AppSettings;
using sc::AppHooks;

// Registers the setting commands in two forms. `field` ties a command directly to one AppSettings
// member. The `bind` calls go through an `sc::` function, for settings whose change needs its own
// handling. Arguments with an enum type are converted before the lambda runs, while those taken as
// plain strings, such as the theme or the paste method, reach the `sc::` function as the caller
// wrote them, so checking them is left to it.
void register_settings(Registry& r)
{
    auto const st = r.context();
    // Points into State and is captured by value in the lambdas below. They borrow the context, so
    // State must stay alive and in place for as long as they can be called.
    auto* const cx = &st->settings_context;
    r.bind("change_binding", [cx](std::string id, std::string binding) { return sc::change_binding(*cx, id, binding); });
    r.bind("reset_binding", [cx](std::string id) { return sc::reset_binding(*cx, id); });
    // `field` takes a pointer to the member, so the argument's type follows from the AppSettings
    // declaration: changing the type there changes what this command accepts.
    field(r, "change_shortcut_activation_setting", &AppSettings::shortcut_activation);
    field(r, "change_hold_threshold_ms_setting", &AppSettings::hold_threshold_ms);
    field(r, "change_audio_feedback_setting", &AppSettings::audio_feedback);
    field(r, "change_audio_feedback_volume_setting", &AppSettings::audio_feedback_volume);
    r.bind("change_sound_theme_setting", [cx](std::string theme) { return sc::change_sound_theme_setting(*cx, theme); });
    r.bind("change_theme_setting", [cx](std::string theme) { return sc::change_theme_setting(*cx, theme); });
    r.bind("change_start_hidden_setting", [cx](bool enabled) { return sc::change_start_hidden_setting(*cx, enabled); });
    r.bind("change_autostart_setting", [cx](bool enabled) { return sc::change_autostart_setting(*cx, enabled); });
    field(r, "change_translate_to_english_setting", &AppSettings::translate_to_english);
    r.bind("change_selected_language_setting",
        [cx](std::string language) { return sc::change_selected_language_setting(*cx, language); });
    // The lambda owns its copy of the list, so moving it on saves a second copy and leaves nothing
    // of the caller's changed.
    r.bind("change_spoken_languages_setting", [cx](std::vector<std::string> languages) {
        return sc::change_spoken_languages_setting(*cx, std::move(languages));
    });
    r.bind("change_overlay_position_setting",
        [cx](std::string position) { return sc::change_overlay_position_setting(*cx, position); });
    r.bind("change_overlay_style_setting", [cx](std::string style) { return sc::change_overlay_style_setting(*cx, style); });
    r.bind("change_debug_mode_setting", [cx](bool enabled) { return sc::change_debug_mode_setting(*cx, enabled); });
    field(r, "change_word_correction_threshold_setting", &AppSettings::word_correction_threshold);
    field(r, "change_extra_recording_buffer_setting", &AppSettings::extra_recording_buffer_ms);
    r.bind("change_language_detection_setting",
        [cx](settings::LanguageDetectionMode mode) { return sc::change_language_detection_setting(*cx, mode); });
    r.bind("change_language_detection_window_setting",
        [cx](std::uint32_t secs) { return sc::change_language_detection_window_setting(*cx, secs); });
    field(r, "change_paste_delay_ms_setting", &AppSettings::paste_delay_ms);
    field(r, "change_paste_delay_after_ms_setting", &AppSettings::paste_delay_after_ms);
    field(r, "change_reliable_paste_setting", &AppSettings::reliable_paste);
    r.bind("change_paste_method_setting", [cx](std::string method) { return sc::change_paste_method_setting(*cx, method); });
    r.bind("get_available_typing_tools", [] { return sc::get_available_typing_tools(); });
    r.bind("change_typing_tool_setting", [cx](std::string tool) { return sc::change_typing_tool_setting(*cx, tool); });
    // An absent path is a legal argument and is handed on as an empty optional, which is distinct
    // from an empty string.
    r.bind("change_external_script_path_setting", [cx](std::optional<std::string> path) {
        return sc::change_external_script_path_setting(*cx, std::move(path));
    });
    r.bind("change_clipboard_handling_setting",
        [cx](std::string handling) { return sc::change_clipboard_handling_setting(*cx, handling); });
    field(r, "change_auto_submit_setting", &AppSettings::auto_submit);
    r.bind("change_auto_submit_key_setting", [cx](std::string key) { return sc::change_auto_submit_key_setting(*cx, key); });
    r.bind("change_post_process_enabled_setting",
        [cx](bool enabled) { return sc::change_post_process_enabled_setting(*cx, enabled); });
    field(r, "change_experimental_enabled_setting", &AppSettings::experimental_enabled);

    // This command and the three after it name the provider they edit in their first argument.
    // `set_post_process_provider` is the separate command that takes a provider alone.
    r.bind("change_post_process_base_url_setting", [cx](std::string provider, std::string url) {
        return sc::change_post_process_base_url_setting(*cx, provider, url);
    });
    r.bind("change_post_process_api_format_setting", [cx](std::string provider, settings::PostProcessApiFormat format) {
        return sc::change_post_process_api_format_setting(*cx, provider, format);
    });
    r.bind("change_post_process_api_key_setting", [cx](std::string provider, std::string key) {
        return sc::change_post_process_api_key_setting(*cx, provider, key);
    });
    r.bind("change_post_process_model_setting", [cx](std::string provider, std::string model) {
        return sc::change_post_process_model_setting(*cx, provider, model);
    });
    r.bind("set_post_process_provider", [cx](std::string provider) { return sc::set_post_process_provider(*cx, provider); });
    // The provider's key travels only through the language-model client, which sends it over
    // https or to a server on this machine only.
    r.blocking("fetch_post_process_models",
        [st](std::string provider) { return llm_client::fetch_post_process_models(st->settings, provider); });
    // Captures `st` rather than `cx` because it needs the clock besides the settings context. The
    // time comes from the injected clock, so a caller that supplies its own clock controls it;
    // `register_commands` fills in the system clock when none was given, so the pointer is set.
    r.bind("add_post_process_prompt", [st](std::string name, std::string prompt) {
        return sc::add_post_process_prompt(st->settings_context, name, prompt, st->services.clock->unix_ms());
    });
    r.bind("update_post_process_prompt", [cx](std::string id, std::string name, std::string prompt) {
        return sc::update_post_process_prompt(*cx, id, name, prompt);
    });
    r.bind("delete_post_process_prompt", [cx](std::string id) { return sc::delete_post_process_prompt(*cx, id); });
    r.bind("set_post_process_selected_prompt", [cx](std::string id) { return sc::set_post_process_selected_prompt(*cx, id); });
    r.bind("update_custom_words",
        [cx](std::vector<std::string> words) { return sc::update_custom_words(*cx, std::move(words)); });
}

// Registers the commands for the cleanup, statistics, training and local language-model features.
// The data folder is asked for on each call, not once at registration, and the commands differ in
// how they treat a failed lookup: some pass the failure on, others carry on without a folder.
void register_product(Registry& r)
{
    auto const st = r.context();
    r.bind("update_korvid_settings", [st](settings::KorvidSettings korvid) {
        // The recorder is held weakly so that neither the callback nor a job still waiting in the
        // pool keeps it alive. When no recorder was supplied the weak pointer counts as expired,
        // and the same test covers both cases.
        std::weak_ptr<managers::audio::AudioRecordingManager> recording = st->services.recording;
        auto rebuild = [recording](settings::VadBackend backend) {
            // Only spares the pool a pointless job. The recorder can still go away between this
            // test and the job's start, which is why the job takes its own lock.
            if (recording.expired())
                return;
            // The rebuild runs on the pool, so the settings command does not wait for it. A
            // successful answer to the command therefore says nothing about whether the rebuild
            // has finished.
            utils::TaskRunner::blocking_pool().spawn("vad-rebuild", [recording, backend](utils::CancelToken const&) {
                // `lock()` either yields a shared pointer that keeps the recorder alive until the
                // call returns, or null, in which case the job ends without doing anything.
                if (auto manager = recording.lock())
                    manager->set_mic_sensitivity_note(backend);
            });
        };
        // The callback is handed to the settings code, which decides whether a change calls for a
        // rebuild; this lambda compares nothing itself.
        return sc::update_korvid_settings(st->settings_context, std::move(korvid), rebuild);
    });
    // Hands over the lookup's result as it is, error included, whereas the statistics command
    // below turns a failed lookup into an empty optional.
    r.bind("get_korvid_latency_log_path",
        [st] { return statistics::get_korvid_latency_log_path(st->services.app_data_dir()); });
    r.bind("korvid_today_stats", [st] {
        auto folder = st->services.app_data_dir();
        // A folder that cannot be determined becomes "no folder" instead of an error, so
        // `korvid_today_stats` is still called and must cope with an empty optional.
        auto const dir = folder ? std::optional<std::filesystem::path>(folder.value()) : std::nullopt;
        return statistics::korvid_today_stats(dir, *st->services.clock).to_json();
    });
    // `local_llm` is passed as a plain pointer and is null when no local model service was
    // supplied, so the cleanup code has to accept null. The pointer is borrowed from State for the
    // length of the call.
    r.blocking("korvid_test_cleanup", [st](std::string text, settings::AppCategory category) {
        // The test names its category; no foreground window is consulted.
        cleanup::CleanupApp app { .settings = st->settings, .local_llm = st->services.local_llm.get(), .foreground = {} };
        return cleanup::korvid_test_cleanup(app, text, category);
    });
    // This command and the others that take `AppHooks` answer a "not available" error when no
    // hooks were supplied.
    r.bind("korvid_window_info", [](Managed<AppHooks> hooks) { return hooks->window_info(); });
    r.bind("korvid_open_transparency_settings", [](Managed<AppHooks> hooks) { return hooks->open_transparency_settings(); });
    r.bind("korvid_toggle_mic_mute", [] { return audio::korvid_toggle_mic_mute(); });
    // Builds a fresh TrainingApp for each call, so a data folder that becomes available later is
    // picked up without registering again. The three training commands each capture a copy of this
    // helper.
    auto training_app = [st] {
        training::TrainingApp app;
        // On a failed lookup `data_folder` keeps its default value and no error is raised here;
        // what follows from that is up to the training function that receives the app.
        if (auto folder = st->services.app_data_dir(); folder)
            app.data_folder = folder.value();
        app.open_folder = st->services.open_path;
        return app;
    };
    r.bind("korvid_training_info", [training_app]() -> Result<Json> {
        // `TRY` unwraps the result first, so `to_json` only ever sees a valid info value and a
        // failure goes back to the caller unchanged.
        return training::to_json(TRY(training::korvid_training_info(training_app())));
    });
    // Asks for the history manager itself, not the history command context, because the import is
    // given the store directly.
    r.blocking("korvid_training_import_history", [training_app](Managed<managers::history::HistoryManager> history) {
        return training::korvid_training_import_history(training_app(), *history);
    });
    r.blocking("korvid_open_training_dir", [training_app] { return training::korvid_open_training_dir(training_app()); });

    r.blocking("korvid_local_llm_status", [](Managed<local_llm::LocalLlm> llm) { return llm->korvid_local_llm_status(); });
    r.blocking("korvid_local_llm_download", [](Managed<local_llm::LocalLlm> llm) { return llm->korvid_local_llm_download(); });
    // The cancel answers nothing and uses `bind`, while the status, download and delete commands
    // around it use `blocking`. All four look up the same LocalLlm object, which is how the cancel
    // reaches a download started by another call.
    r.bind("korvid_local_llm_cancel", [](Managed<local_llm::LocalLlm> llm) { llm->korvid_local_llm_cancel(); });
    r.blocking("korvid_local_llm_delete", [](Managed<local_llm::LocalLlm> llm) { return llm->korvid_local_llm_delete(); });
    r.bind("korvid_set_translucency", [](settings::Translucency translucency, Managed<AppHooks> hooks) {
        return hooks->set_translucency(translucency);
    });
}

}
