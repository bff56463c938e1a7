#include "lib/commands/registration.hpp"

#include "audio_feedback/feedback_sounds.hpp"
#include "clipboard/input.hpp"
#include "platform/system/system.hpp"
#include "platform/wayland/binding_instructions.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/wayland/session_roads.hpp"
#include "platform/wayland/session_layers.hpp"
#include "commands/audio/audio_commands.hpp"
#include "commands/audio/permission_commands.hpp"
#include "commands/models/model_commands.hpp"
#include "korvid/cleanup/pipeline.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid/statistics/today_stats.hpp"
#include "korvid/training/training.hpp"
#include "language_detection/policy.hpp"
#include "llm_client/model_list.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/commands.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "secure_input/secure_input.hpp"
#include "utils/logging.hpp"
#include "utils/task_runner.hpp"

#include <algorithm>

namespace korvid::commands {

namespace sc = shortcut::settings_commands;
using settings::AppSettings;

// The model commands' view of the transcription manager.
class TranscriptionAdapter final : public models::TranscriptionControl {
public:
    explicit TranscriptionAdapter(managers::transcription::TranscriptionManager& manager) : m_manager(manager) {}
    // The job queue keeps the manager's busy flag while a file job is queued or running.
    bool is_file_job_running() const override { return m_manager.is_busy(); }
    Result<models::LoadingGuard> begin_loading() override { return m_manager.begin_loading(); }
    Result<void> load_model(std::string const& model_id) override { return m_manager.load_model(model_id); }
    Result<void> unload_model() override
    {
        m_manager.unload_model();
        return {};
    }

private:
    managers::transcription::TranscriptionManager& m_manager;
};

std::shared_ptr<models::TranscriptionControl> make_transcription_control(managers::transcription::TranscriptionManager& manager)
{
    return std::make_shared<TranscriptionAdapter>(manager);
}

namespace {

constexpr char kAudioTaskFailure[] = "audio task join failed: {}";

// Everything the bodies reach, kept alive by every entry.
struct State {
    explicit State(CommandServices s)
        : services(std::move(s))
        , settings(*services.settings)
        , events(services.events ? services.events : std::make_shared<events::NullEventEmitter>())
        , settings_context { settings, *events, services.hooks, services.shortcuts, services.transcription }
        , app_context { settings, services.app_data_dir, services.log_dir, services.open_path }
        // The backend is fixed here: commands on the pool would otherwise race to pick it.
        , audio_context { settings, services.recording, vesko::recorder::default_backend(), std::nullopt, services.resource_dir }
        , input(services.input ? services.input : std::make_shared<clipboard::input::InputSimulationState>())
    {
        if (auto folder = services.app_data_dir(); folder)
            audio_context.app_data_folder = folder.value();
        if (services.history)
            history_context.emplace(history::HistoryCommandContext { *services.history, settings, *events, services.jobs });
        model_context.models = services.models;
        model_context.notices = services.notices;
        model_context.downloads = services.downloads;
        if (services.transcription)
            model_context.transcription = std::make_shared<TranscriptionAdapter>(*services.transcription);
    }

    CommandServices services;
    settings::SettingsStore& settings;
    std::shared_ptr<events::EventEmitter> events;
    sc::SettingsCommandContext settings_context;
    app::AppCommandContext app_context;
    audio::AudioCommandContext audio_context;
    models::ModelCommandContext model_context;
    std::optional<history::HistoryCommandContext> history_context;
    std::shared_ptr<clipboard::input::InputSimulationState> input;
};

using StatePtr = std::shared_ptr<State>;

Json done() { return nullptr; }

Result<Json> answer(Result<void> const& result)
{
    if (result.is_error())
        return result.error();
    return done();
}

template<typename T>
Result<Json> answer(Result<T> result)
{
    if (result.is_error())
        return std::move(result).error();
    return Json(std::move(result).value());
}

// The text of a command whose subsystem has not been built into this program yet.
Error unavailable(std::string_view command, std::string_view subsystem)
{
    return Error::format("Command {} is not available: {} are not part of this build", command, subsystem);
}

// Reads a size ("usize" in errors), the type of the history limit.
Result<std::uint64_t> read_size(Json const& value) { return json::read_u64(value, "usize"); }

template<typename E>
Result<E> read_named(Json const& value, std::span<json::VariantName<E> const> names)
{
    return json::read_enum(value, names);
}

std::vector<json::VariantName<notices::NoticeSource>> notice_source_names()
{
    std::vector<json::VariantName<notices::NoticeSource>> names;
    for (auto source : { notices::NoticeSource::Dictation, notices::NoticeSource::File, notices::NoticeSource::Model,
             notices::NoticeSource::Shortcut })
        names.push_back({ notices::notice_source_name(source), source });
    return names;
}

std::vector<json::VariantName<notices::NoticeCode>> notice_code_names()
{
    std::vector<json::VariantName<notices::NoticeCode>> names;
    for (int code = 0; code <= static_cast<int>(notices::kLastNoticeCode); ++code) {
        auto const value = static_cast<notices::NoticeCode>(code);
        names.push_back({ notices::notice_code_name(value), value });
    }
    return names;
}

// The bodies in registration order; whether each runs synchronously or as a task is its
// description's, the registration only says which bodies block (a synchronous one that blocks
// is answered from the blocking pool, never from the main thread).
class Registry {
public:
    explicit Registry(StatePtr state) : m_state(std::move(state)) {}

