/*
 * Connects the tray icon and its menu to the running application. Building the tray creates the
 * AppIndicator first, then a controller that reads its inputs from the settings, notices, models
 * and transcription, and then joins the two through a backend. A menu click comes back as an item
 * id, for which a fresh set of callbacks on the application is built and passed to the tray code.
 * The other entry points go through the controller held in the application, and without one they
 * have no effect or answer false.
 */
#include "lib/tray_icon.hpp"

#include "platform/clipboard/clipboard.hpp"
#include "platform/wayland/session_layers.hpp"
#include "lib/cancel_operation.hpp"
#include "lib/commands/registration.hpp"
#include "lib/main_window.hpp"
#include "shortcut/settings_commands/settings_commands.hpp"
#include "tray/shell_tray_backend.hpp"
#include "tray/tray_actions.hpp"
#include "tray/tray_sources.hpp"
#include "utils/logging.hpp"

namespace korvid {

namespace {

tray::TrayActivity activity_of(TrayIconState state)
{
    switch (state) {
    case TrayIconState::Recording: return tray::TrayActivity::Recording;
    case TrayIconState::Transcribing: return tray::TrayActivity::Transcribing;
    // Idle leaves the switch for the final return, which also answers for a value outside the
    // enumeration.
    case TrayIconState::Idle: break;
    }
    return tray::TrayActivity::Idle;
}

bool desktop_uses_light_theme() { return !shell::desktop_uses_dark_theme(); }

tray::TrayActionServices action_services(App& app)
{
    tray::TrayActionServices services;
    services.settings = app.core.settings.get();
    services.tray = app.tray_state;
    services.quit = [&app] { app.exit(0); };
    services.show_main_window = [&app] { show_main_window(app); };
    services.cancel_current_operation = [&app] { cancel_current_operation(app); };
    services.switch_active_model = [&app](std::string const& id) {
        commands::models::ModelCommandContext context { app.core.models,
            commands::make_transcription_control(*app.core.transcription), app.core.notices, app.core.downloads };
        return commands::models::switch_active_model(context, id);
    };
    services.emit_settings_changed = [&app](std::string const& code) -> Result<void> {
        shortcut::settings_commands::SettingsCommandContext context { *app.core.settings, *app.events, nullptr, nullptr,
            &*app.core.transcription };
        // A failed change returns here with its error, so the tray is synchronised only after the
        // change succeeded.
        TRY(shortcut::settings_commands::change_selected_language_setting(context, code));
        request_tray_sync(app);
        return {};
    };
    services.current_model = [&app] { return app.core.transcription->get_current_model(); };
    services.file_job_running = [&app] { return app.core.transcription->is_busy(); };
    services.unload_model = [&app] { app.core.transcription->unload_model(); };
    services.history_database = [&app] { return app.core.history->database_path(); };
    services.write_clipboard = [&app](std::string const& text) -> Result<void> {
        // The clipboard is opened at the first copy and then kept in the application; a failed
        // start returns before the assignment, so the next copy tries again.
        if (!app.clipboard)
            app.clipboard = TRY(platform::wayland::start_session_clipboard());
        return app.clipboard->write_text(text);
    };
    // AppIndicator gives the icon no click of its own.
    services.version_shows_main_window = true;
    return services;
}

}

Result<void> create_tray_icon(App& app)
{
    auto const icon = tray::tray_icon_path(tray::TrayActivity::Idle, false, desktop_uses_light_theme());
    shell::TrayOptions options;
    options.id = kTrayId;
    options.icon = app.resource_dir / icon;
    options.tooltip = tray::version_label();
    options.on_menu_item = [&app](std::string const& id) { handle_tray_menu_event(app, id); };
    app.tray = TRY(shell::create_appindicator_tray(std::move(options)));

    // Both transcription callbacks test for a manager first, so a snapshot taken without one reads
    // as no model loaded and not busy.
    tray::TraySources sources { app.core.settings.get(), app.core.notices, app.core.models,
        [&app] { return app.core.transcription && app.core.transcription->get_current_model().has_value(); },
        [&app] { return app.core.transcription && app.core.transcription->is_busy(); }, desktop_uses_light_theme };
    app.tray_state = tray::TrayController::create({ &app.main_loop, app.resource_dir,
        [sources] { return tray::read_tray_inputs(sources); } });
    app.tray_state->attach_backend(std::make_shared<tray::ShellTrayBackend>(*app.tray));
    // Attached last, so a sync asked for by a notice finds the controller with its backend in
    // place.
    app.core.notices->attach_tray_sync([&app] { request_tray_sync(app); });
    return {};
}

void handle_tray_menu_event(App& app, std::string const& item_id)
{
    if (!app.tray_state)
        return;
    tray::handle_tray_menu_event(action_services(app), item_id);
}

void request_tray_sync(App& app)
{
    if (app.tray_state)
        app.tray_state->request_sync();
}

void set_tray_visibility(App& app, bool visible)
{
    // The controller is looked up inside the main-thread step, so what counts is whether it exists
    // when that step runs.
    app.on_main([&app, visible] {
        if (app.tray_state)
            app.tray_state->set_visibility(visible);
    });
}

void set_tray_icon_state(App& app, TrayIconState state)
{
    if (app.tray_state)
        app.tray_state->set_activity(activity_of(state));
}

}

namespace korvid {

bool dictation_active(App& app) { return app.tray_state && app.tray_state->activity() != tray::TrayActivity::Idle; }

}
