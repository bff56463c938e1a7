#pragma once

// Which desktop session Korvid serves and what its compositor offers. The record is probed once
// at start and picks each layer's mechanism; the X11 layers serve only an X11 session.

#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvid::platform::wayland {

enum class SessionKind { X11, Wayland };

char const* session_name(SessionKind);

// The environment variable that overrides the detection: "x11" or "wayland".
inline constexpr char kSessionOverrideVariable[] = "KORVID_SESSION";

// What the detection reads, from the process environment unless a test gives its own.
struct SessionEnvironment {
    std::optional<std::string> session_override; // KORVID_SESSION
    std::optional<SessionKind> setting;          // the stored setting; none for automatic
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> session_type;     // XDG_SESSION_TYPE
};

// The process environment with the setting given by `prefer_session`.
SessionEnvironment process_session_environment();

// The stored setting (none: automatic), given once at start before the session is probed; the
// record is probed once, so a later change takes effect at the next start.
void prefer_session(std::optional<SessionKind>);

struct SessionChoice {
    SessionKind kind { SessionKind::X11 };
    std::string reason;  // for the log: what decided
    std::string warning; // an override that was not understood; empty otherwise
};

// The environment variable wins, then the setting; else a Wayland display that answers, or a
// session that says it is Wayland; else X11. `display_answers` is asked only when
// WAYLAND_DISPLAY is set.
SessionChoice choose_session(SessionEnvironment const&, bool (*display_answers)(std::string const&));

// Protocol and portal versions; 0 where the mechanism is absent.
struct Capabilities {
    SessionKind session { SessionKind::X11 };
    std::string reason;                         // what chose the session, as the log says it
    std::string display;                        // the Wayland socket probed; empty when none answered
    std::uint32_t seat { 0 };                   // wl_seat
    std::uint32_t virtual_keyboard { 0 };       // zwp_virtual_keyboard_manager_v1
    std::uint32_t data_control { 0 };           // zwlr_data_control_manager_v1
    std::uint32_t ext_data_control { 0 };       // ext_data_control_manager_v1
    std::uint32_t foreign_toplevel { 0 };       // zwlr_foreign_toplevel_manager_v1
    std::uint32_t layer_shell { 0 };            // zwlr_layer_shell_v1
    std::uint32_t portal_remote_desktop { 0 };  // org.freedesktop.portal.RemoteDesktop
    std::uint32_t portal_global_shortcuts { 0 }; // org.freedesktop.portal.GlobalShortcuts
};

// Each mechanism of the record by the interface that offers it, in the log's order; version 0
// where it is absent.
struct MechanismVersion {
    char const* interface;
    std::uint32_t version;
};
std::vector<MechanismVersion> mechanisms(Capabilities const&);

// One line for the log: every mechanism with its version, or "absent".
std::string describe(Capabilities const&);

// Connects once to `display` (WAYLAND_DISPLAY when empty) and records its globals; the
// portals' versions come from the session bus when `ask_portals` is set. An error when the
// display does not answer.
Result<Capabilities> probe_wayland(std::string const& display = {}, bool ask_portals = true);

// The session of this process with its capabilities, probed on the first call and logged once;
// later calls give the same record.
Capabilities const& session_capabilities();

}