    template<typename Body>
    void command(std::string name, Body body)
    {
        add(std::move(name), std::move(body), false);
    }
    template<typename Body>
    void blocking(std::string name, Body body, std::string task_failure = "command task failed: {}")
    {
        add(std::move(name), std::move(body), true, std::move(task_failure));
    }

    // A command of a subsystem this build lacks: its arguments decode as declared (so a bad
    // argument is still refused as such), then it answers the unavailable text.
    void missing(std::string name, std::string subsystem, std::function<Result<void>(Invocation const&)> decode = {})
    {
        command(std::move(name), [subsystem = std::move(subsystem), decode](Invocation const& call) -> Result<Json> {
            if (decode)
                TRY(decode(call));
            return unavailable(call.name(), subsystem);
        });
    }

    // A settings command that stores one decoded argument in one field, without side effect.
    template<typename T>
    void field(std::string name, std::string key, T AppSettings::*member)
    {
        command(std::move(name), [state = m_state, key = std::move(key), member](Invocation const& call) -> Result<Json> {
            auto value = TRY(call.required<T>(key));
            TRY(sc::change_settings(state->settings, [&](AppSettings& s) { s.*member = value; }));
            return done();
        });
    }

    std::vector<CommandEntry> take() { return std::move(m_entries); }

private:
    template<typename Body>
    void add(std::string name, Body body, bool blocking, std::string task_failure = "command task failed: {}")
    {
        m_entries.push_back(CommandEntry { std::move(name), CommandBody(std::move(body)), blocking, std::move(task_failure) });
    }

    StatePtr m_state;
    std::vector<CommandEntry> m_entries;
};

constexpr char kShortcuts[] = "global shortcuts";
constexpr char kWindowStyle[] = "window styles";

// Rows 1 to 43: shortcut bindings and settings.
void register_settings(Registry& r, StatePtr const& st)
{
    r.command("change_binding", [st](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("id"));
        auto binding = TRY(call.required<std::string>("binding"));
        return sc::change_binding(st->settings_context, id, binding);
    });
    r.command("reset_binding", [st](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("id"));
        return sc::reset_binding(st->settings_context, id);
    });
    r.field("change_shortcut_activation_setting", "activation", &AppSettings::shortcut_activation);
    r.field("change_hold_threshold_ms_setting", "ms", &AppSettings::hold_threshold_ms);
    r.field("change_audio_feedback_setting", "enabled", &AppSettings::audio_feedback);
    r.field("change_audio_feedback_volume_setting", "volume", &AppSettings::audio_feedback_volume);
    r.command("change_sound_theme_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_sound_theme_setting(st->settings_context, TRY(call.required<std::string>("theme"))));
    });
    r.command("change_theme_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_theme_setting(st->settings_context, TRY(call.required<std::string>("theme"))));
    });
    r.command("change_start_hidden_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_start_hidden_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.command("change_autostart_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_autostart_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.field("change_translate_to_english_setting", "enabled", &AppSettings::translate_to_english);
    r.command("change_selected_language_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_selected_language_setting(st->settings_context, TRY(call.required<std::string>("language"))));
    });
    r.command("change_spoken_languages_setting", [st](Invocation const& call) -> Result<Json> {
        auto languages = TRY(call.required<std::vector<std::string>>("languages"));
        return answer(sc::change_spoken_languages_setting(st->settings_context, std::move(languages)));
    });
    r.command("change_overlay_position_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_overlay_position_setting(st->settings_context, TRY(call.required<std::string>("position"))));
    });
    r.command("change_overlay_style_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_overlay_style_setting(st->settings_context, TRY(call.required<std::string>("style"))));
    });
    r.command("change_debug_mode_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_debug_mode_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.field("change_word_correction_threshold_setting", "threshold", &AppSettings::word_correction_threshold);
    r.field("change_extra_recording_buffer_setting", "ms", &AppSettings::extra_recording_buffer_ms);
    r.command("change_language_detection_setting", [st](Invocation const& call) -> Result<Json> {
        auto mode = TRY(call.required<settings::LanguageDetectionMode>("mode"));
        return answer(sc::change_language_detection_setting(st->settings_context, mode));
    });
    r.command("change_language_detection_window_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_language_detection_window_setting(st->settings_context, TRY(call.required<std::uint32_t>("secs"))));
    });
    r.field("change_paste_delay_ms_setting", "ms", &AppSettings::paste_delay_ms);
    r.field("change_paste_delay_after_ms_setting", "ms", &AppSettings::paste_delay_after_ms);
    r.field("change_reliable_paste_setting", "enabled", &AppSettings::reliable_paste);
    r.command("change_paste_method_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_paste_method_setting(st->settings_context, TRY(call.required<std::string>("method"))));
    });
    r.command("get_available_typing_tools", [](Invocation const&) -> Result<Json> { return Json(sc::get_available_typing_tools()); });
    r.command("change_typing_tool_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_typing_tool_setting(st->settings_context, TRY(call.required<std::string>("tool"))));
    });
    r.command("change_external_script_path_setting", [st](Invocation const& call) -> Result<Json> {
        auto path = TRY(call.optional<std::string>("path"));
        return answer(sc::change_external_script_path_setting(st->settings_context, std::move(path)));
    });
    r.command("change_clipboard_handling_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_clipboard_handling_setting(st->settings_context, TRY(call.required<std::string>("handling"))));
    });
    r.field("change_auto_submit_setting", "enabled", &AppSettings::auto_submit);
    r.command("change_auto_submit_key_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_auto_submit_key_setting(st->settings_context, TRY(call.required<std::string>("key"))));
    });
    r.command("change_post_process_enabled_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_post_process_enabled_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.field("change_experimental_enabled_setting", "enabled", &AppSettings::experimental_enabled);

    r.command("change_post_process_base_url_setting", [st](Invocation const& call) -> Result<Json> {
        auto provider = TRY(call.required<std::string>("providerId"));
        auto url = TRY(call.required<std::string>("baseUrl"));
        return answer(sc::change_post_process_base_url_setting(st->settings_context, provider, url));
    });
    r.command("change_post_process_api_format_setting", [st](Invocation const& call) -> Result<Json> {
        auto provider = TRY(call.required<std::string>("providerId"));
        auto format = TRY(call.required<settings::PostProcessApiFormat>("apiFormat"));
        return answer(sc::change_post_process_api_format_setting(st->settings_context, provider, format));
    });
    r.command("change_post_process_api_key_setting", [st](Invocation const& call) -> Result<Json> {
        auto provider = TRY(call.required<std::string>("providerId"));
        auto key = TRY(call.required<std::string>("apiKey"));
        return answer(sc::change_post_process_api_key_setting(st->settings_context, provider, key));
    });
    r.command("change_post_process_model_setting", [st](Invocation const& call) -> Result<Json> {
        auto provider = TRY(call.required<std::string>("providerId"));
        auto model = TRY(call.required<std::string>("model"));
        return answer(sc::change_post_process_model_setting(st->settings_context, provider, model));
    });
    r.command("set_post_process_provider", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::set_post_process_provider(st->settings_context, TRY(call.required<std::string>("providerId"))));
    });
    // The provider's key travels only through the language-model client, which sends it over
    // https or to a server on this machine only.
    r.blocking("fetch_post_process_models", [st](Invocation const& call) -> Result<Json> {
        auto provider = TRY(call.required<std::string>("providerId"));
        return answer(llm_client::fetch_post_process_models(st->settings, provider));
    });
    r.command("add_post_process_prompt", [st](Invocation const& call) -> Result<Json> {
        auto name = TRY(call.required<std::string>("name"));
        auto prompt = TRY(call.required<std::string>("prompt"));
        auto added = TRY(sc::add_post_process_prompt(st->settings_context, name, prompt, st->services.clock->unix_ms()));
        return settings::to_json(added);
    });
    r.command("update_post_process_prompt", [st](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("id"));
        auto name = TRY(call.required<std::string>("name"));
        auto prompt = TRY(call.required<std::string>("prompt"));
        return answer(sc::update_post_process_prompt(st->settings_context, id, name, prompt));
    });
    r.command("delete_post_process_prompt", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::delete_post_process_prompt(st->settings_context, TRY(call.required<std::string>("id"))));
    });
    r.command("set_post_process_selected_prompt", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::set_post_process_selected_prompt(st->settings_context, TRY(call.required<std::string>("id"))));
    });
    r.command("update_custom_words", [st](Invocation const& call) -> Result<Json> {
        auto words = TRY(call.required<std::vector<std::string>>("words"));
        return answer(sc::update_custom_words(st->settings_context, std::move(words)));
    });
}

