// A portal back end of our own for the steps a headless desktop cannot answer (GNOME's
// permission dialog): it serves org.freedesktop.impl.portal.RemoteDesktop and GlobalShortcuts as
// their published interface files describe them, behind the real xdg-desktop-portal front end.
// What the user would answer in the dialog is set through its control interface
// (org.korvid.TestPortal): "grant", "refuse", "end" or "silent" (no answer until the request is
// closed); "bind none" grants a binding of shortcuts and binds none of them. Every call it receives is recorded and read back through the same interface.
// CloseShortcutSession ends the shortcuts session as a desktop whose shortcut service restarts does.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The three interfaces registered in main share this path, and the shortcut signals are sent from
// it.
constexpr char kObjectPath[] = "/org/freedesktop/portal/desktop";
// The interface descriptions are read from here at run time, so the machine needs the portal's
// interface files installed.
constexpr char kInterfaces[] = "/usr/share/dbus-1/interfaces/";

// GDBus checks calls against this description before on_control sees them, so a new control method
// needs an entry here and a branch there. An entry without a branch would be answered as Events.
constexpr char kControlXml[] = R"(<node>
  <interface name="org.korvid.TestPortal">
    <method name="SetAnswer"><arg type="s" name="answer" direction="in"/></method>
    <method name="Activate"><arg type="s" name="id" direction="in"/></method>
    <method name="Deactivate"><arg type="s" name="id" direction="in"/></method>
    <method name="Events"><arg type="as" name="events" direction="out"/></method>
    <method name="CloseSession"/>
    <method name="GrantPending"/>
    <method name="Quit"/>
    <method name="CloseShortcutSession"/>
  </interface>
</node>)";

// The handlers run on the main loop's thread, which is why the state below needs no lock.
GDBusConnection* g_bus = nullptr;
// Stays in force for later requests until the next SetAnswer; changing it does not answer a
// request that is already pending.
std::string g_answer = "grant";
std::vector<std::string> g_events;
// Both session handles hold the latest CreateSession of their kind and are empty before it; the
// control interface sends its signals for them.
std::string g_shortcut_session;
std::string g_remote_desktop_session;
std::vector<std::pair<std::string, std::string>> g_bound; // id, trigger description
// Requests left unanswered ("silent"), by their handle.
std::map<std::string, GDBusMethodInvocation*> g_pending;

void record(std::string event)
{
    g_events.push_back(std::move(event));
}

// The result points into the parsed node, so the node is not released here. A file that cannot be
// read leaves the text empty, which the parser rejects, and the process ends with status 1.
GDBusInterfaceInfo* interface_from_file(char const* name)
{
    std::ifstream file(std::string(kInterfaces) + name + ".xml");
    std::stringstream text;
    text << file.rdbuf();
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text.str().c_str(), &error);
    if (!node) {
        std::fprintf(stderr, "test portal: %s: %s\n", name, error->message);
        std::exit(1);
    }
    return g_dbus_node_info_lookup_interface(node, name);
}

// Filled in main before the bus name is requested, because the first request already exports
// objects with them.
GDBusInterfaceInfo* g_request_info = nullptr;
GDBusInterfaceInfo* g_session_info = nullptr;

// Replying hands the invocation over to GDBus, so each one may be answered once. A floating
// results value is taken over too, so callers do not release it.
void answer(GDBusMethodInvocation* invocation, std::uint32_t response, GVariant* results)
{
    // The reply's second member must be a dictionary even when there is nothing to tell, as for a
    // refusal.
    if (!results)
        results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@a{sv})", response, results));
}

