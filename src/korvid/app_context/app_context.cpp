/*
 * Looks up the window in front, turns its title and program name into UTF-8 text, and passes both
 * to the category rules to tell whether it is a terminal.
 */
#include "korvid/app_context/app_context.hpp"
#include "korvid/cleanup/app_category.hpp"
#include "settings/settings_store.hpp"
#include "utils/utf8.hpp"

namespace korvid::app_context {

std::string image_file_name(std::string const& path)
{
    auto const cut = path.find_last_of("/\\");
    // "C:\Tools\wt.exe" gives "wt.exe"; a path without a separator comes back whole.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

AppContext foreground_app(clipboard::TextOutput const& app)
{
    if (!app.windows)
        return {};
    auto const window = app.windows->active_window();
    if (!window)
        return {};
    AppContext context;
    context.window_title = utils::utf8_lossy(app.windows->title(*window));
    // The application id is asked for only without a process id; a process whose path cannot be
    // read leaves the name empty.
    if (auto pid = app.windows->process_id(*window)) {
        if (auto path = platform::focus::process_image_path(*pid))
            context.process_name = utils::utf8_lossy(image_file_name(*path));
    } else if (auto application = app.windows->application_id(*window)) {
        // Wayland tells no process, only the application's own name.
        context.process_name = utils::utf8_lossy(*application);
    }
    return context;
}

bool foreground_is_terminal(clipboard::TextOutput const& app)
{
    if (!app.windows)
        return false;
    auto const context = foreground_app(app);
    std::vector<settings::AppRule> rules;
    // Without settings the list stays empty, and the built-in tables alone decide.
    if (app.settings)
        rules = settings::get_settings(*app.settings).korvid.app_rules;
    return cleanup::match_app_rule_category({ context.process_name, context.window_title }, rules)
        == settings::AppCategory::Terminal;
}

}