// Rows 44 to 58: the product's own commands.
void register_product(Registry& r, StatePtr const& st)
{
    r.command("update_korvid_settings", [st](Invocation const& call) -> Result<Json> {
        auto korvid = TRY(call.required<settings::KorvidSettings>("korvid", settings::parse_korvid_settings_arg));
        std::weak_ptr<managers::audio::AudioRecordingManager> recording = st->services.recording;
        auto rebuild = [recording](settings::VadBackend backend) {
            if (recording.expired())
                return;
            utils::TaskRunner::blocking_pool().spawn("vad-rebuild", [recording, backend](utils::CancelToken const&) {
                auto manager = recording.lock();
                if (!manager)
                    return;
                if (auto rebuilt = manager->restore_stream_after_vad_change(backend); rebuilt.is_error())
                    log::warn(sc::kLogTarget, "Korvid: Empfindlichkeit erst bei der nächsten Aufnahme aktiv ({})",
                        rebuilt.error().message());
            });
        };
        return answer(sc::update_korvid_settings(st->settings_context, std::move(korvid), rebuild));
    });
    r.command("get_korvid_latency_log_path", [st](Invocation const&) -> Result<Json> {
        return answer(statistics::get_korvid_latency_log_path(st->services.app_data_dir()));
    });
    r.command("korvid_today_stats", [st](Invocation const&) -> Result<Json> {
        auto folder = st->services.app_data_dir();
        auto const dir = folder ? std::optional<std::filesystem::path>(folder.value()) : std::nullopt;
        return statistics::korvid_today_stats(dir, *st->services.clock).to_json();
    });
    r.blocking("korvid_test_cleanup", [st](Invocation const& call) -> Result<Json> {
        auto text = TRY(call.required<std::string>("text"));
        auto category = TRY(call.required<settings::AppCategory>("category"));
        // The test names its category; no foreground window is consulted.
        cleanup::CleanupApp app { .settings = st->settings, .local_llm = st->services.local_llm.get(), .foreground = {} };
        return answer(cleanup::korvid_test_cleanup(app, text, category));
    });
    r.command("korvid_window_info", [st](Invocation const& call) -> Result<Json> {
        if (!st->services.hooks)
            return unavailable(call.name(), kWindowStyle);
        return st->services.hooks->window_info();
    });
    r.command("korvid_open_transparency_settings", [st](Invocation const& call) -> Result<Json> {
        if (!st->services.hooks)
            return unavailable(call.name(), kWindowStyle);
        TRY(st->services.hooks->open_transparency_settings());
        return done();
    });
    r.command("korvid_toggle_mic_mute", [](Invocation const&) -> Result<Json> { return Json(audio::korvid_toggle_mic_mute()); });
    auto training_app = [st] {
        training::TrainingApp app;
        if (auto folder = st->services.app_data_dir(); folder)
            app.data_folder = folder.value();
        app.open_folder = st->services.open_path;
        return app;
    };
    r.command("korvid_training_info", [training_app](Invocation const&) -> Result<Json> {
        return training::to_json(TRY(training::korvid_training_info(training_app())));
    });
    r.blocking("korvid_training_import_history", [st, training_app](Invocation const& call) -> Result<Json> {
        if (!st->services.history)
            return state_not_managed("historyManager", call.name());
        return answer(training::korvid_training_import_history(training_app(), *st->services.history));
    });
    r.blocking("korvid_open_training_dir", [training_app](Invocation const&) -> Result<Json> {
        return answer(training::korvid_open_training_dir(training_app()));
    });

    auto local_llm = [st](Invocation const& call) -> Result<local_llm::LocalLlm*> {
        if (!st->services.local_llm)
            return state_not_managed("localLlm", call.name());
        return st->services.local_llm.get();
    };
    r.blocking("korvid_local_llm_status", [local_llm](Invocation const& call) -> Result<Json> {
        return TRY(local_llm(call))->korvid_local_llm_status();
    });
    r.blocking("korvid_local_llm_download", [local_llm](Invocation const& call) -> Result<Json> {
        return answer(TRY(local_llm(call))->korvid_local_llm_download());
    });
    r.command("korvid_local_llm_cancel", [local_llm](Invocation const& call) -> Result<Json> {
        TRY(local_llm(call))->korvid_local_llm_cancel();
        return done();
    });
    r.blocking("korvid_local_llm_delete", [local_llm](Invocation const& call) -> Result<Json> {
        return answer(TRY(local_llm(call))->korvid_local_llm_delete());
    });
    r.command("korvid_set_translucency", [st](Invocation const& call) -> Result<Json> {
        auto translucency = TRY(call.required<settings::Translucency>("translucency"));
        if (!st->services.hooks)
            return unavailable(call.name(), kWindowStyle);
        TRY(st->services.hooks->set_translucency(translucency));
        return done();
    });
}

