/*
 * Describes the main window to the shell's window list and routes later show, hide and theme
 * requests to it, to the tray or to the overlay. The window starts invisible, so it appears only
 * through a later show. Windows are addressed by label through the shared App, and showing is
 * handed to the main thread.
 */
#include "lib/main_window.hpp"

#include "lib/run.hpp"
#include "lib/tray_icon.hpp"
#include "portable/portable.hpp"
#include "utils/debug_text.hpp"
#include "utils/logging.hpp"

namespace korvid {

Result<void> create_main_window(App& app)
{
    shell::WindowSpec spec;
    spec.label = kMainWindowLabel;
    spec.page = "/";
    spec.title = kAppDisplayName;
    spec.width = 920;
    spec.height = 684;
    spec.min_size = { 720, 644 };
    spec.resizable = true;
    spec.maximizable = true;
    spec.visible = false;
    spec.decorations = false;
    spec.transparent = true;
    // Only a portable data directory gives the web view its own "webview" folder there; otherwise
    // data_dir keeps the default of WindowSpec.
    if (auto const portable = portable::data_dir())
        spec.data_dir = *portable / "webview";
    return app.windows->create(spec);
}

void show_main_window(App& app)
{
    bool const ran = app.on_main([&app] {
        auto& windows = *app.windows;
        if (!windows.has(kMainWindowLabel)) {
            log::error(kAppLogTarget, "Main window not found. Webview labels: {}",
                utils::debug_list(windows.labels(), [](std::string const& label) { return utils::debug_quoted(label); }));
            return;
        }
        // The three steps are independent: a failed unminimise is logged, and show and focus are
        // still tried.
        if (auto done = windows.unminimize(kMainWindowLabel); !done)
            log::error(kAppLogTarget, "Failed to unminimize webview window: {}", done.error().message());
        if (auto done = windows.show(kMainWindowLabel); !done)
            log::error(kAppLogTarget, "Failed to show webview window: {}", done.error().message());
        if (auto done = windows.focus(kMainWindowLabel); !done)
            log::error(kAppLogTarget, "Failed to focus webview window: {}", done.error().message());
    });
    // Failures inside the closure are logged there; this branch covers only the case where on_main
    // reports that it could not take the closure.
    if (!ran)
        log::error(kAppLogTarget, "Failed to show webview window: {}", utils::kMainThreadGone);
}

// The label comes from the window being closed, so this is not limited to the main window. A
// failed hide is dropped without a log line.
void handle_close_requested(App& app, std::string const& label)
{
    // No window is ever closed: the application keeps running in the tray.
    (void)app.windows->hide(label);
}

void handle_theme_changed(App& app, bool dark)
{
    log::info(kAppLogTarget, "Theme changed to: {}", dark ? "Dark" : "Light");
    request_tray_sync(app);
}

void hide_recording_overlay(App& app)
{
    if (app.overlay)
        app.overlay->hide_recording_overlay();
}

void show_overlay_for_state(App& app, overlay::OverlayMode state)
{
    if (app.overlay)
        app.overlay->show_for_state(state);
}

}