// The impl Request object the front end closes when the client gives up.
void export_request(std::string const& handle)
{
    static GDBusInterfaceVTable const vtable {
        [](GDBusConnection*, char const*, char const* path, char const*, char const*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
            record(std::string("request closed"));
            // The object path is the request handle that g_pending uses as its key. A Start left
            // silent therefore gets its reply with response 2 here; for a request answered earlier
            // nothing is found and only the close call is answered.
            if (auto found = g_pending.find(path); found != g_pending.end()) {
                answer(found->second, 2, nullptr);
                g_pending.erase(found);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {},
    };
    g_dbus_connection_register_object(g_bus, handle.c_str(), g_request_info, &vtable, nullptr, nullptr, nullptr);
}

void export_session(std::string const& handle)
{
    static GDBusInterfaceVTable const vtable {
        [](GDBusConnection*, char const*, char const* path, char const*, char const*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
            // Closing is only recorded; the stored session handles and g_bound stay as they are.
            record(std::string("session closed ") + path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer) -> GVariant* {
            return std::string_view(property) == "version" ? g_variant_new_uint32(1) : nullptr;
        },
        nullptr, {},
    };
    g_dbus_connection_register_object(g_bus, handle.c_str(), g_session_info, &vtable, nullptr, nullptr, nullptr);
}

// Every request method starts with its request handle and session handle; the request object
// is exported so the front end can close it.
std::pair<char const*, char const*> begin_request(GVariant* parameters)
{
    // Both pointers borrow from the parameters and last only as long as those do, so anything kept
    // beyond the call has to be copied into a std::string, as the session globals and the
    // g_pending key are.
    char const* handle = nullptr;
    char const* session = nullptr;
    g_variant_get_child(parameters, 0, "&o", &handle);
    g_variant_get_child(parameters, 1, "&o", &session);
    // Exported before the caller replies, so a request that stays pending can be closed.
    export_request(handle);
    return { handle, session };
}

// Builds the reply list from g_bound. The type is given explicitly, so an empty g_bound still
// yields a valid empty list. An entry of "cancel" and "Press Escape" becomes the id "cancel" with
// that trigger description.
GVariant* bound_shortcuts()
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (auto const& [id, trigger] : g_bound) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(id.c_str()));
        g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
    }
    return g_variant_builder_end(&list);
}

// Wraps one value as a results dictionary; a floating value is taken over by the builder.
GVariant* single(char const* key, GVariant* value)
{
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", key, value);
    return g_variant_builder_end(&results);
}

void on_remote_desktop(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    std::string_view const name = method;
    // The key notifications must be handled before begin_request: they start with the session
    // handle and carry no request handle, and they are answered without a response code.
    if (name == "NotifyKeyboardKeysym" || name == "NotifyKeyboardKeycode") {
        gint32 value = 0;
        guint32 state = 0;
        // The null pointers skip the session handle and the options, so nothing has to be
        // released.
        g_variant_get(parameters, "(&o@a{sv}iu)", nullptr, nullptr, &value, &state);
        char line[64];
        // Value 32 with state 1 is recorded as "keysym 0x20 down"; state 0 gives "up".
        std::snprintf(line, sizeof line, "%s %#x %s", name == "NotifyKeyboardKeysym" ? "keysym" : "keycode",
            static_cast<unsigned>(value), state ? "down" : "up");
        record(line);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    auto const [handle, session] = begin_request(parameters);
    if (name == "CreateSession") {
        export_session(session);
        // Kept so that CloseSession can later emit Closed from this session's path.
        g_remote_desktop_session = session;
        record("remote desktop session");
        answer(invocation, 0, nullptr);
    } else if (name == "SelectDevices") {
        GVariant* options = g_variant_get_child_value(parameters, 3);
        // Remains 0 when the option is missing or has another type, and is then recorded as
        // "select devices 0".
        guint32 types = 0;
        g_variant_lookup(options, "types", "u", &types);
        g_variant_unref(options);
        record("select devices " + std::to_string(types));
        answer(invocation, 0, nullptr);
    } else if (name == "Start") {
        // Recorded ahead of the reply, so a Start that is left unanswered shows up among the
        // events as well.
        record("start " + g_answer);
        // "grant", "refuse" and "end" reply at once with responses 0, 1 and 2. Any other text,
        // "bind none" included, parks the invocation until the request is closed or GrantPending
        // comes.
        if (g_answer == "grant")
            answer(invocation, 0, single("devices", g_variant_new_uint32(1)));
        else if (g_answer == "refuse")
            answer(invocation, 1, nullptr);
        else if (g_answer == "end")
            answer(invocation, 2, nullptr);
        else
            g_pending[handle] = invocation;
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method);
    }
}

