#include "vesko-keys/listener/session_watcher.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vesko::keys {

namespace {

// Owns a GLib main context on a thread of its own, so that the program's own main loop (or
// the lack of one) never decides whether changes arrive.
class LogindWatcher final : public SessionWatcher {
public:
    static std::shared_ptr<LogindWatcher> create()
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return nullptr;
        }
        // A restart of the system bus must not end the program, only the watching.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        return std::shared_ptr<LogindWatcher>(new LogindWatcher(bus));
    }

    ~LogindWatcher() override
    {
        // Through the context, so that a quit before the loop has begun is not lost.
        g_main_context_invoke(
            m_context, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        if (m_thread.joinable())
            m_thread.join();
        g_dbus_connection_signal_unsubscribe(m_bus, m_sleep_subscription);
        g_dbus_connection_signal_unsubscribe(m_bus, m_lock_subscription);
        g_dbus_connection_signal_unsubscribe(m_bus, m_unlock_subscription);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_object_unref(m_bus);
    }

    void set_callback(Callback callback) override
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }

private:
    explicit LogindWatcher(GDBusConnection* bus)
        : m_bus(bus)
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
    {
        // Signals are dispatched in the context that was the thread default when subscribing.
        g_main_context_push_thread_default(m_context);
        m_sleep_subscription = g_dbus_connection_signal_subscribe(m_bus, "org.freedesktop.login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        auto const session = session_path();
        char const* path = session.empty() ? nullptr : session.c_str();
        m_lock_subscription = g_dbus_connection_signal_subscribe(m_bus, "org.freedesktop.login1",
            "org.freedesktop.login1.Session", "Lock", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        m_unlock_subscription = g_dbus_connection_signal_subscribe(m_bus, "org.freedesktop.login1",
            "org.freedesktop.login1.Session", "Unlock", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
            nullptr);
        g_main_context_pop_thread_default(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }

    // This session's object, so that another user's lock screen does not count; empty (every
    // session) when logind does not know the id.
    std::string session_path()
    {
        char const* id = std::getenv("XDG_SESSION_ID");
        if (!id || !*id)
            return {};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return {};
        }
        char const* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string result = path ? path : "";
        g_variant_unref(reply);
        return result;
    }

    static void on_signal(GDBusConnection*, char const*, char const*, char const*, char const* signal,
        GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<LogindWatcher*>(data);
        SessionChange change;
        if (std::strcmp(signal, "PrepareForSleep") == 0) {
            gboolean starting = FALSE;
            g_variant_get(parameters, "(b)", &starting);
            if (starting)
                return; // going to sleep; the resume is what matters
            change = SessionChange::Resumed;
        } else if (std::strcmp(signal, "Lock") == 0) {
            change = SessionChange::Locked;
        } else {
            change = SessionChange::Unlocked;
        }
        std::lock_guard lock(self->m_mutex);
        if (self->m_callback)
            self->m_callback(change);
    }

    GDBusConnection* m_bus;
    GMainContext* m_context;
    GMainLoop* m_loop;
    guint m_sleep_subscription { 0 };
    guint m_lock_subscription { 0 };
    guint m_unlock_subscription { 0 };
    std::thread m_thread;
    std::mutex m_mutex;
    Callback m_callback;
};

}

std::shared_ptr<SessionWatcher> logind_session_watcher() { return LogindWatcher::create(); }

}
