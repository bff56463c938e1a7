/*
 * Connects the commands of the pages to the running application. The handler passes each call to
 * one `LazyDispatcher`, which builds the real dispatcher once settings and history exist and
 * answers with an error until then. `services_of` gathers what that dispatcher works with: the
 * services drawn from the core, plus adapters that forward window, tray, autostart and shortcut
 * operations. The adapters and callbacks hold plain references into the `App`, so it must outlive
 * the handler.
 */
#include "lib/command_handler.hpp"

#include "autostart/autostart.hpp"
#include "korvid/window_style/window_style.hpp"
#include "lib/app.hpp"
#include "lib/cancel_operation.hpp"
#include "lib/commands/registration.hpp"
#include "lib/main_window.hpp"
#include "lib/tray_icon.hpp"
#include "shortcut/commands.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/vesko_keys.hpp"

#include <mutex>

namespace korvid {

namespace {

namespace sc = shortcut::settings_commands;

class ShellHooks final : public sc::AppHooks {
public:
    explicit ShellHooks(App& app) : m_app(app) {}

    void apply_window_theme(settings::Theme theme) override
    {
        window_style::apply_window_theme(m_app.main_loop, *m_app.windows, theme);
    }
    void apply_autostart_setting(bool enabled) override
    {
        autostart::apply_autostart_setting(m_app.launch_at_login.get(), enabled);
    }
    // The `korvid::` prefix is needed here and in `set_tray_visibility`: inside the class the bare
    // name would find the member, which hides the free function of the same name.
    void request_tray_sync() override { korvid::request_tray_sync(m_app); }
    // The overlay is placed and styled each time it is shown; nothing waits on a change.
    void schedule_overlay_update() override {}
    void set_tray_visibility(bool visible) override { korvid::set_tray_visibility(m_app, visible); }
    Json window_info() override { return window_style::korvid_window_info(m_app.main_loop, *m_app.windows); }
    Result<void> set_translucency(settings::Translucency translucency) override
    {
        return window_style::korvid_set_translucency(m_app.main_loop, *m_app.windows, translucency);
    }
    Result<void> open_transparency_settings() override { return window_style::korvid_open_transparency_settings(); }

private:
    App& m_app;
};

// Forwards to the free shortcut functions over one `ShortcutApp`, which it does not own. Where a
// function returns a record, `TRY` passes an error on unchanged and only a success is converted to
// JSON.
class ShortcutOperationsOf final : public sc::ShortcutOperations {
public:
    explicit ShortcutOperationsOf(shortcut::ShortcutApp& shortcuts) : m_shortcuts(shortcuts) {}

    Result<void> register_shortcut(settings::ShortcutBinding const& binding) override
    {
        return shortcut::register_shortcut(m_shortcuts, binding);
    }
    Result<void> unregister_shortcut(settings::ShortcutBinding const& binding) override
    {
        return shortcut::unregister_shortcut(m_shortcuts, binding);
    }
    void suspend_all_shortcuts() override { shortcut::suspend_all_shortcuts(m_shortcuts); }
    void resume_all_shortcuts() override { shortcut::resume_all_shortcuts(m_shortcuts); }
    Result<Json> change_binding(std::string const& id, std::string const& binding) override
    {
        return shortcut::to_json(TRY(shortcut::change_binding(m_shortcuts, id, binding)));
    }
    void initialize_shortcuts() override { shortcut::initialize_shortcuts(m_shortcuts); }
    Result<Json> change_keyboard_implementation(std::string const& implementation) override
    {
        return shortcut::to_json(TRY(shortcut::change_keyboard_implementation_setting(m_shortcuts, implementation)));
    }
    // Only the main window's pages may record keys; recording ends when that window goes.
    Result<void> start_key_recording(std::string const& binding_id) override
    {
        return shortcut::vesko_keys::start_recording(m_shortcuts, binding_id, "main");
    }
    Result<void> stop_key_recording() override { return shortcut::vesko_keys::stop_recording(m_shortcuts); }

private:
    shortcut::ShortcutApp& m_shortcuts;
};

commands::CommandServices services_of(App& app)
{
    auto services = commands::CommandServices::from_core(app.core);
    services.events = app.events;
    services.hooks = std::make_shared<ShellHooks>(app);
    // Looked at once, when the dispatcher is built: shortcuts created after that moment do not get
    // an adapter here.
    if (app.shortcuts)
        services.shortcuts = std::make_shared<ShortcutOperationsOf>(*app.shortcuts);
    services.show_main_window = [&app] { show_main_window(app); };
    services.cancel_current_operation = [&app] { cancel_current_operation(app); };
    services.resource_dir = app.resource_dir;
    return services;
}

// Stands in for the dispatcher because the handler is made before the core has been assembled.
// Building is put off to a call that finds the core ready, and the result is kept for later calls.
class LazyDispatcher {
public:
    explicit LazyDispatcher(App& app) : m_app(app) {}

    void handle(shell::CommandCall call, shell::CommandReply reply)
    {
        auto* dispatcher = get();
        if (!dispatcher) {
            // A refused call still gets its reply, so the page is not left waiting. Nothing is
            // remembered of it; the page has to send the command again.
            reply(Error::format("Command {} cannot run yet: the application is still starting", call.name));
            return;
        }
        // Runs after `get` has released the mutex, so a slow command does not hold up calls from
        // other threads.
        dispatcher->handle(std::move(call), std::move(reply));
    }

private:
    commands::CommandDispatcher* get()
    {
        // The lock lets simultaneous first calls build just one dispatcher. The raw pointer stays
        // valid after the lock is gone, because `m_dispatcher` is never replaced or reset once it
        // is set.
        std::lock_guard lock(m_mutex);
        // Both parts must exist: with settings but no history yet, this returns null and the next
        // call checks again.
        if (!m_dispatcher && m_app.core.settings && m_app.core.history)
            m_dispatcher = commands::make_command_dispatcher(services_of(m_app));
        return m_dispatcher.get();
    }

    App& m_app;
    std::mutex m_mutex;
    std::unique_ptr<commands::CommandDispatcher> m_dispatcher;
};

}

CommandHandlerFactory windowed_command_handler()
{
    return [](App& app) -> shell::CommandHandler {
        // Lives as long as the application: the shell keeps the handler for the whole run.
        auto dispatcher = std::make_shared<LazyDispatcher>(app);
        // The lambda owns a share of the dispatcher, so copies of the handler use the same
        // instance and mutex.
        return [dispatcher](shell::CommandCall call, shell::CommandReply reply) {
            dispatcher->handle(std::move(call), std::move(reply));
        };
    };
}

}
