/*
 * Decides whether the process runs as a Wayland or an X11 session and records which Wayland
 * protocols and desktop portals are on offer. The choice comes first, from the environment and a
 * stored preference. Only a Wayland choice leads to a probe, which opens the display and then, if
 * asked, queries the portals over D-Bus. The result is computed once, on the first request for it,
 * and kept for the process, so a preference must be set before that request to influence it.
 */
#include "platform/wayland/session.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "utils/logging.hpp"

#include <gio/gio.h>

#include <stdlib.h>

#include <mutex>

namespace korvid::platform::wayland {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::session";
// A portal that is installed starts on first use; one that is absent answers at once.
constexpr int kPortalCallTimeoutMs = 3000;

// Keeps an unset variable (nullopt) apart from one set to an empty string; choose_session does its
// own checks for empty values.
std::optional<std::string> environment_value(char const* name)
{
    char const* value = ::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// The connection is a temporary that ends with the expression; only whether it opened is kept.
// detect hands this to choose_session as its display test.
bool connects(std::string const& display)
{
    return Connection::open(display).has_value();
}

// Each mechanism with the interface that offers it: the probe, the record and the log line
// all follow this one list.
struct Mechanism {
    char const* interface;
    // A pointer to member lets the same table row write the version during a probe and read it
    // back in mechanisms.
    std::uint32_t Capabilities::*field;
};

Mechanism const kProtocols[] = {
    { "wl_seat", &Capabilities::seat },
    { "zwp_virtual_keyboard_manager_v1", &Capabilities::virtual_keyboard },
    { "zwlr_data_control_manager_v1", &Capabilities::data_control },
    { "ext_data_control_manager_v1", &Capabilities::ext_data_control },
    { "zwlr_foreign_toplevel_manager_v1", &Capabilities::foreign_toplevel },
    { "zwlr_layer_shell_v1", &Capabilities::layer_shell },
};

Mechanism const kPortals[] = {
    { "org.freedesktop.portal.RemoteDesktop", &Capabilities::portal_remote_desktop },
    { "org.freedesktop.portal.GlobalShortcuts", &Capabilities::portal_global_shortcuts },
};

// Reads the portal's "version" property. A failed call and a value that is not a uint32 both give
// 0, which describe prints as "absent".
std::uint32_t portal_version(GDBusConnection* bus, char const* interface)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
    if (!reply) {
        log::debug(kLogTarget, "The portal {} does not answer: {}", interface, error ? error->message : "unknown error");
        g_clear_error(&error);
        return 0;
    }
    GVariant* boxed = nullptr;
    // Unpacking "(v)" hands out a new reference to the inner value, so boxed and reply each need
    // their own unref.
    g_variant_get(reply, "(v)", &boxed);
    std::uint32_t version = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 0;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return version;
}

void probe_portals(Capabilities& capabilities)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::debug(kLogTarget, "No session bus for the portals: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    // The portals are asked one after the other, so with two entries at 3000 ms each these calls
    // can block for up to 6 seconds.
    for (auto const& portal : kPortals)
        capabilities.*portal.field = portal_version(bus, portal.interface);
    // GIO shares the session bus connection within the process; this gives back only the reference
    // taken above.
    g_object_unref(bus);
}

// Guards g_preference, which prefer_session may write while another thread builds a
// SessionEnvironment.
std::mutex g_preference_lock;
std::optional<SessionKind> g_preference;

Capabilities detect()
{
    auto const choice = choose_session(process_session_environment(), connects);
    if (!choice.warning.empty())
        log::warn(kLogTarget, "{}", choice.warning);
    Capabilities capabilities;
    capabilities.session = choice.kind;
    if (choice.kind == SessionKind::Wayland) {
        // A failed probe does not turn the session into X11: the kind stays Wayland and the
        // versions keep their initial values.
        if (auto probed = probe_wayland(); probed)
            capabilities = std::move(probed).value();
        else
            log::warn(kLogTarget, "A Wayland session without an answering display: {}", probed.error().message());
    }
    // Set after the probe, because a successful one replaces the whole struct.
    capabilities.reason = choice.reason;
    log::info(kLogTarget, "Session: {} ({}); {}", session_name(choice.kind), choice.reason, describe(capabilities));
    return capabilities;
}

}

char const* session_name(SessionKind kind) { return kind == SessionKind::Wayland ? "wayland" : "x11"; }

