/*
 * Runs the windowed application as one sequence that ends the process itself. The instance socket
 * is claimed before GTK is initialised, so a start that can be handed over ends early; starts
 * arriving meanwhile wait in a relay. Then the application object, its web windows and its event
 * emitter are built, in that order because each uses the one before, and setup runs. Only after
 * setup does the relay get its handler, which moves each start onto the main loop. When the loop
 * ends, the listener is dropped, the settings are flushed and the process exits without running
 * destructors.
 */
#include "lib/windowed.hpp"

#include "lib/app.hpp"
#include "lib/app_events.hpp"
#include "lib/cancel_operation.hpp"
#include "lib/core_init.hpp"
#include "lib/main_window.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "platform/system/system.hpp"
#include "shell/shell_event_emitter.hpp"
#include "shell/single_instance.hpp"
#include "shell/store.hpp"
#include "signal_handle/signal_handle.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>

namespace korvid {

namespace fs = std::filesystem;

fs::path resolve_frontend_dir(fs::path const& resource_dir)
{
    // An empty variable counts as unset, so only a non-empty value replaces the folder beside the
    // resources.
    if (char const* override_dir = std::getenv("KORVID_FRONTEND_DIR"); override_dir && *override_dir)
        return override_dir;
    return resource_dir / "frontend";
}

namespace {

// Second starts that arrive before the application is ready wait here for it.
class SecondStartRelay {
public:
    // Called by the instance listener. Whether to queue or to call is decided under the lock, so a
    // start cannot slip into the queue after set_handler has emptied it.
    void deliver(shell::SecondStart start)
    {
        std::unique_lock lock(m_mutex);
        if (!m_handler) {
            m_pending.push_back(std::move(start));
            return;
        }
        // The handler is copied and then called with the lock released, so it may take its time or
        // call back into the relay without blocking other deliveries.
        auto handler = m_handler;
        lock.unlock();
        handler(std::move(start));
    }