// Rows 59 to 82: shortcut control, further settings and input diagnostics.
void register_engine_and_switches(Registry& r, StatePtr const& st)
{
    r.command("suspend_all_bindings", [st](Invocation const&) -> Result<Json> { return answer(sc::suspend_all_bindings(st->settings_context)); });
    r.command("resume_all_bindings", [st](Invocation const&) -> Result<Json> { return answer(sc::resume_all_bindings(st->settings_context)); });
    r.field("change_mute_while_recording_setting", "enabled", &AppSettings::mute_while_recording);
    r.field("change_append_trailing_space_setting", "enabled", &AppSettings::append_trailing_space);
    r.field("change_lazy_stream_close_setting", "enabled", &AppSettings::lazy_stream_close);
    r.field("change_vad_enabled_setting", "enabled", &AppSettings::vad_enabled);
    r.field("change_long_form_chunking_setting", "enabled", &AppSettings::long_form_chunking);
    r.blocking("change_vad_backend_setting", [st](Invocation const& call) -> Result<Json> {
        auto backend = TRY(call.required<settings::VadBackend>("backend"));
        if (!st->audio_context.manager)
            return state_not_managed("recordingManager", call.name());
        TRY(audio::change_vad_backend_setting(st->audio_context, backend));
        return answer(sc::save_settings(st->settings));
    }, kAudioTaskFailure);
    r.field("change_filler_word_removal_enabled_setting", "enabled", &AppSettings::filler_word_removal_enabled);
    r.field("change_chinese_script_setting", "script", &AppSettings::chinese_script);
    r.command("change_app_language_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_app_language_setting(st->settings_context, TRY(call.required<std::string>("language"))));
    });
    r.command("change_update_checks_setting", [](Invocation const& call) -> Result<Json> {
        return answer(sc::change_update_checks_setting(TRY(call.required<bool>("enabled"))));
    });
    r.command("change_show_whats_new_on_update_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_show_whats_new_on_update_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.command("change_whats_new_last_seen_version_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_whats_new_last_seen_version_setting(st->settings_context, TRY(call.required<std::string>("version"))));
    });
    r.command("change_keyboard_implementation_setting", [st](Invocation const& call) -> Result<Json> {
        auto implementation = TRY(call.required<std::string>("implementation"));
        if (!st->services.shortcuts)
            return unavailable(call.name(), kShortcuts);
        return st->services.shortcuts->change_keyboard_implementation(implementation);
    });
    r.command("get_keyboard_implementation", [st](Invocation const&) -> Result<Json> { return Json(sc::get_keyboard_implementation(st->settings_context)); });
    r.command("change_show_tray_icon_setting", [st](Invocation const& call) -> Result<Json> {
        return answer(sc::change_show_tray_icon_setting(st->settings_context, TRY(call.required<bool>("enabled"))));
    });
    r.command("change_transcribe_accelerator_setting", [st](Invocation const& call) -> Result<Json> {
        auto accelerator = TRY(call.required<settings::TranscribeAcceleratorSetting>("accelerator"));
        return answer(sc::change_transcribe_accelerator_setting(st->settings_context, accelerator));
    });
    r.command("change_transcribe_gpu_device", [st](Invocation const& call) -> Result<Json> {
        auto device = TRY(call.optional<std::string>("device"));
        return answer(sc::change_transcribe_gpu_device(st->settings_context, std::move(device)));
    });
    r.blocking("get_available_accelerators", [st](Invocation const&) -> Result<Json> {
        return sc::get_available_accelerators(st->settings_context);
    }, "get_available_accelerators panicked");
    r.command("start_vesko_keys_recording", [st](Invocation const& call) -> Result<Json> {
        auto binding_id = TRY(call.required<std::string>("bindingId"));
        if (!st->services.shortcuts)
            return unavailable(call.name(), kShortcuts);
        TRY(st->services.shortcuts->start_key_recording(binding_id));
        return done();
    });
    r.command("stop_vesko_keys_recording", [st](Invocation const& call) -> Result<Json> {
        if (!st->services.shortcuts)
            return unavailable(call.name(), kShortcuts);
        TRY(st->services.shortcuts->stop_key_recording());
        return done();
    });
    r.command("get_secure_input_status", [](Invocation const&) -> Result<Json> {
        return secure_input::to_json(secure_input::get_secure_input_status());
    });
    r.command("run_keyboard_diagnostic", [](Invocation const& call) -> Result<Json> {
        auto duration = TRY(call.optional<std::uint32_t>("durationSecs"));
        return secure_input::to_json(TRY(secure_input::run_keyboard_diagnostic(duration)));
    });
}

