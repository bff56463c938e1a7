#include "lib/setup.hpp"

#include "actions/actions.hpp"
#include "audio_feedback/feedback_sounds.hpp"
#include "credentials/credential_store.hpp"
#include "korvid/window_style/window_style.hpp"
#include "language_detection/language_codes.hpp"
#include "lib/cancel_operation.hpp"
#include "lib/core_init.hpp"
#include "lib/dictation.hpp"
#include "lib/main_window.hpp"
#include "lib/run.hpp"
#include "lib/tray_icon.hpp"
#include "managers/audio/level_meter.hpp"
#include "managers/transcription/engine_init.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "portable/portable.hpp"
#include "portable/private_data.hpp"
#include "settings/settings_store.hpp"
#include "shell/store.hpp"
#include "shortcut/handler.hpp"
#include "shortcut/shortcut.hpp"
#include "signal_handle/signal_handle.hpp"
#include "system_languages/system_languages.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <thread>

namespace korvid {

std::string system_languages_payload(std::vector<std::string> const& preferred_tags)
{
    std::vector<std::string> languages;
    for (auto const& tag : preferred_tags) {
        if (languages.size() == 3)
            break;
        auto code = language_detection::normalize_language_code(tag);
        if (settings::is_catalog_language(code) && std::find(languages.begin(), languages.end(), code) == languages.end())
            languages.push_back(std::move(code));
    }
    if (std::find(languages.begin(), languages.end(), "en") == languages.end())
        languages.emplace_back("en");
    Json script = nullptr;
    for (auto const& tag : preferred_tags) {
        if (auto const found = settings::chinese_script_for_language(tag)) {
            script = std::string(settings::stored_name(*found));
            break;
        }
    }
    Json payload { { "languages", languages }, { "chinese_script", script } };
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string system_languages_script()
{
    return "window.__VESKO_SYSTEM_LANGUAGES__ = "
        + system_languages_payload(system_languages::system_language_list().languages) + ";";
}

namespace {

// One set of global shortcuts for the run; they are registered when the page asks
// (`initialize_shortcuts`), not here.
void assemble_shortcuts(App& app)
{
    auto shortcuts = std::make_unique<shortcut::ShortcutApp>();
    shortcuts->settings = app.core.settings.get();
    shortcuts->coordinator.with_locked([&](auto& slot) { slot = app.coordinator; });
    shortcuts->action_for = actions::find_action;
    shortcuts->dictation = app.dictation;
    shortcuts->is_recording = [&app] { return app.core.recording && app.core.recording->is_recording(); };
    shortcuts->events = app.events;
    shortcuts->notices = app.core.notices;
    shortcuts->tasks = &utils::TaskRunner::blocking_pool();
    app.shortcuts = std::move(shortcuts);

    // A Wayland desktop with the GlobalShortcuts portal binds the keys itself; elsewhere, and where
    // its session cannot start, the X11 service (on Wayland it hears Xwayland windows only).
    namespace wl = platform::wayland;
    auto const& session = wl::session_capabilities();
    Result<std::unique_ptr<shell::GlobalShortcutService>> service = Error("no portal");
    if (session.session == wl::SessionKind::Wayland && session.portal_global_shortcuts) {
        service = wl::open_portal_global_shortcuts(app.main_loop);
        if (!service)
            log::warn(shortcut::kLogTarget, "The desktop's global shortcuts are not available: {}", service.error().message());
    }
    if (!service)
        service = shell::open_x11_global_shortcuts(app.main_loop);
    if (service) {
        app.shell_shortcuts = std::move(service).value();
        app.shortcuts->shell_shortcuts = app.shell_shortcuts.get();
    } else {
        log::warn(shortcut::kLogTarget, "The shell's global shortcuts are not available: {}", service.error().message());
    }
}

// The portals' tokens (the RemoteDesktop restore token, the GlobalShortcuts session token) live
// in the application's store beside the settings.
void remember_portal_tokens(shell::KeyValueStore& store)
{
    platform::wayland::set_portal_memory({
        [&store](std::string const& key) -> std::optional<std::string> {
            auto value = store.get(key);
            if (!value || !value->is_string())
                return std::nullopt;
            return value->get<std::string>();
        },
        [&store](std::string const& key, std::string const& value) { store.set(key, Json(value)); },
    });
}

void start_engine_initialisation(App& app)
{
    std::thread([&app] {
        if (!app.core.transcription)
            return;
        managers::transcription::init_transcription_engine(*app.core.transcription);
        (void)app.core.transcription->list_compute_devices();
    }).detach();
}

void settle_first_visibility(App& app, CliArgs const& cli, settings::AppSettings const& settings)
{
    // Linux asks no microphone consent of its own, so a downloaded model never forces the
    // window open for onboarding.
    bool const show = !(cli.start_hidden || settings.start_hidden);
    if (!settings.show_tray_icon || show || cli.no_tray)
        show_main_window(app);
}

}

Result<void> setup_windowed(App& app, CliArgs const& cli)
{
    // Every manager keeps its files in the data folder: one that cannot be written is named,
    // with what to do, before a manager fails on it with a bare "Permission denied".
    if (auto const folder = portable::app_data_dir()) {
        if (auto const problem = portable::data_folder_problem(*folder))
            fatal_startup_error(*problem);
    }
    TRY(create_main_window(app));

    // The settings store is opened once here; core initialisation keeps it.
    auto store = settings::open_app_settings_store(credentials::open_platform_credential_store());
    if (!store)
        fatal_startup_error(store.error().message());
    app.core.settings = std::move(store).value();
    remember_portal_tokens(app.core.settings->key_value_store());
    audio_feedback::spawn_prewarm(*app.core.settings);

    window_style::apply_window_style(app.main_loop, *app.windows, kMainWindowLabel,
        settings::get_settings(*app.core.settings).korvid.translucency);
    window_style::disable_browser_accelerators(app.main_loop, *app.windows, kMainWindowLabel);
    auto settings = settings::get_settings(*app.core.settings);
    window_style::apply_window_theme(app.main_loop, *app.windows, settings.theme);

    if (cli.debug) {
        settings.debug_mode = true;
        settings.log_level = settings::LogLevel::Trace;
    }
    log::set_file_log_level(static_cast<std::uint8_t>(5 - static_cast<int>(settings.log_level)));
    log::set_debug_mode(settings.debug_mode);

    initialize_core_logic(app);
    start_dictation_pipeline(app);
    assemble_shortcuts(app);
    managers::audio::set_overlay_enabled(settings.overlay_style != settings::OverlayStyle::None);
    start_engine_initialisation(app);

    if (cli.no_tray)
        set_tray_visibility(app, false);
    settle_first_visibility(app, cli, settings);

    // At the first start a release finds nothing held and a cancellation nothing running.
    if (auto const verbs = cli.verbs(); !verbs.empty() && (verbs.front().kind == CliVerbKind::Toggle || verbs.front().kind == CliVerbKind::Press))
        signal_handle::send_cli_verb(app.coordinator.get(), verbs.front());
    return {};
}

}