    void set_handler(std::function<void(shell::SecondStart)> handler)
    {
        std::deque<shell::SecondStart> pending;
        {
            // Storing the handler and taking the queue happen under one lock: a start is either in
            // the swapped queue or sees the handler, so none is lost or delivered twice.
            std::lock_guard lock(m_mutex);
            m_handler = handler;
            pending.swap(m_pending);
        }
        for (auto& start : pending)
            handler(std::move(start));
    }

private:
    std::mutex m_mutex;
    std::function<void(shell::SecondStart)> m_handler;
    std::deque<shell::SecondStart> m_pending;
};

std::string current_folder()
{
    // The overload with an error code does not throw for an unreadable folder, for example one
    // that was deleted; the start then carries an empty folder.
    std::error_code error;
    auto const folder = fs::current_path(error);
    return error ? std::string() : folder.string();
}

// Hands the start over and ends when another instance runs; else the listener (or none, with a
// warning, when the socket cannot be had: the program still runs).
std::unique_ptr<shell::SingleInstance> claim_single_instance(
    std::vector<std::string> const& arguments, std::shared_ptr<SecondStartRelay> relay)
{
    auto const socket = shell::instance_socket_path(kAppId);
    if (!socket) {
        log::warn(shell::kSingleInstanceLogTarget, "Running without single-instance handling: {}",
            socket.error().message());
        return nullptr;
    }
    // The callback holds its own share of the relay, so the relay lives as long as the listener
    // that calls it.
    auto acquired = shell::SingleInstance::acquire(*socket, { arguments, current_folder() },
        [relay](shell::SecondStart start) { relay->deliver(std::move(start)); });
    if (!acquired) {
        log::warn(shell::kSingleInstanceLogTarget, "Running without single-instance handling: {}",
            acquired.error().message());
        return nullptr;
    }
    if (auto const* failed = std::get_if<shell::SingleInstance::HandOverFailed>(&*acquired)) {
        // Running beside an instance that does not answer would make two of everything.
        log::error(shell::kSingleInstanceLogTarget, "Another instance is running but did not take the start over: {}",
            failed->reason);
        // _Exit does not flush the C streams, so this is done by hand; otherwise buffered log
        // lines could be lost. Status 1 tells the caller that the request was not taken, while a
        // completed hand-over below ends with 0.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (std::holds_alternative<shell::SingleInstance::HandedOver>(*acquired)) {
        log::info(shell::kSingleInstanceLogTarget, "Handed the start over to the running instance");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return std::move(std::get<shell::SingleInstance::Primary>(*acquired).listener);
}

// Turns an empty handler into one that replies with an error, so the windows can call their
// command handler without testing it.
shell::CommandHandler not_found_unless(shell::CommandHandler commands)
{
    if (commands)
        return commands;
    // The shell's own answer for a name no command layer knows.
    return [](shell::CommandCall call, shell::CommandReply reply) {
        reply(Error::format("Command {} not found", call.name));
    };
}

struct TestHooks {
    App* app;
    fs::path folder;
};

void write_shell_dump(TestHooks const& hooks)
{
    // The tray entry is null when no tray was created, which lets a reader tell that case from a
    // tray with an empty description.
    Json dump { { "windows", hooks.app->windows->describe() },
        { "tray", hooks.app->tray ? hooks.app->tray->describe() : Json(nullptr) }, { "pid", ::getpid() } };
    if (auto written = shell::write_file_atomically(hooks.folder / "shell.json", dump.dump(2) + "\n"); !written)
        log::warn(kAppLogTarget, "Test hook: {}", written.error().message());
}

// Runs a pending "main-script.js" in the main window's page and writes what it gave.
void run_main_script(TestHooks const& hooks)
{
    auto const script_file = hooks.folder / "main-script.js";
    std::ifstream file(script_file);
    if (!file)
        return;
    std::string const script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    std::error_code error;
    // The script is removed before it is evaluated, so a later signal does not run it again;
    // without a new file that signal only writes the dump.
    fs::remove(script_file, error);
    auto const result_file = hooks.folder / "main-script.result";
    // The result path is captured by value because the result may arrive after this function has
    // returned.
    hooks.app->windows->evaluate(kMainWindowLabel, script, [result_file](Result<std::string> result) {
        auto const text = result ? *result : "error: " + result.error().message();
        if (auto written = shell::write_file_atomically(result_file, text + "\n"); !written)
            log::warn(kAppLogTarget, "Test hook: {}", written.error().message());
    });
}

void install_test_hooks(App& app)
{
    char const* folder = std::getenv(kTestHooksEnvVar);
    if (!folder || !*folder)
        return;
    // Never freed: both signal sources stay installed for the rest of the process and keep using
    // this pointer.
    auto* hooks = new TestHooks { &app, folder };
    // GLib runs these callbacks from the main loop and not inside the signal handler itself, so
    // they may allocate, read files and touch the windows. The script is started before the dump
    // is written.
    g_unix_signal_add(SIGUSR1, [](gpointer data) -> gboolean {
        run_main_script(*static_cast<TestHooks*>(data));
        write_shell_dump(*static_cast<TestHooks*>(data));
        return G_SOURCE_CONTINUE;
    }, hooks);
    g_unix_signal_add(SIGUSR2, [](gpointer data) -> gboolean {
        auto const& hooks = *static_cast<TestHooks*>(data);
        std::ifstream file(hooks.folder / "tray-click");
        std::string item;
        // Only the first line is used, without its line break. If the file cannot be read, the
        // item stays empty and is tried as such.
        std::getline(file, item);
        if (!hooks.app->tray || !hooks.app->tray->activate(item))
            log::warn(kAppLogTarget, "Test hook: no tray item \"{}\" to click", item);
        return G_SOURCE_CONTINUE;
    }, hooks);
    // Once the loop runs: the first dump also tells a test that start-up is complete.
    g_idle_add([](gpointer data) -> gboolean {
        write_shell_dump(*static_cast<TestHooks*>(data));
        return G_SOURCE_REMOVE;
    }, hooks);
}

void forward_logs_to_web_views(App& app)
{
    log::set_webview_forwarder([&app](log::Level level, std::string_view target, std::string_view message) {
        if (!app.windows)
            return;
        // The target and message are views, so they are copied into the payload before posting;
        // the posted step runs later, when the logger's text may be gone. Posting also keeps the
        // emit on the main loop, whichever thread logged.
        Json payload { { "level", static_cast<int>(level) }, { "target", std::string(target) },
            { "message", std::string(message) } };
        app.main_loop.post([&app, payload = std::move(payload)] { app.windows->emit("log://log", payload); });
    });
}

}

void run_windowed(CliArgs const& cli, std::vector<std::string> arguments, CommandHandlerFactory commands)
{
    auto relay = std::make_shared<SecondStartRelay>();
    // Does not return when another instance holds the socket. A null result means this process
    // runs without a listener, and the relay then receives nothing.
    auto instance = claim_single_instance(arguments, relay);

    auto loop = shell::GtkMainLoop::initialise();
    if (!loop)
        fatal_startup_error(fmt::format("error while building the application: {}", loop.error().message()));
    show_startup_errors_in_a_window();
    // The application lives until the process ends: detached threads may still reach it.
    auto* app = new App(**loop);
    auto const executable = platform::system::executable_path();
    app->resource_dir = resolve_resource_dir(executable ? executable->parent_path() : fs::current_path());
    app->frontend_dir = resolve_frontend_dir(app->resource_dir);
    if (std::error_code error; !fs::is_directory(app->frontend_dir, error))
        log::warn(shell::kShellLogTarget, "The front end's pages were not found in {}", app->frontend_dir.string());

    shell::WebWindowsConfig config;
    config.asset_root = app->frontend_dir;
    config.user_script = system_languages_script();
    config.commands = not_found_unless(commands ? commands(*app) : shell::CommandHandler {});
    // The history is looked up at each request, because it may not exist yet when the windows are
    // configured; until then there is no recordings folder.
    config.recordings_root = [app]() -> std::optional<fs::path> {
        if (!app->core.history)
            return std::nullopt;
        return app->core.history->recordings_dir();
    };
    config.on_close_requested = [app](std::string const& label) { handle_close_requested(*app, label); };
    config.on_theme_changed = [app](std::string const&, bool dark) { handle_theme_changed(*app, dark); };
    app->windows = std::make_unique<shell::WebWindows>(std::move(config));
    app->events = std::make_shared<AppEventEmitter>(std::make_shared<shell::ShellEventEmitter>(**loop, *app->windows));
    forward_logs_to_web_views(*app);
    app->launch_at_login = std::make_unique<shell::LaunchAtLogin>(
        kAppId, kAppDisplayName, executable ? *executable : platform::system::running_program());

    if (auto set_up = setup_windowed(*app, cli); !set_up)
        fatal_startup_error(fmt::format("error while building the application: {}", set_up.error().message()));

    signal_handle::SecondStartActions actions;
    actions.coordinator = [app] { return app->coordinator; };
    actions.cancel_current_operation = [app] { cancel_current_operation(*app); };
    actions.show_main_window = [app] { show_main_window(*app); };
    // Set after setup, so that queued starts find the coordinator and the main window. The handler
    // may run on the listener's thread, hence the post; the start is moved into the step to
    // outlive this call.
    relay->set_handler([app, actions](shell::SecondStart start) {
        app->main_loop.post([actions, start = std::move(start)] {
            signal_handle::handle_second_instance(actions, start.arguments, start.working_folder);
        });
    });
    install_test_hooks(*app);

    int const code = (*loop)->run();
    log::info(kAppLogTarget, "Exiting with code {}", code);
    // The listener goes first, so this process stops taking starts before it saves and ends.
    instance.reset();
    if (app->core.settings) {
        if (auto flushed = app->core.settings->flush(); !flushed)
            log::warn(kAppLogTarget, "Could not save the settings at exit: {}", flushed.error().message());
    }
    std::fflush(nullptr);
    // Ends without destructors or exit handlers, so detached threads do not meet half-destroyed
    // objects. Whatever must survive has to be written before this line, as the settings and the
    // streams are.
    std::_Exit(code);
}

}
