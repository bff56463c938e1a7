#include "lib/core_init.hpp"

#include "events/event_names.hpp"
#include "autostart/autostart.hpp"
#include "lib/run.hpp"
#include "lib/tray_icon.hpp"
#include "managers/audio/level_meter.hpp"
#include "overlay/shell_overlay_window.hpp"
#include "platform/wayland/session.hpp"
#include "portable/portable.hpp"
#include "shell/message_dialog.hpp"
#include "utils/logging.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvid {

namespace {

// Set once on the main thread before the first window, read there.
bool g_startup_errors_in_a_window = false;

}

void show_startup_errors_in_a_window() { g_startup_errors_in_a_window = true; }

void fatal_startup_error(std::string const& text)
{
    log::error(kAppLogTarget, "{}", text);
    std::fprintf(stderr, "korvid: %s\n", text.c_str());
    std::fflush(stderr);
    // Started from a menu, the program has no terminal: a line on standard error alone would
    // leave the user with nothing that opened and no word why.
    if (g_startup_errors_in_a_window)
        shell::show_error_dialog("Korvid", text);
    std::_Exit(101);
}

void create_recording_overlay(App& app)
{
    if (!shell::monitor_under_cursor()) {
        log::debug(kOverlayLogTarget, "Failed to determine overlay position, not creating overlay window");
        return;
    }
    auto spec = overlay::overlay_window_spec();
    if (auto const portable = portable::data_dir())
        spec.data_dir = *portable / "webview";
    if (auto created = app.windows->create(spec); !created) {
        log::debug(kOverlayLogTarget, "Failed to create recording overlay window: {}", created.error().message());
        return;
    }
    log::debug(kOverlayLogTarget, "Recording overlay window created successfully (hidden)");
    overlay::OverlayOptions options;
    options.main = &app.main_loop;
    options.settings = app.core.settings.get();
    options.window = std::make_shared<overlay::ShellOverlayWindow>(*app.windows);
    options.overlay_enabled = [] { return managers::audio::overlay_enabled(); };
    app.overlay = overlay::RecordingOverlay::create(std::move(options));
    app.core.notices->attach_overlay(app.overlay);
}

void initialize_core_logic(App& app)
{
    AppCoreOptions options;
    options.events = app.events;
    options.with_history = true;
    options.resource_dir = app.resource_dir;
    // The background jobs wait while a dictation keeps the engine busy, and tell the tray.
    options.dictation_active = [&app] { return dictation_active(app); };
    options.request_tray_sync = [&app] { request_tray_sync(app); };
    if (app.core.settings) {
        options.open_settings = [&app]() -> Result<std::unique_ptr<settings::SettingsStore>> {
            return std::move(app.core.settings);
        };
    }
    if (auto built = build_app_core(app.core, std::move(options)); !built)
        fatal_startup_error(built.error().message());
    // The session's layers are chosen once, on first use (the tray below is the first): the
    // stored choice is given before. Only the windowed application has layers of a session.
    switch (settings::get_settings(*app.core.settings).session_override) {
    case settings::SessionOverride::Auto: platform::wayland::prefer_session(std::nullopt); break;
    case settings::SessionOverride::X11: platform::wayland::prefer_session(platform::wayland::SessionKind::X11); break;
    case settings::SessionOverride::Wayland: platform::wayland::prefer_session(platform::wayland::SessionKind::Wayland); break;
    }
    // A model file copied into the models folder while the window is open appears without a restart.
    if (auto watched = app.core.models->watch_models_folder(); !watched)
        log::warn(managers::model::kLogTarget, "{}", watched.error().message());

    if (auto tray = create_tray_icon(app); !tray)
        fatal_startup_error(tray.error().message());
    request_tray_sync(app);

    auto const settings = settings::get_settings(*app.core.settings);
    if (!settings.show_tray_icon)
        set_tray_visibility(app, false);

    for (auto const event : { events::ModelStateChanged::name, events::ModelDownloadComplete::name, events::ModelDeleted::name,
             events::ModelsUpdated::name })
        app.events->listen(std::string(event), [&app](Json const&) { request_tray_sync(app); });

    autostart::apply_autostart_setting(app.launch_at_login.get(), settings.autostart_enabled);
    create_recording_overlay(app);
}

}
