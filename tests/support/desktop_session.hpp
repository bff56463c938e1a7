#pragma once

// A private desktop session with the portals, for the portal roads' tests: its own session bus
// (dbus-daemon with a configuration of ours), a headless compositor (KWin --virtual or mutter
// --headless), and the real xdg-desktop-portal front end with the desktop's own back end or,
// where a step cannot run headless, our test back end. KWin and mutter take root, so the
// session runs as the test's user: the test process talks to its bus and its display directly.
//
// The session's bus and display become this process's DBUS_SESSION_BUS_ADDRESS and
// WAYLAND_DISPLAY: GIO keeps one session bus per process, so a test binary starts one session.

#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace korvid::testing {

// Whether `name` has an owner on `bus` (false when the bus does not answer).
bool name_owned(GDBusConnection* bus, char const* name);

enum class Compositor { Kwin, Mutter };
enum class PortalBackend { Desktop, Test };

struct DesktopSessionOptions {
    Compositor compositor { Compositor::Kwin };
    PortalBackend backend { PortalBackend::Desktop };
    // The test process is put in an application scope (see below) for the portal's calls.
    bool application_scope { false };
    // Xwayland started with the session, for X clients of it.
    bool xwayland { false };
    // KWin only: the user's keyboard layouts, first active ("de,us"); empty for the default (us).
    // KWin reads them from kxkbrc, as its keyboard settings write them, and with more than one
    // offers its layout service (org.kde.keyboard /Layouts) to switch them. mutter has no layout
    // but US without GNOME's shell, which sets its keymap from the user's input sources.
    std::string keyboard_layouts;
    // mutter only: a keyboard on the seat, as the user's own. Headless mutter has no input device,
    // so its seat offers no keyboard and no window gets the keyboard focus; a session of mutter's
    // own remote-desktop interface (no portal, no dialog) plugs a virtual one in.
    bool seat_keyboard { false };
};

// The application id the portal reads for the test process: a desktop starts each application
// in a systemd scope "app-<id>-<n>.scope", from which the portal takes the id.
inline constexpr char kTestApplicationId[] = "org.korvid.Korvid";

class DesktopSession {
public:
    // Starts every part and waits until the display takes clients and the portal answers; the
    // error names what did not start, with its last words.
    static Result<std::unique_ptr<DesktopSession>> start(DesktopSessionOptions const&);
    ~DesktopSession();
    DesktopSession(DesktopSession const&) = delete;
    DesktopSession& operator=(DesktopSession const&) = delete;

    std::string const& display() const { return m_display; }
    // Xwayland's display (":N") with `xwayland`; empty without. A client given it as DISPLAY
    // also has the compositor's XAUTHORITY, where it keeps one.
    std::string const& x_display() const { return m_x_display; }
    std::filesystem::path const& runtime_dir() const { return m_runtime.path(); }
    std::filesystem::path shared_file(std::string const& name) const { return runtime_dir() / name; }

    // What a client of the session runs with (its display, bus and runtime folder).
    std::vector<std::pair<std::string, std::string>> environment() const;
    // A client of the session with its environment and `environment` on top.
    Result<platform::process::SpawnedChild> spawn_client(std::string const& program, std::vector<std::string> arguments,
        std::vector<std::pair<std::string, std::string>> environment = {}) const;

    // A PNG of the screen (KWin's screenshot interface; convert makes the PNG), for a look at
    // what the test did; the error says why there is none.
    Result<void> screenshot(std::filesystem::path const& png) const;

    // Answers the permission dialog of GNOME's portal (xdg-desktop-portal-gnome) as a user's
    // clicks would, through the accessibility bus: waits up to `bound` for the dialog, turns on
    // "Allow remote interaction" and clicks Share, or clicks Cancel when `allow` is false.
    Result<void> answer_gnome_dialog(bool allow, std::chrono::milliseconds bound) const;

    // What the session's daemons wrote, for a failing test's message.
    std::string output() const;

private:
    DesktopSession() = default;
    Result<void> launch(std::string const& name, std::string const& program, std::vector<std::string> arguments);

    struct Daemon {
        std::string name;
        platform::process::SpawnedChild process;
        std::thread drain;
    };
    TempDir m_runtime;
    DesktopSessionOptions m_options;
    std::filesystem::path m_scope;
    std::string m_display;
    std::string m_x_display;
    std::string m_x_authority;
    std::string m_bus_address;
    ::GDBusConnection* m_keyboard_bus { nullptr }; // holds mutter's keyboard session
    std::vector<std::unique_ptr<Daemon>> m_daemons;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_output_mutex;
    std::string m_output;
};

}