GVariant* remote_desktop_property(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer)
{
    std::string_view const name = property;
    // More is offered than granted: this yields 3, while a granted Start reports devices 1.
    if (name == "AvailableDeviceTypes")
        return g_variant_new_uint32(1 | 2);
    if (name == "version")
        return g_variant_new_uint32(1);
    return nullptr;
}

void on_global_shortcuts(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    std::string_view const name = method;
    // Unlike the remote desktop's key notifications, the methods handled here all begin with a
    // request handle, so this can come first.
    auto const [handle, session] = begin_request(parameters);
    if (name == "CreateSession") {
        export_session(session);
        g_shortcut_session = session;
        record(std::string("shortcut session ") + session);
        answer(invocation, 0, nullptr);
    } else if (name == "BindShortcuts") {
        // The request succeeds with response 0 but the list is empty, so a client sees the
        // difference from a refusal only by reading the list. g_bound is cleared first because the
        // reply is built from it.
        if (g_answer == "bind none") {
            record("bind none");
            g_bound.clear();
            answer(invocation, 0, single("shortcuts", bound_shortcuts()));
            return;
        }
        // A binding is not left pending: "refuse" gives 1 and every other text, "silent" included,
        // gives 2. Shortcuts bound earlier stay in g_bound.
        if (g_answer != "grant") {
            record("bind " + g_answer);
            answer(invocation, g_answer == "refuse" ? 1 : 2, nullptr);
            return;
        }
        GVariant* shortcuts = g_variant_get_child_value(parameters, 2);
        // A granted binding replaces the earlier set instead of adding to it.
        g_bound.clear();
        std::string ids;
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        char const* id = nullptr;
        GVariant* properties = nullptr;
        // The id is borrowed and copied into g_bound, while properties is a new reference on each
        // turn and is released at the end of the turn.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            // Stays empty when the client names no preferred trigger; the description is then just
            // "Press ".
            char const* preferred = "";
            g_variant_lookup(properties, "preferred_trigger", "&s", &preferred);
            g_bound.emplace_back(id, std::string("Press ") + preferred);
            // Two shortcuts, transcribe with CTRL+space and cancel with Escape, are recorded as
            // "bind transcribe=CTRL+space,cancel=Escape".
            ids += std::string(ids.empty() ? "" : ",") + id + "=" + preferred;
            g_variant_unref(properties);
        }
        g_variant_unref(shortcuts);
        record("bind " + ids);
        answer(invocation, 0, single("shortcuts", bound_shortcuts()));
    } else if (name == "ListShortcuts") {
        // Answered from g_bound whatever g_answer says, and not recorded as an event.
        answer(invocation, 0, single("shortcuts", bound_shortcuts()));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method);
    }
}

GVariant* version_property(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer)
{
    return std::string_view(property) == "version" ? g_variant_new_uint32(1) : nullptr;
}