// Rows 83 to 99: the application.
void register_application(Registry& r, StatePtr const& st)
{
    r.command("trigger_update_check", [st](Invocation const&) -> Result<Json> {
        app::trigger_update_check(st->app_context);
        return done();
    });
    r.command("show_main_window_command", [st](Invocation const&) -> Result<Json> {
        if (st->services.show_main_window)
            st->services.show_main_window();
        else
            log::error(kLogTarget, "Main window not found. Webview labels: []");
        return done();
    });
    r.blocking("cancel_operation", [st](Invocation const&) -> Result<Json> {
        if (st->services.cancel_current_operation)
            st->services.cancel_current_operation();
        else if (st->services.recording)
            st->services.recording->cancel_recording();
        return done();
    });
    r.command("is_portable", [](Invocation const&) -> Result<Json> { return Json(app::is_portable()); });
    r.command("is_update_checks_locked", [](Invocation const&) -> Result<Json> { return Json(true); });
    r.command("get_app_dir_path", [st](Invocation const&) -> Result<Json> { return answer(app::get_app_dir_path(st->app_context)); });
    r.command("get_app_settings", [st](Invocation const&) -> Result<Json> { return app::get_app_settings(st->app_context); });
    r.command("get_default_settings", [st](Invocation const&) -> Result<Json> { return app::get_default_settings(st->app_context); });
    r.command("get_log_dir_path", [st](Invocation const&) -> Result<Json> { return answer(app::get_log_dir_path(st->app_context)); });
    r.command("set_log_level", [st](Invocation const& call) -> Result<Json> {
        return answer(app::set_log_level(st->app_context, TRY(call.required<settings::LogLevel>("level"))));
    });
    r.blocking("open_recordings_folder", [st](Invocation const&) -> Result<Json> { return answer(app::open_recordings_folder(st->app_context)); });
    r.blocking("open_log_dir", [st](Invocation const&) -> Result<Json> { return answer(app::open_log_dir(st->app_context)); });
    r.blocking("open_app_data_dir", [st](Invocation const&) -> Result<Json> { return answer(app::open_app_data_dir(st->app_context)); });
    r.command("check_apple_intelligence_available", [](Invocation const&) -> Result<Json> { return Json(false); });
    r.command("initialize_input_injection", [st](Invocation const&) -> Result<Json> {
        auto& input = *st->input;
        if (input.try_lock()) {
            log::debug(kLogTarget, "Input injection already initialized");
            return done();
        }
        TRY(input.initialise(st->services.open_input_simulator));
        log::info(kLogTarget, "Input injection initialized successfully after permission grant");
        return done();
    });
    r.command("initialize_shortcuts", [st](Invocation const& call) -> Result<Json> {
        if (!st->services.shortcuts)
            return unavailable(call.name(), kShortcuts);
        st->services.shortcuts->initialize_shortcuts();
        return done();
    });
    r.command("complete_onboarding", [st](Invocation const&) -> Result<Json> {
        TRY(sc::change_settings(st->settings, [](AppSettings& s) { s.onboarding_completed = true; }));
        return done();
    });
}

