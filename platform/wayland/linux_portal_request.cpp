/*
 * Makes desktop portal calls over the session D-Bus and turns their signal-based answers into
 * blocking ones. request() guesses the path of the request object from the bus name and a fresh
 * token, subscribes to Response there, sends the method through call(), then runs a private main
 * loop until on_response() or a timeout quits it. The signal handler and the waiting function
 * share one stack-held record, so the subscription has to end before request() returns. The
 * remaining helpers read strings from the result dictionary and word a refusal.
 */
#include "platform/wayland/portal_request.hpp"

#include <unistd.h>

#include <atomic>

namespace korvid::platform::wayland::portal {

namespace {

struct Waiting {
    GMainLoop* loop { nullptr };
    bool answered { false };
    Reply reply;
};

void on_response(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data)
{
    auto* waiting = static_cast<Waiting*>(data);
    // Only the first well-formed answer counts; a later one, or one of another type, leaves the
    // reply untouched and the loop running.
    if (waiting->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    // Codes 0 to 2 convert straight to a Verdict; a code such as 3 becomes Ended, so no value
    // outside that range is cast.
    waiting->reply.verdict = response <= 2 ? static_cast<Verdict>(response) : Verdict::Ended;
    waiting->reply.results = Variant(results);
    waiting->answered = true;
    g_main_loop_quit(waiting->loop);
}

// The path the portal gives our request: the sender's unique name without its colon, dots as
// underscores, then the token.
std::string request_path(GDBusConnection* bus, std::string const& token)
{
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.')
            c = '_';
    // With the unique name ":1.42" and the token "korvid_900_1", the path ends in
    // "/request/1_42/korvid_900_1".
    return std::string(kObjectPath) + "/request/" + sender + "/" + token;
}

// A private main context for the one request, so any thread may wait for its Response.
class RequestContext {
public:
    // GDBus delivers a signal to the context that is the thread's default at subscription, so this
    // push must come before subscribing. The pop has to happen on the same thread.
    RequestContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~RequestContext()
    {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    GMainContext* get() const { return m_context; }

private:
    GMainContext* m_context;
};

}

Result<GDBusConnection*> session_bus()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        auto failure = Error::format("The session bus cannot be reached: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return failure;
    }
    // The process keeps its one shared connection; the reference we took stays with it.
    static std::atomic<GDBusConnection*> kept { nullptr };
    // The first caller stores its reference; a later one finds the slot filled, drops its own and
    // returns the stored connection.
    if (GDBusConnection* expected = nullptr; !kept.compare_exchange_strong(expected, bus))
        g_object_unref(bus);
    return kept.load();
}

std::string new_token()
{
    static std::atomic<unsigned> counter { 0 };
    // The process id separates processes and the atomic counter separates requests within one,
    // even from several threads.
    return "korvid_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

Result<Variant> call(GDBusConnection* bus, char const* interface, char const* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        auto failure = Error::format("{}.{} failed: {}", interface, method, error ? error->message : "unknown error");
        g_clear_error(&error);
        return failure;
    }
    return Variant(reply);
}

Result<Reply> request(GDBusConnection* bus, char const* interface, char const* method,
    std::function<GVariant*(std::string const& token)> const& build, std::chrono::milliseconds bound)
{
    RequestContext context;
    auto const token = new_token();
    auto const expected = request_path(bus, token);
    Waiting waiting;
    waiting.loop = g_main_loop_new(context.get(), FALSE);
    auto subscribe = [&](std::string const& path) {
        return g_dbus_connection_signal_subscribe(bus, kBusName, "org.freedesktop.portal.Request", "Response",
            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_response, &waiting, nullptr);
    };
    // Subscribed before the call, so a Response sent at once is not missed.
    guint subscription = subscribe(expected);
    // Captures the subscription by reference, so it also removes the one that replaces it below.
    auto finish = [&] {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_main_loop_unref(waiting.loop);
    };
    // The expected path holds only if the built parameters carry this same token. A Response
    // arriving during the call stays queued in the private context until the loop runs.
    auto handle = call(bus, interface, method, build(token));
    if (!handle) {
        finish();
        return handle.error();
    }
    char const* path = nullptr;
    g_variant_get(handle->get(), "(&o)", &path);
    // A portal older than the pattern names its own path.
    if (path && expected != path) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = subscribe(path);
    }
    std::string const handle_path = path ? path : expected;
    // The bound starts counting here, after the method call has returned, so the call's own
    // timeout comes on top of it.
    GSource* timeout = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timeout, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        waiting.loop, nullptr);
    g_source_attach(timeout, context.get());
    if (!waiting.answered)
        g_main_loop_run(waiting.loop);
    // After an answer the timer is still pending and holds a bare pointer to the loop, so it goes
    // before the loop is released.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    finish();
    if (!waiting.answered) {
        // Without an answer the request is still open at the portal, so it is asked to close it; a
        // failure here is ignored because the timeout is reported either way.
        GVariant* closed = g_dbus_connection_call_sync(bus, kBusName, handle_path.c_str(), "org.freedesktop.portal.Request",
            "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (closed)
            g_variant_unref(closed);
        return Error::format("{}.{}: the desktop did not answer within {} s", interface, method,
            std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    }
    return std::move(waiting.reply);
}

std::string lookup_string(GVariant* dictionary, char const* key)
{
    if (!dictionary)
        return {};
    GVariant* value = g_variant_lookup_value(dictionary, key, nullptr);
    if (!value)
        return {};
    std::string text;
    // A value of another type gives an empty string, the same as a missing key.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

Error refused(char const* what, Verdict verdict)
{
    if (verdict == Verdict::Cancelled)
        return Error::format("{}: the permission was refused on the desktop", what);
    return Error::format("{}: the desktop ended the request", what);
}

}
