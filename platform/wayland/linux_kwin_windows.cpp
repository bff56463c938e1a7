// The foreground application on KDE Plasma. KWin tells no ordinary Wayland client which window
// is active (no foreign-toplevel protocol; its window-management protocol is kept for Plasma's
// own shell), but it runs scripts that a client loads through its Scripting D-Bus interface. Our
// script reports every activation, and each caption change of the active window, back to an
// object of ours on the session bus; only calls from KWin's own connection are believed, so no
// other program can pass for the window in front.

#include "platform/wayland/layers.hpp"
#include "platform/wayland/portal_request.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <condition_variable>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace korvid::platform::wayland {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::session";
constexpr char kKwinName[] = "org.kde.KWin";
// The path and interface are used twice, to register the object and to fill in the script, so both
// sides change together.
constexpr char kObjectPath[] = "/org/korvid/ActiveWindow";
constexpr char kInterface[] = "org.korvid.ActiveWindow";
// KWin runs the script at once and it reports the active window as it starts.
constexpr std::chrono::milliseconds kFirstReportBound { 3000 };

// The interface name must equal kInterface, and the four strings must match both the script's
// callDBus arguments and the format that on_call unpacks. GDBus turns away a call with another
// signature before it reaches on_call.
constexpr char kInterfaceXml[] = R"(<node>
  <interface name="org.korvid.ActiveWindow">
    <method name="Report">
      <arg type="s" name="id" direction="in"/>
      <arg type="s" name="caption" direction="in"/>
      <arg type="s" name="resource_class" direction="in"/>
      <arg type="s" name="pid" direction="in"/>
    </method>
  </interface>
</node>)";

// KWin 5 names the active window a client, KWin 6 a window; every value goes as a string, since
// the script's numbers would reach D-Bus as doubles.
constexpr char kScript[] = R"(var korvidService = "%s";
function korvidReport(window) {
    if (!window) {
        callDBus(korvidService, "%s", "%s", "Report", "", "", "", "");
        return;
    }
    callDBus(korvidService, "%s", "%s", "Report", String(window.internalId), String(window.caption),
        String(window.resourceClass), String(window.pid));
}
// A window's caption changes while it stays active (a browser's page, a terminal's command):
// the active one's changes are reported too.
var korvidActive = null;
function korvidCaptionChanged() {
    korvidReport(korvidActive);
}
function korvidActivated(window) {
    try {
        if (korvidActive)
            korvidActive.captionChanged.disconnect(korvidCaptionChanged);
    } catch (gone) {
    }
    korvidActive = window ? window : null;
    if (korvidActive)
        korvidActive.captionChanged.connect(korvidCaptionChanged);
    korvidReport(korvidActive);
}
(workspace.windowActivated || workspace.clientActivated).connect(korvidActivated);
korvidActivated(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
)";

struct Window {
    std::string caption;
    std::string resource_class;
    std::optional<pid_t> pid;
};

// Resolves a well-known name to the unique name of the connection that owns it now, of the form
// ":1.23". Messages carry the unique name as their sender, so on_call can compare only with that.
Result<std::string> name_owner(GDBusConnection* bus, char const* name)
{
    GError* error = nullptr;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs,
        nullptr, &error);
    if (!owner) {
        // The message belongs to the GError, so the text is built before the error is cleared.
        auto failure = Error::format("{} is not on the session bus: {}", name, error ? error->message : "unknown error");
        g_clear_error(&error);
        return failure;
    }
    char const* unique = nullptr;
    // "&s" lends a pointer into `owner`, so the string is copied before the variant is released.
    g_variant_get(owner, "(&s)", &unique);
    std::string text = unique;
    g_variant_unref(owner);
    return text;
}

// A floating `parameters` is consumed by the call, so callers pass a fresh g_variant_new and do
// not release it; null stands for no arguments. No reply type is demanded, so a caller that
// unpacks the reply must know its format.
Result<portal::Variant> call_kwin(GDBusConnection* bus, char const* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kKwinName, "/Scripting", "org.kde.kwin.Scripting", method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        auto failure = Error::format("KWin's scripting refused {}: {}", method, error ? error->message : "unknown error");
        g_clear_error(&error);
        return failure;
    }
    return portal::Variant(reply);
}

// Holds what KWin's script last reported. Reports come in through on_call on m_thread, while the
// queries run on the callers' threads, so m_mutex guards the first-report flag, the active id and
// both maps. Queries do not ask KWin anything; they read the last report.
class KwinWindows final : public focus::WindowSystem {
public:
    explicit KwinWindows(GDBusConnection* bus) : m_bus(bus) { }