// Rows 100 to 113: models.
void register_models(Registry& r, StatePtr const& st)
{
    auto manager = [st](Invocation const& call) -> Result<managers::model::ModelManager*> {
        if (!st->model_context.models)
            return state_not_managed("modelManager", call.name());
        return st->model_context.models.get();
    };
    // The commands that load or unload need the transcription manager too.
    auto context = [st, manager](Invocation const& call) -> Result<models::ModelCommandContext*> {
        TRY(manager(call));
        if (!st->model_context.transcription)
            return state_not_managed("transcriptionManager", call.name());
        return &st->model_context;
    };
    auto transcription = [st](Invocation const& call) -> Result<managers::transcription::TranscriptionManager*> {
        if (!st->services.transcription)
            return state_not_managed("transcriptionManager", call.name());
        return st->services.transcription;
    };

    r.command("get_available_models", [manager](Invocation const& call) -> Result<Json> {
        return models::get_available_models(*TRY(manager(call)));
    });
    r.command("get_model_info", [manager](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        return models::get_model_info(*TRY(manager(call)), id);
    });
    r.blocking("download_model", [st, manager](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        TRY(manager(call));
        return answer(models::download_model(st->model_context, id));
    });
    r.blocking("download_language_detector", [st, manager](Invocation const& call) -> Result<Json> {
        TRY(manager(call));
        return answer(models::download_language_detector(st->model_context));
    });
    r.command("is_language_detector_downloaded", [manager](Invocation const& call) -> Result<Json> {
        return Json(models::is_language_detector_downloaded(*TRY(manager(call))));
    });
    r.blocking("delete_model", [context](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        return answer(models::delete_model(*TRY(context(call)), id));
    });
    r.command("get_retired_models", [manager](Invocation const& call) -> Result<Json> {
        return models::get_retired_models(*TRY(manager(call)));
    });
    r.blocking("delete_retired_model", [manager](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        return answer(models::delete_retired_model(*TRY(manager(call)), id));
    });
    r.command("cancel_download", [manager](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        models::cancel_download(*TRY(manager(call)), id);
        return done();
    });
    r.blocking("set_active_model", [context](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        return answer(models::set_active_model(*TRY(context(call)), id));
    });
    r.command("get_current_model", [st](Invocation const&) -> Result<Json> {
        return Json(settings::get_settings(st->settings).selected_model);
    });
    r.command("get_transcription_model_status", [transcription](Invocation const& call) -> Result<Json> {
        auto current = TRY(transcription(call))->get_current_model();
        return current ? Json(*current) : Json(nullptr);
    });
    r.command("is_model_loading", [transcription](Invocation const& call) -> Result<Json> {
        return Json(TRY(transcription(call))->is_loading());
    });
    r.blocking("rescan_local_models", [manager](Invocation const& call) -> Result<Json> {
        return answer(models::rescan_local_models(*TRY(manager(call))));
    });
}

// Rows 114 to 131: audio.
void register_audio(Registry& r, StatePtr const& st)
{
    auto recording = [st](Invocation const& call) -> Result<audio::AudioCommandContext*> {
        if (!st->audio_context.manager)
            return state_not_managed("recordingManager", call.name());
        return &st->audio_context;
    };
    // The store-first commands change the setting before the stream work; both are saved.
    auto saved = [st](Result<void> result) -> Result<Json> {
        auto save = sc::save_settings(st->settings);
        TRY(result);
        return answer(save);
    };

    r.blocking("update_microphone_mode", [recording, saved](Invocation const& call) -> Result<Json> {
        auto always_on = TRY(call.required<bool>("alwaysOn"));
        return saved(audio::update_microphone_mode(*TRY(recording(call)), always_on));
    }, kAudioTaskFailure);
    r.command("get_microphone_mode", [st](Invocation const&) -> Result<Json> { return Json(audio::get_microphone_mode(st->audio_context)); });
    r.command("get_windows_microphone_permission_status", [](Invocation const&) -> Result<Json> {
        return audio::to_json(audio::get_windows_microphone_permission_status());
    });
    r.command("open_microphone_privacy_settings", [](Invocation const&) -> Result<Json> {
        TRY(audio::open_microphone_privacy_settings());
        return done();
    });
    r.blocking("get_available_microphones", [st](Invocation const&) -> Result<Json> {
        return audio::to_json(TRY(audio::get_available_microphones(st->audio_context)));
    }, kAudioTaskFailure);
    r.blocking("set_selected_microphone", [recording, saved](Invocation const& call) -> Result<Json> {
        auto name = TRY(call.required<std::string>("deviceName"));
        return saved(audio::set_selected_microphone(*TRY(recording(call)), name));
    }, kAudioTaskFailure);
    r.command("get_selected_microphone", [st](Invocation const&) -> Result<Json> { return Json(audio::get_selected_microphone(st->audio_context)); });
    r.blocking("get_available_output_devices", [st](Invocation const&) -> Result<Json> {
        return audio::to_json(TRY(audio::get_available_output_devices(st->audio_context)));
    }, kAudioTaskFailure);
    r.command("set_selected_output_device", [st](Invocation const& call) -> Result<Json> {
        audio::set_selected_output_device(st->audio_context, TRY(call.required<std::string>("deviceName")));
        return answer(sc::save_settings(st->settings));
    });
    r.command("get_selected_output_device", [st](Invocation const&) -> Result<Json> { return Json(audio::get_selected_output_device(st->audio_context)); });
    r.command("play_test_sound", [st](Invocation const& call) -> Result<Json> {
        audio::play_test_sound(st->audio_context, TRY(call.required<std::string>("soundType")));
        return done();
    });
    r.command("check_custom_sounds", [st](Invocation const&) -> Result<Json> {
        auto const sounds = audio::check_custom_sounds(st->audio_context);
        Json answer = Json::object();
        answer["start"] = sounds.start;
        answer["stop"] = sounds.stop;
        return answer;
    });
    r.command("set_clamshell_microphone", [st](Invocation const& call) -> Result<Json> {
        audio::set_clamshell_microphone(st->audio_context, TRY(call.required<std::string>("deviceName")));
        return answer(sc::save_settings(st->settings));
    });
    r.command("get_clamshell_microphone", [st](Invocation const&) -> Result<Json> { return Json(audio::get_clamshell_microphone(st->audio_context)); });
    r.command("is_recording", [st](Invocation const&) -> Result<Json> { return Json(audio::is_recording(st->audio_context)); });
    r.blocking("get_microphone_channels", [st](Invocation const& call) -> Result<Json> {
        auto name = TRY(call.required<std::string>("deviceName"));
        return answer(audio::get_microphone_channels(st->audio_context, name));
    }, kAudioTaskFailure);
    r.blocking("set_selected_channel", [recording](Invocation const& call) -> Result<Json> {
        auto channel = TRY(call.optional<std::uint16_t>("channel"));
        auto* context = TRY(recording(call));
        TRY(audio::set_selected_channel(*context, channel));
        return answer(sc::save_settings(context->settings));
    }, kAudioTaskFailure);
    r.blocking("change_airpods_mode_setting", [recording](Invocation const& call) -> Result<Json> {
        auto enabled = TRY(call.required<bool>("enabled"));
        auto* context = TRY(recording(call));
        TRY(audio::change_airpods_mode_setting(*context, enabled));
        return answer(sc::save_settings(context->settings));
    }, kAudioTaskFailure);
}

