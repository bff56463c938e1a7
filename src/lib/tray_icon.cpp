#include "lib/tray_icon.hpp"

#include "lib/cancel_operation.hpp"
#include "lib/main_window.hpp"
#include "utils/logging.hpp"


namespace korvid {

namespace {

// The tray's state until the tray keeps its own.
std::atomic<TrayIconState> g_icon_state { TrayIconState::Idle };

std::string_view state_name(TrayIconState state)
{
    switch (state) {
    case TrayIconState::Recording: return "recording";
    case TrayIconState::Transcribing: return "transcribing";
    case TrayIconState::Idle: break;
    }
    return "idle";
}

bool desktop_uses_light_theme()
{
    return !shell::desktop_uses_dark_theme();
}

}

std::filesystem::path tray_icon_path(std::filesystem::path const& resource_dir, TrayIconState state, bool light_theme)
{
    auto const name = fmt::format("tray_{}{}.png", state_name(state), light_theme ? "_dark" : "");
    auto const path = resource_dir / "resources" / name;
    std::error_code error;
    if (state != TrayIconState::Idle && !std::filesystem::exists(path, error))
        return tray_icon_path(resource_dir, TrayIconState::Idle, light_theme);
    return path;
}

Result<void> create_tray_icon(App& app)
{
    shell::TrayOptions options;
    options.id = kTrayId;
    options.icon = tray_icon_path(app.resource_dir, TrayIconState::Idle, desktop_uses_light_theme());
    options.tooltip = fmt::format("{} v{}", kAppDisplayName, kAppVersion);
    options.on_menu_item = [&app](std::string const& id) { handle_tray_menu_event(app, id); };
    app.tray = TRY(shell::create_appindicator_tray(std::move(options)));
    // A desktop tray shows no left-click action, so the menu's first item opens the window.
    app.tray->set_menu({
        { "settings", fmt::format("Open {}", kAppDisplayName) },
        { "cancel", "Cancel" },
        { "quit", "Quit" },
    });
    return {};
}

void handle_tray_menu_event(App& app, std::string const& item_id)
{
    if (item_id == "quit")
        app.exit(0);
    else if (item_id == "settings")
        show_main_window(app);
    else if (item_id == "cancel")
        cancel_current_operation(app);
    else
        log::debug(kTrayLogTarget, "Unhandled tray menu item: {}", item_id);
}

void request_tray_sync(App& app)
{
    app.main_loop.post([&app] {
        if (!app.tray)
            return;
        auto const icon = tray_icon_path(app.resource_dir, g_icon_state.load(), desktop_uses_light_theme());
        if (auto set = app.tray->set_icon(icon); !set)
            log::warn(kTrayLogTarget, "Failed to set the tray icon: {}", set.error().message());
    });
}

void set_tray_visibility(App& app, bool visible)
{
    app.on_main([&app, visible] {
        if (!app.tray)
            return;
        if (auto done = app.tray->set_visible(visible); !done) {
            log::error(kTrayLogTarget, "Failed to set tray visibility: {}", done.error().message());
            return;
        }
        log::info(kTrayLogTarget, "Tray visibility set to: {}", visible);
    });
}

void set_tray_icon_state(App& app, TrayIconState state)
{
    g_icon_state = state;
    request_tray_sync(app);
}

}