    ~KwinWindows() override
    {
        // The script is unloaded first, while the object it calls is still served. An empty name
        // means that start() failed before it reached the loading.
        if (!m_plugin.empty())
            (void)call_kwin(m_bus, "unloadScript", g_variant_new("(s)", m_plugin.c_str()));
        if (m_loop) {
            // The quit is queued on the loop's own context. Called directly, it could come before
            // g_main_loop_run has begun, which would then set the loop running again and leave
            // join() waiting forever.
            g_main_context_invoke(m_context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, m_loop);
            m_thread.join();
            g_main_loop_unref(m_loop);
        }
        if (m_context)
            g_main_context_unref(m_context);
        if (!m_script.empty()) {
            std::error_code ignored;
            std::filesystem::remove(m_script, ignored);
        }
    }

    // The order matters: m_kwin is set before the object is served, because on_call reads it
    // without a lock, and the object is served before the script runs, because the script reports
    // at once. When a step fails, the destructor undoes the earlier ones.
    Result<void> start()
    {
        m_kwin = TRY(name_owner(m_bus, kKwinName));
        TRY(serve());
        TRY(write_script());
        m_plugin = "korvid-active-window-" + std::to_string(::getpid());
        // A script of an earlier run of ours may still be loaded under the same name.
        (void)call_kwin(m_bus, "unloadScript", g_variant_new("(s)", m_plugin.c_str()));
        auto loaded = TRY(call_kwin(m_bus, "loadScript", g_variant_new("(ss)", m_script.c_str(), m_plugin.c_str())));
        // The id starts at -1, so it counts as a failure unless the reply puts a valid number
        // there.
        gint32 id = -1;
        g_variant_get(loaded.get(), "(i)", &id);
        if (id < 0)
            return Error("KWin did not load the script that reports the active window");
        TRY(call_kwin(m_bus, "start", nullptr));
        std::unique_lock lock(m_mutex);
        // The predicate covers a report that arrived before the wait began. A report that no
        // window is active also counts, so an empty desktop does not run into the time limit.
        if (!m_reported.wait_for(lock, kFirstReportBound, [&] { return m_first_report; }))
            return Error("KWin's script did not report the active window");
        return {};
    }

    std::optional<focus::WindowId> active_window() override
    {
        std::lock_guard lock(m_mutex);
        return m_active;
    }
    std::optional<focus::WindowId> focused_control(focus::WindowId) override { return std::nullopt; }
    bool exists(focus::WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        // A window is known from its first report on, so one that has not been in front gives
        // false.
        return m_windows.contains(id);
    }
    bool is_minimised(focus::WindowId) override { return false; }
    bool contains(focus::WindowId window, focus::WindowId control) override { return window == control; }
    // KWin activates windows only for its own scripts and the user; the text goes to the window
    // in front.
    void request_activation(focus::WindowId) override { }
    void set_keyboard_focus(focus::WindowId) override { }
    std::string title(focus::WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(id);
        return found == m_windows.end() ? std::string() : found->second.caption;
    }
    std::optional<pid_t> process_id(focus::WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(id);
        return found == m_windows.end() ? std::nullopt : found->second.pid;
    }
    std::optional<std::string> application_id(focus::WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_windows.find(id);
        if (found == m_windows.end() || found->second.resource_class.empty())
            return std::nullopt;
        return found->second.resource_class;
    }

private:
    // The object lives on a thread and main context of its own, so reports arrive whether or not
    // the application's main loop is turning.
    Result<void> serve()
    {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<Result<void>> registered;
        auto done = registered.get_future();
        m_thread = utils::spawn_named_thread("kwin-windows", [this, node, &registered] {
            // GDBus delivers an object's calls to the context that is the thread's default at
            // registration. Both the push and the registration therefore happen on this thread;
            // without the push the calls would go to the global default context.
            g_main_context_push_thread_default(m_context);
            static GDBusInterfaceVTable const vtable { &KwinWindows::on_call, nullptr, nullptr, {} };
            GError* error = nullptr;
            guint const id = g_dbus_connection_register_object(m_bus, kObjectPath, node->interfaces[0], &vtable, this, nullptr, &error);
            if (!id) {
                registered.set_value(Error::format("The active-window object cannot be served: {}", error ? error->message : "unknown"));
                g_clear_error(&error);
            } else {
                registered.set_value({});
                g_main_loop_run(m_loop);
                // Unregistered on the thread that served it, after the loop has ended, so no
                // on_call is running at this point.
                g_dbus_connection_unregister_object(m_bus, id);
            }
            g_main_context_pop_thread_default(m_context);
        });
        // Waits until the registration has succeeded or failed. The thread uses `node` only before
        // it sets the result, so the node can be released right after.
        auto result = done.get();
        g_dbus_node_info_unref(node);
        if (!result) {
            // After a failed registration the thread ends without running the loop. Clearing
            // m_loop keeps the destructor from joining a second time; the context is left for it
            // to release.
            m_thread.join();
            g_main_loop_unref(m_loop);
            m_loop = nullptr;
        }
        return result;
    }