// Rows 132 to 148: transcription, history, platform and notices.
void register_transcription_history_notices(Registry& r, StatePtr const& st)
{
    auto transcription = [st](Invocation const& call) -> Result<managers::transcription::TranscriptionManager*> {
        if (!st->services.transcription)
            return state_not_managed("transcriptionManager", call.name());
        return st->services.transcription;
    };
    r.command("set_model_unload_timeout", [st](Invocation const& call) -> Result<Json> {
        auto timeout = TRY(call.required<settings::ModelUnloadTimeout>("timeout"));
        managers::transcription::set_model_unload_timeout(st->settings, timeout);
        return answer(sc::save_settings(st->settings));
    });
    r.command("get_model_load_status", [transcription](Invocation const& call) -> Result<Json> {
        auto* manager = TRY(transcription(call));
        auto current = manager->get_current_model();
        Json status = Json::object();
        status["is_loaded"] = current.has_value();
        status["current_model"] = current ? Json(*current) : Json(nullptr);
        return status;
    });
    r.command("get_language_status", [st](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::string>("modelId"));
        if (!st->services.models)
            return state_not_managed("modelManager", call.name());
        return language_detection::language_status_to_json(
            managers::transcription::get_language_status(st->settings, *st->services.models, id));
    });
    r.command("unload_model_manually", [transcription](Invocation const& call) -> Result<Json> {
        return answer(TRY(transcription(call))->unload_model_manually());
    });

    auto history = [st](Invocation const& call) -> Result<history::HistoryCommandContext*> {
        if (!st->history_context)
            return state_not_managed("historyManager", call.name());
        return &*st->history_context;
    };
    auto jobs = [st, history](Invocation const& call) -> Result<history::HistoryCommandContext*> {
        auto* context = TRY(history(call));
        if (!context->jobs)
            return state_not_managed("jobs", call.name());
        return context;
    };
    r.command("get_history_entries", [history](Invocation const& call) -> Result<Json> {
        auto cursor = TRY(call.optional<std::int64_t>("cursor"));
        auto limit = TRY(call.optional<std::uint64_t>("limit", read_size));
        return history::get_history_entries(*TRY(history(call)), cursor, limit);
    });
    r.command("toggle_history_entry_saved", [history](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::int64_t>("id"));
        return answer(history::toggle_history_entry_saved(*TRY(history(call)), id));
    });
    r.command("get_audio_file_path", [history](Invocation const& call) -> Result<Json> {
        auto name = TRY(call.required<std::string>("fileName"));
        return answer(history::get_audio_file_path(*TRY(history(call)), name));
    });
    r.command("delete_history_entry", [history](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::int64_t>("id"));
        return answer(history::delete_history_entry(*TRY(history(call)), id));
    });
    r.command("retry_history_entry_transcription", [jobs](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::int64_t>("id"));
        history::retry_history_entry_transcription(*TRY(jobs(call)), id);
        return done();
    });
    r.command("cancel_history_entry_transcription", [jobs](Invocation const& call) -> Result<Json> {
        auto id = TRY(call.required<std::int64_t>("id"));
        history::cancel_history_entry_transcription(*TRY(jobs(call)), id);
        return done();
    });
    r.blocking("transcribe_file", [jobs](Invocation const& call) -> Result<Json> {
        auto path = TRY(call.required<std::string>("path"));
        return history::transcribe_file(*TRY(jobs(call)), path);
    }, "Failed to read the file: {}");
    r.command("update_history_limit", [history](Invocation const& call) -> Result<Json> {
        auto limit = TRY(call.required<std::uint64_t>("limit", read_size));
        return answer(history::update_history_limit(*TRY(history(call)), limit));
    });
    r.command("update_recording_retention_period", [history](Invocation const& call) -> Result<Json> {
        auto period = TRY(call.required<std::string>("period"));
        return answer(history::update_recording_retention_period(*TRY(history(call)), period));
    });

    r.command("is_laptop", [](Invocation const&) -> Result<Json> { return Json(false); });

    r.command("get_active_notices", [st](Invocation const&) -> Result<Json> {
        Json list = Json::array();
        for (auto const& notice : st->services.notices->active())
            list.push_back(notices::notice_to_json(notice));
        return list;
    });
    r.command("dismiss_notice", [st](Invocation const& call) -> Result<Json> {
        static auto const sources = notice_source_names();
        static auto const codes = notice_code_names();
        auto source = TRY(call.required<notices::NoticeSource>("source", [](Json const& v) {
            return read_named<notices::NoticeSource>(v, sources);
        }));
        auto code = TRY(call.required<notices::NoticeCode>("code", [](Json const& v) {
            return read_named<notices::NoticeCode>(v, codes);
        }));
        st->services.notices->clear(source, notices::NoticeCodeFilter::only(code));
        return done();
    });
    r.command("dismiss_overlay_notice", [st](Invocation const&) -> Result<Json> {
        st->services.notices->dismiss_overlay_notice();
        return done();
    });
    r.command("get_shortcut_binding_instructions", [st](Invocation const&) -> Result<Json> {
        namespace wl = platform::wayland;
        auto const settings = settings::get_settings(st->settings);
        auto const transcribe = settings.bindings.find("transcribe");
        auto const binding = transcribe != settings.bindings.end() ? transcribe->second.current_binding : std::string();
        auto const executable = platform::system::executable_path();
        auto const desktop = wl::detect_desktop(wl::session_capabilities(), wl::process_desktop_environment());
        auto const instructions = wl::binding_instructions(desktop,
            (executable ? *executable : platform::system::running_program()).string(), binding);
        return Json { { "desktop", wl::desktop_name(instructions.desktop) }, { "config_file", instructions.config_file },
            { "lines", instructions.lines }, { "toggle_command", instructions.toggle_command },
            { "trigger_description", wl::portal_trigger_for(binding) } };
    });
    r.command("get_session_diagnostics", [](Invocation const&) -> Result<Json> {
        namespace wl = platform::wayland;
        auto const& capabilities = wl::session_capabilities();
        auto const desktop = wl::detect_desktop(capabilities, wl::process_desktop_environment());
        Json mechanisms = Json::array();
        for (auto const& [interface, version] : wl::mechanisms(capabilities))
            mechanisms.push_back({ { "interface", interface }, { "version", version ? Json(version) : Json(nullptr) } });
        auto const roads = wl::session_roads(capabilities, desktop);
        return Json { { "session", wl::session_name(capabilities.session) }, { "reason", capabilities.reason },
            { "display", capabilities.display }, { "desktop", wl::desktop_name(desktop) }, { "mechanisms", mechanisms },
            { "roads", { { "typing", roads.typing }, { "clipboard", roads.clipboard }, { "shortcuts", roads.shortcuts },
                           { "foreground_app", roads.foreground_app }, { "overlay", roads.overlay } } } };
    });
    r.field("change_session_override_setting", "session", &AppSettings::session_override);
    r.blocking("open_models_folder", [st](Invocation const&) -> Result<Json> { return answer(app::open_models_folder(st->app_context)); });
    r.blocking("korvid_storage_status", [st](Invocation const&) -> Result<Json> { return app::korvid_storage_status(st->app_context); });
    // The desktop's dialog waits for the user: the blocking pool waits with it.
    r.blocking("request_remote_desktop_permission", [](Invocation const&) -> Result<Json> {
        namespace wl = platform::wayland;
        auto const& session = wl::session_capabilities();
        if (session.session != wl::SessionKind::Wayland || session.virtual_keyboard || !session.portal_remote_desktop)
            return Json(false);
        TRY(wl::remote_desktop_keyboard(session));
        return Json(true);
    });
}

}