void on_control(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    std::string_view const name = method;
    if (name == "SetAnswer") {
        char const* wanted = nullptr;
        g_variant_get(parameters, "(&s)", &wanted);
        g_answer = wanted;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Activate" || name == "Deactivate") {
        char const* id = nullptr;
        g_variant_get(parameters, "(&s)", &id);
        // Without a destination the signal is broadcast. The id is not compared with g_bound, so a
        // test can also send one that was not bound. The timestamp turns microseconds into
        // milliseconds: 5000000 becomes 5000.
        g_dbus_connection_emit_signal(g_bus, nullptr, kObjectPath, "org.freedesktop.impl.portal.GlobalShortcuts",
            name == "Activate" ? "Activated" : "Deactivated",
            g_variant_new("(ost@a{sv})", g_shortcut_session.c_str(), id, static_cast<guint64>(g_get_monotonic_time() / 1000),
                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GrantPending") {
        // The user answers the dialog that was left open.
        for (auto& [handle, pending] : g_pending)
            answer(pending, 0, single("devices", g_variant_new_uint32(1)));
        // The count must be taken before the map is cleared. Clearing is needed because the
        // invocations are used up by their replies, and a later close of such a request would
        // otherwise answer it again. g_answer is unchanged, so the next Start may be left open
        // too.
        record("granted " + std::to_string(g_pending.size()));
        g_pending.clear();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "CloseSession") {
        // As a desktop ends a session the user stopped in its panel.
        g_dbus_connection_emit_signal(g_bus, nullptr, g_remote_desktop_session.c_str(), "org.freedesktop.impl.portal.Session",
            "Closed", nullptr, nullptr);
        record("closed the session");
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Quit") {
        // As a back end that stops: its sessions end without a word to the front end.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The reply above is only queued; without the flush the exit could drop it and the caller
        // of Quit would see an error.
        g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
        // Leaves at once, without running destructors or exit handlers.
        std::_Exit(0);
    } else if (name == "CloseShortcutSession") {
        record("shortcut session ended " + g_shortcut_session);
        g_dbus_connection_emit_signal(g_bus, nullptr, g_shortcut_session.c_str(), "org.freedesktop.impl.portal.Session", "Closed",
            nullptr, nullptr);
        // From here on ListShortcuts returns an empty list until shortcuts are bound again.
        g_bound.clear();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // This branch serves Events. It returns the whole history in order of arrival and does not
        // empty it, so a test that looks for new events has to remember how many it has seen.
        GVariantBuilder events;
        g_variant_builder_init(&events, G_VARIANT_TYPE("as"));
        for (auto const& event : g_events)
            g_variant_builder_add(&events, "s", event.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_builder_end(&events)));
    }
}

}

int main(int argc, char** argv)
{
    // A first argument replaces the default bus name.
    char const* name = argc > 1 ? argv[1] : "org.freedesktop.impl.portal.desktop.korvidtest";
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        std::fprintf(stderr, "test portal: no session bus: %s\n", error->message);
        return 1;
    }
    g_request_info = interface_from_file("org.freedesktop.impl.portal.Request");
    g_session_info = interface_from_file("org.freedesktop.impl.portal.Session");
    static GDBusInterfaceVTable const remote_desktop { on_remote_desktop, remote_desktop_property, nullptr, {} };
    static GDBusInterfaceVTable const global_shortcuts { on_global_shortcuts, version_property, nullptr, {} };
    static GDBusInterfaceVTable const control { on_control, nullptr, nullptr, {} };
    GDBusNodeInfo* control_node = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
    // One path can carry several interfaces, each registered once. If one fails, the process ends
    // before asking for its name, so no client meets a half-registered back end.
    for (auto [info, vtable] : { std::pair { interface_from_file("org.freedesktop.impl.portal.RemoteDesktop"), &remote_desktop },
             { interface_from_file("org.freedesktop.impl.portal.GlobalShortcuts"), &global_shortcuts },
             { control_node->interfaces[0], &control } })
        if (!g_dbus_connection_register_object(g_bus, kObjectPath, info, vtable, nullptr, nullptr, &error)) {
            std::fprintf(stderr, "test portal: %s\n", error->message);
            return 1;
        }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The name is requested after the objects are registered, so a call sent to it finds them. The
    // callback also runs when the name cannot be obtained in the first place, not just when it is
    // lost later.
    g_bus_own_name_on_connection(g_bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, char const* lost, gpointer loop) {
            std::fprintf(stderr, "test portal: lost the name %s\n", lost);
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    // Reached when the name is lost and the loop quits, hence a failure status; Quit leaves
    // through _Exit with 0 instead.
    return 1;
}