SessionEnvironment process_session_environment()
{
    std::optional<SessionKind> setting;
    {
        // The lock covers just the copy; the environment is read after it is released.
        std::lock_guard lock(g_preference_lock);
        setting = g_preference;
    }
    return { environment_value(kSessionOverrideVariable), setting, environment_value("WAYLAND_DISPLAY"),
        environment_value("XDG_SESSION_TYPE") };
}

void prefer_session(std::optional<SessionKind> kind)
{
    std::lock_guard lock(g_preference_lock);
    g_preference = kind;
}

// The first rule that matches wins: a valid override, the setting, a display that answers,
// XDG_SESSION_TYPE, then X11. The display test is passed in, so the function itself opens no
// connection.
SessionChoice choose_session(SessionEnvironment const& environment, bool (*display_answers)(std::string const&))
{
    SessionChoice choice;
    if (auto const& chosen = environment.session_override; chosen && !chosen->empty()) {
        if (*chosen == "x11" || *chosen == "wayland") {
            choice.kind = *chosen == "wayland" ? SessionKind::Wayland : SessionKind::X11;
            choice.reason = fmt::format("{}={}", kSessionOverrideVariable, *chosen);
            if (environment.setting)
                choice.reason += fmt::format(", over the setting {}", session_name(*environment.setting));
            return choice;
        }
        // An unknown value only leaves a warning and falls through. The comparison is
        // case-sensitive: "Wayland" with a capital W is warned about and the next rule decides.
        choice.warning = fmt::format("{}={} is neither \"x11\" nor \"wayland\"; {}", kSessionOverrideVariable, *chosen,
            environment.setting ? "the setting decides instead" : "the session is detected instead");
    }
    if (environment.setting) {
        choice.kind = *environment.setting;
        choice.reason = fmt::format("the setting {}", session_name(*environment.setting));
        return choice;
    }
    // A display that does not answer is not final. With WAYLAND_DISPLAY=wayland-9 dead and
    // XDG_SESSION_TYPE=wayland, the next rule still picks Wayland.
    if (auto const& display = environment.wayland_display; display && !display->empty()) {
        if (display_answers(*display)) {
            choice.kind = SessionKind::Wayland;
            choice.reason = fmt::format("WAYLAND_DISPLAY={} answers", *display);
            return choice;
        }
    }
    if (environment.session_type == "wayland") {
        choice.kind = SessionKind::Wayland;
        choice.reason = "XDG_SESSION_TYPE=wayland";
        return choice;
    }
    choice.kind = SessionKind::X11;
    choice.reason = environment.wayland_display && !environment.wayland_display->empty()
        ? fmt::format("WAYLAND_DISPLAY={} does not answer", *environment.wayland_display)
        : "no Wayland display";
    return choice;
}

// Lists protocols first, then portals, in table order, with absent ones included at version 0.
std::vector<MechanismVersion> mechanisms(Capabilities const& capabilities)
{
    std::vector<MechanismVersion> all;
    for (auto const& protocol : kProtocols)
        all.push_back({ protocol.interface, capabilities.*protocol.field });
    for (auto const& portal : kPortals)
        all.push_back({ portal.interface, capabilities.*portal.field });
    return all;
}

// Gives one log line such as "display wayland-0, wl_seat v7, zwlr_layer_shell_v1 absent", with an
// entry for every row of both tables.
std::string describe(Capabilities const& capabilities)
{
    std::string line = capabilities.display.empty() ? "no Wayland display" : "display " + capabilities.display;
    for (auto const& [interface, version] : mechanisms(capabilities))
        line += fmt::format(", {} {}", interface, version ? fmt::format("v{}", version) : "absent");
    return line;
}

Result<Capabilities> probe_wayland(std::string const& display, bool ask_portals)
{
    // An unreachable display returns its error here, before any portal is asked.
    auto connection = TRY(Connection::open(display));
    Capabilities capabilities;
    capabilities.session = SessionKind::Wayland;
    capabilities.display = connection->name();
    for (auto const& protocol : kProtocols)
        capabilities.*protocol.field = connection->version_of(protocol.interface);
    // Without this step the portal fields keep their initial values, so they say nothing about the
    // desktop.
    if (ask_portals)
        probe_portals(capabilities);
    return capabilities;
}

Capabilities const& session_capabilities()
{
    static std::once_flag once;
    static Capabilities capabilities;
    // Concurrent first callers wait here until detect has finished. The lambda needs no capture
    // because capabilities is static, which also keeps the returned reference valid after the
    // call.
    std::call_once(once, [] { capabilities = detect(); });
    return capabilities;
}

}