Error state_not_managed(std::string_view parameter, std::string_view command)
{
    return Error::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        parameter, command);
}

std::vector<CommandEntry> register_commands(CommandServices services)
{
    if (!services.app_data_dir || !services.log_dir || !services.open_path) {
        auto const process = app::process_app_context(*services.settings);
        if (!services.app_data_dir)
            services.app_data_dir = process.app_data_dir;
        if (!services.log_dir)
            services.log_dir = process.log_dir;
        if (!services.open_path)
            services.open_path = process.open_path;
    }
    if (!services.clock)
        services.clock = utils::system_clock();
    if (!services.notices)
        services.notices = std::make_shared<notices::NoticeStore>(services.events);
    if (!services.open_input_simulator)
        services.open_input_simulator = [] { return platform::wayland::open_session_input(); };
    auto state = std::make_shared<State>(std::move(services));
    Registry registry(state);
    register_settings(registry, state);
    register_product(registry, state);
    register_engine_and_switches(registry, state);
    register_application(registry, state);
    register_models(registry, state);
    register_audio(registry, state);
    register_transcription_history_notices(registry, state);
    return registry.take();
}

std::unique_ptr<CommandDispatcher> make_command_dispatcher(CommandServices services)
{
    return std::make_unique<CommandDispatcher>(register_commands(std::move(services)));
}

}