    Result<void> write_script()
    {
        char const* runtime = g_get_user_runtime_dir();
        m_script = std::filesystem::path(runtime) / ("korvid-kwin-" + std::to_string(::getpid()) + ".js");
        char const* unique = g_dbus_connection_get_unique_name(m_bus);
        // The five places are filled in order: the service once, then path and interface for the
        // empty report, and again for the full one. The service is our unique name, so no
        // well-known name has to be owned.
        auto const text = fmt::sprintf(kScript, unique, kObjectPath, kInterface, kObjectPath, kInterface);
        // O_TRUNC clears what an earlier process with the same pid left behind, O_NOFOLLOW refuses
        // a symbolic link at this name, and 0600 keeps the file to its owner.
        int const fd = ::open(m_script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return Error::format("The script for KWin cannot be written to {}", m_script.string());
        // A short write counts as a failure too, so KWin is not given half a script.
        bool const written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written)
            return Error::format("The script for KWin cannot be written to {}", m_script.string());
        return {};
    }

    static void on_call(GDBusConnection*, char const* sender, char const*, char const*, char const*, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<KwinWindows*>(data);
        // m_kwin holds a unique name, which the bus itself stamps on messages as the sender. The
        // invocation must be answered once on either path, as the answer also gives up our hold on
        // it.
        if (!sender || self->m_kwin != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                "Only KWin reports the active window");
            return;
        }
        char const *id = nullptr, *caption = nullptr, *resource_class = nullptr, *pid = nullptr;
        // The four pointers borrow from `parameters`, so report() makes its copies before the
        // invocation is answered.
        g_variant_get(parameters, "(&s&s&s&s)", &id, &caption, &resource_class, &pid);
        self->report(id, caption, resource_class, pid);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void report(std::string const& id, std::string caption, std::string resource_class, std::string const& pid)
    {
        {
            std::lock_guard lock(m_mutex);
            // Set before the id is looked at, so that an empty report also ends the wait in
            // start().
            m_first_report = true;
            if (id.empty()) {
                m_active.reset();
            } else {
                // Entries are not removed from m_ids, so its size plus one is a number not yet
                // given out. The first id seen gets 1, a second gets 2, and the first one seen
                // again keeps 1 while its caption and class are replaced.
                auto [known, added] = m_ids.try_emplace(id, m_ids.size() + 1);
                Window& window = m_windows[known->second];
                window.caption = std::move(caption);
                window.resource_class = std::move(resource_class);
                char* end = nullptr;
                long const number = std::strtol(pid.c_str(), &end, 10);
                // The whole text must be a positive number. "1234" gives 1234; "", "undefined" and
                // "12x" fail the checks on `end`, and "0" or "-1" the one on `number`.
                window.pid = end != pid.c_str() && *end == '\0' && number > 0 ? std::optional<pid_t>(static_cast<pid_t>(number))
                                                                               : std::nullopt;
                m_active = known->second;
            }
        }
        // Notified after the lock is released, so the woken start() does not run straight into a
        // held mutex.
        m_reported.notify_all();
    }

    GDBusConnection* m_bus;
    std::string m_kwin; // KWin's unique name: the only sender believed
    std::string m_plugin;
    std::filesystem::path m_script;
    GMainContext* m_context { nullptr };
    // Not null only while m_thread has to be stopped and joined.
    GMainLoop* m_loop { nullptr };
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_reported;
    bool m_first_report { false };
    std::optional<focus::WindowId> m_active;
    std::map<std::string, focus::WindowId> m_ids; // KWin's internal id, ours
    std::map<focus::WindowId, Window> m_windows;
};

}

Result<std::unique_ptr<focus::WindowSystem>> open_kwin_window_system()
{
    auto* bus = TRY(portal::session_bus());
    auto windows = std::make_unique<KwinWindows>(bus);
    // On failure `windows` is destroyed on return, which unloads the script, stops the thread and
    // removes the file, as far as start() had got.
    TRY(windows->start());
    return std::unique_ptr<focus::WindowSystem>(std::move(windows));
}

}
