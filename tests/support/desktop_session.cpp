/*
 * Runs a private desktop session for tests: a D-Bus bus, a headless KWin or mutter, and on request
 * Xwayland and a test portal backend, all in one runtime folder. start() brings them up in order
 * of dependency, waits for a sign of life from each, and points this process's own environment at
 * the session. launch() gives each daemon a thread that drains its output into one locked buffer,
 * which failure messages quote. The other public calls act as clients of the running session. The
 * destructor kills the daemons in reverse order before it joins their threads.
 */
#include "support/desktop_session.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include "support/eventually.hpp"
#include "support/wayland_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>

namespace korvid::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: KWin with its portal is slow to start on a loaded machine.
constexpr auto kStartBound = std::chrono::seconds(90);
// The compositors get this bare name and make the socket in XDG_RUNTIME_DIR; clients get the full
// path, which WAYLAND_DISPLAY may hold as well.
constexpr char kDisplayName[] = "wayland-korvid";
// Written into the .portal file as the backend's bus name, and the name start() waits to see
// owned.
constexpr char kTestPortalName[] = "org.freedesktop.impl.portal.desktop.korvidtest";
// For a program the compositor starts with Xwayland's display and the file of its cookie (mutter
// lets in no X client without it): writes both down whole, a line each.
constexpr char kWriteXDisplay[] = "printf \"%s\\n%s\\n\" \"$DISPLAY\" \"$XAUTHORITY\" > \"$XDG_RUNTIME_DIR/x-display.part\" && mv \"$XDG_RUNTIME_DIR/x-display.part\" \"$XDG_RUNTIME_DIR/x-display\"";

// The standard service folders let this bus start installed services on demand, which is how the
// portal's front end comes up. The policy lets any connection own any name, so the test backend
// needs no rule of its own.
std::string bus_config(fs::path const& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        + socket.string()
        + "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n";
}

// Whether the portal front end answers for `interface` with a version.
bool portal_answers(GDBusConnection* bus, char const* interface)
{
    // A missing interface, a front end that failed to start and a timeout of 5 s all give null
    // here, so the caller cannot tell them apart and simply asks again until its deadline.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

}

// Puts the question to the bus itself, not to the named service, so asking does not start that
// service. A failed call also gives false.
bool name_owned(GDBusConnection* bus, char const* name)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

namespace {

// Moves this process into a scope of the systemd hierarchy named as a desktop names the scope
// of an application it starts. The hierarchy has no controllers: nothing but the name changes.
Result<fs::path> enter_application_scope()
{
    // The unified hierarchy where it is mounted beside the named one: systemd reads that one then.
    fs::path const hierarchy = fs::exists("/sys/fs/cgroup/unified/cgroup.procs") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup/systemd";
    // A machine with neither hierarchy is no error: the empty path tells leave_scope() that there
    // is nothing to undo.
    if (!fs::exists(hierarchy / "cgroup.procs"))
        return fs::path();
    // Inside the user's service manager, where systemd finds a user unit for the process.
    auto const user = std::to_string(::getuid());
    auto const scope = hierarchy / "user.slice" / ("user-" + user + ".slice") / ("user@" + user + ".service") / "app.slice"
        / (std::string("app-") + kTestApplicationId + "-" + std::to_string(::getpid()) + ".scope");
    std::error_code failed;
    fs::create_directories(scope, failed);
    if (failed)
        return Error::format("The application scope {} cannot be made: {}", scope.string(), failed.message());
    // This moves the whole process with all its threads. Children started later are born in the
    // same scope, so start() does this before it launches any daemon.
    write_file(scope / "cgroup.procs", std::to_string(::getpid()));
    return scope;
}

// Undoes enter_application_scope(). The kernel removes no control group that still holds a
// process, so this one has to move out before the folders can go.
void leave_scope(fs::path const& scope)
{
    if (scope.empty())
        return;
    // Climbs from the scope to the folder where the hierarchy is mounted. A scope that is not
    // empty must lie below a folder with one of these two names, or the climb would not end.
    auto root = scope;
    while (root.filename() != "unified" && root.filename() != "systemd")
        root = root.parent_path();
    write_file(root / "cgroup.procs", std::to_string(::getpid()));
    // The scope and the folders above it that no other process uses.
    std::error_code ignored;
    // Removal works here although the kernel's control files are in the folder, but fails where
    // processes or child groups remain. The first failure ends the loop, so slices shared with
    // others stay.
    for (auto folder = scope; folder != root && fs::remove(folder, ignored); folder = folder.parent_path())
        ;
}

}

// The session object exists before anything is started, so an early return destroys it and the
// destructor stops whatever was launched up to then.
Result<std::unique_ptr<DesktopSession>> DesktopSession::start(DesktopSessionOptions const& options)
{
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    session->m_options = options;
    if (options.application_scope)
        session->m_scope = TRY(enter_application_scope());
    // The XDG rules ask that the folder named by XDG_RUNTIME_DIR be open to its owner alone.
    fs::permissions(session->runtime_dir(), fs::perms::owner_all);
    auto const runtime = session->runtime_dir();
    for (auto const* folder : { "config", "data", "cache", "portals" })
        fs::create_directories(runtime / folder);
    // KWin reads this file from XDG_CONFIG_HOME, so it has to be there before KWin is launched.
    // Layouts of "us,de" give the line LayoutList=us,de.
    if (!options.keyboard_layouts.empty())
        write_file(runtime / "config" / "kxkbrc", "[Layout]\nLayoutList=" + options.keyboard_layouts + "\nUse=true\n");
    // environment() passes on both the display and the bus address, so both are set before the
    // first launch().
    session->m_display = (runtime / kDisplayName).string();
    auto const socket = runtime / "bus";
    session->m_bus_address = "unix:path=" + socket.string();
    write_file(runtime / "bus.conf", bus_config(socket));
    // environment() points the front end at this folder and names the desktop korvidtest, which is
    // what UseIn is matched against. The two have to change together.
    if (options.backend == PortalBackend::Test)
        write_file(runtime / "portals" / "korvidtest.portal",
            std::string("[portal]\nDBusName=") + kTestPortalName
                + "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.GlobalShortcuts;\n"
                  "UseIn=korvidtest\n");

    // The bus first: both compositors ask for their services at once (KWin its kglobalaccel);
    // the services the bus starts later on demand find the display by its name.
    auto const deadline = Clock::now() + kStartBound;
    // With --nofork the daemon stays the direct child, so killing that child ends the bus. The
    // deadline above is shared by the waits that follow: a bus that takes 10 s leaves 80 s for all
    // the rest.
    TRY(session->launch("dbus-daemon", "/usr/bin/dbus-daemon", { "--config-file", (runtime / "bus.conf").string(), "--nofork" }));
    while (!fs::exists(socket)) {
        if (Clock::now() >= deadline)
            return Error::format("The session bus did not start within 90 s: {}", session->output());
        ::poll(nullptr, 0, 20);
    }
    if (options.compositor == Compositor::Kwin) {
        // The packaged binary carries a file capability that a sandbox may refuse to execute.
        auto const kwin = runtime / "kwin_wayland";
        // A capability is kept in an extended attribute, which this copy does not carry over,
        // while the permission bits that make the file executable are kept.
        fs::copy_file("/usr/bin/kwin_wayland", kwin);
        std::vector<std::string> arguments { "--virtual", "--no-lockscreen", "--socket", kDisplayName, "--width", "1024", "--height", "768" };
        // KWin picks Xwayland's display itself and tells it to the programs it starts once
        // Xwayland is up: the one started here writes it down.
        if (options.xwayland)
            arguments.insert(arguments.end(), { "--xwayland", "sh -c '" + std::string(kWriteXDisplay) + "'" });
        TRY(session->launch("kwin", kwin.string(), std::move(arguments)));
    } else {
        std::vector<std::string> arguments { "--headless", "--wayland", "--wayland-display", kDisplayName, "--virtual-monitor", "1024x768" };
        // mutter too picks the display and tells it to the one program it starts, and ends when
        // that program does: it stays, until mutter has gone.
        if (options.xwayland)
            arguments.insert(arguments.end(),
                { "--", "sh", "-c", std::string(kWriteXDisplay) + " && exec tail -f --pid=\"$PPID\" /dev/null" });
        else
            arguments.push_back("--no-x11");
        TRY(session->launch("mutter", "/usr/bin/mutter", std::move(arguments)));
    }
    // The compositor has to take clients before anything goes on, since the portal's programs
    // started later connect to this display.
    while (!wayland_takes_clients(session->m_display)) {
        // A daemon that has ended, the bus included, fails the start at once and by name, instead
        // of leaving the loop to run into the deadline.
        for (auto const& daemon : session->m_daemons)
            if (daemon->process.child->try_wait())
                return Error::format("{} ended before the session was up: {}", daemon->name, session->output());
        if (Clock::now() >= deadline)
            return Error::format("The compositor took no clients within 90 s: {}", session->output());
        ::poll(nullptr, 0, 50);
    }

    if (options.xwayland) {
        // The program in the session writes a .part file and renames it, so once this name exists
        // both of its lines are complete.
        while (!fs::exists(runtime / "x-display")) {
            if (Clock::now() >= deadline)
                return Error::format("The compositor started no Xwayland within 90 s: {}", session->output());
            ::poll(nullptr, 0, 50);
        }
        // The text ":1\n/tmp/auth\n" gives the display ":1" and the cookie file "/tmp/auth". The
        // second part still carries its line end, which the trimming below takes off; with no
        // cookie file only that line end is left, and m_x_authority becomes empty.
        auto const told = read_file(runtime / "x-display");
        auto const line_end = told.find('\n');
        session->m_x_display = told.substr(0, line_end);
        session->m_x_authority = line_end == std::string::npos ? std::string() : told.substr(line_end + 1);
        for (auto* text : { &session->m_x_display, &session->m_x_authority })
            while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back())))
                text->pop_back();
        if (session->m_x_display.empty())
            return Error::format("The compositor told no Xwayland display: {}", session->output());
    }

    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->m_bus_address.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", session->m_display.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    GError* error = nullptr;
    // GLib shares one session bus connection within the process and looks up the address when it
    // makes it, so the variables above have to be set before this call.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        auto failure = Error::format("The session's bus does not answer: {}; {}", error->message, session->output());
        g_clear_error(&error);
        return failure;
    }
    if (options.backend == PortalBackend::Test) {
        // The front end gets its first call only after this wait, so the backend's name is already
        // owned when the front end looks for it.
        TRY(session->launch("test portal", KORVID_TEST_PORTAL_BACKEND, {}));
        while (!name_owned(bus, kTestPortalName)) {
            if (Clock::now() >= deadline) {
                g_object_unref(bus);
                return Error::format("The test portal took no name within 90 s: {}", session->output());
            }
            ::poll(nullptr, 0, 20);
        }
    }
    // The bus starts the portal's front end on the first call, with the session's environment.
    while (!portal_answers(bus, "org.freedesktop.portal.RemoteDesktop")) {
        if (Clock::now() >= deadline) {
            g_object_unref(bus);
            return Error::format("The portal did not offer RemoteDesktop within 90 s: {}", session->output());
        }
        ::poll(nullptr, 0, 50);
    }
    if (options.compositor == Compositor::Mutter && options.seat_keyboard) {
        // The session lasts while this process's bus connection does.
        GVariant* created = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, &error);
        // Stays null when either CreateSession or Start fails, and `error` then holds the message
        // of the call that failed.
        GVariant* started = nullptr;
        if (created) {
            char const* path = nullptr;
            // `path` is borrowed from `created`, which is therefore released only after the last
            // call that uses the path.
            g_variant_get(created, "(&o)", &path);
            started = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path,
                "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            // The seat gets its keyboard with the device's first key: a lone Shift.
            for (bool const pressed : { true, false }) {
                // Press and release are both sent, so that no modifier stays down for the tests.
                // Without a started session no key is sent, and a key that fails is passed over.
                if (GVariant* key = started ? g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path,
                                                  "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                                                  g_variant_new("(ub)", 42u, gboolean(pressed)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                  nullptr, nullptr)
                                            : nullptr)
                    g_variant_unref(key);
            }
            g_variant_unref(created);
        }
        if (!started) {
            auto failure = Error::format("mutter plugged no keyboard in: {}; {}", error ? error->message : "", session->output());
            g_clear_error(&error);
            g_object_unref(bus);
            return failure;
        }
        g_variant_unref(started);
        // mutter ends the session, and unplugs its keyboard, when this connection closes.
        session->m_keyboard_bus = g_object_ref(bus);
    }
    // Gives up only this function's reference: where a keyboard was plugged in, m_keyboard_bus
    // keeps the connection open until the destructor.
    g_object_unref(bus);
    return session;
}

// Returns as soon as the process is spawned, which does not mean that it is ready: start() waits
// for that itself. A daemon's output has to be read for as long as it runs, or it would block on a
// full pipe.
Result<void> DesktopSession::launch(std::string const& name, std::string const& program, std::vector<std::string> arguments)
{
    auto spawned = platform::process::spawn({ program, std::move(arguments), environment(), true });
    if (!spawned)
        return Error::format("{} did not start: {}", name, spawned.error().message());
    auto daemon = std::make_unique<Daemon>();
    daemon->name = name;
    daemon->process = std::move(spawned).value();
    daemon->process.stdin_write.reset();
    // The thread holds a plain pointer to the Daemon. It stays valid because the list holds owning
    // pointers: when the list grows these move, but the Daemon does not. The destructor joins the
    // thread before either goes.
    daemon->drain = std::thread([this, d = daemon.get()] {
        int const fds[2] = { d->process.stdout_read.get(), d->process.stderr_read.get() };
        bool open[2] = { true, true };
        char buffer[4096];
        while (!m_stopping && (open[0] || open[1])) {
            // poll() passes over a negative descriptor, so a stream that has ended no longer wakes
            // it. The limit of 100 ms lets a quiet daemon's thread notice m_stopping.
            pollfd readable[2] = { { open[0] ? fds[0] : -1, POLLIN, 0 }, { open[1] ? fds[1] : -1, POLLIN, 0 } };
            if (::poll(readable, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // A hangup is read as well: output may still be in the pipe after the daemon has
                // closed it, and only a read that returns nothing marks the stream as ended.
                if (!(readable[i].revents & (POLLIN | POLLHUP)))
                    continue;
                auto const got = ::read(fds[i], buffer, sizeof buffer);
                if (got <= 0) {
                    open[i] = false;
                    continue;
                }
                std::lock_guard lock(m_output_mutex);
                m_output.append(buffer, static_cast<std::size_t>(got));
                // Cutting down to half makes trimming rare: at 200,500 bytes the first 100,500 go
                // and the newest 100,000 stay, and the next cut comes only after as many again.
                if (m_output.size() > 200000)
                    m_output.erase(0, m_output.size() - 100000);
            }
        }
    });
    m_daemons.push_back(std::move(daemon));
    return {};
}

// Built anew at each call from the members set so far. Daemons launched before Xwayland has told
// its cookie file therefore get no XAUTHORITY, while clients spawned afterwards do.
std::vector<std::pair<std::string, std::string>> DesktopSession::environment() const
{
    auto const runtime = runtime_dir().string();
    bool const kde = m_options.compositor == Compositor::Kwin && m_options.backend == PortalBackend::Desktop;
    // The front end chooses its backend by this name. The test backend wins whatever the
    // compositor; KWin with the Desktop backend is KDE; every other pairing, also KWin with a
    // different backend, is GNOME.
    std::string const desktop = m_options.backend == PortalBackend::Test ? "korvidtest" : kde ? "KDE" : "GNOME";
    // DISPLAY is empty even when Xwayland runs, so a program becomes an X client only if its
    // caller passes the display on purpose. The memory backend keeps GSettings changes inside each
    // process, so no test writes to the user's own settings.
    std::vector<std::pair<std::string, std::string>> environment {
        // The shell and a UTF-8 locale a login session gives: in the C locale VTE drops a pasted
        // text with characters beyond ASCII.
        { "XDG_RUNTIME_DIR", runtime }, { "HOME", runtime }, { "SHELL", "/bin/sh" }, { "LANG", "C.UTF-8" },
        { "XDG_CONFIG_HOME", runtime + "/config" },
        { "XDG_DATA_HOME", runtime + "/data" }, { "XDG_CACHE_HOME", runtime + "/cache" },
        { "DBUS_SESSION_BUS_ADDRESS", m_bus_address }, { "WAYLAND_DISPLAY", m_display }, { "DISPLAY", "" },
        { "XDG_CURRENT_DESKTOP", desktop }, { "XDG_SESSION_TYPE", "wayland" }, { "QT_QPA_PLATFORM", "wayland" },
        { "GDK_BACKEND", "wayland" }, { "NO_AT_BRIDGE", "1" }, { "GSETTINGS_BACKEND", "memory" },
        // KWin gives screenshots only to the programs its desktop files name, else.
        { "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1" },
    };
    if (m_options.backend == PortalBackend::Test)
        environment.emplace_back("XDG_DESKTOP_PORTAL_DIR", runtime + "/portals");
    // Only read by the clients given DISPLAY.
    if (!m_x_authority.empty())
        environment.emplace_back("XAUTHORITY", m_x_authority);
    return environment;
}

// The child belongs to the caller: it is not among the daemons, so the destructor does not stop it
// and its output does not show up in output().
Result<platform::process::SpawnedChild> DesktopSession::spawn_client(std::string const& program,
    std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> extra) const
{
    auto full = environment();
    // An entry replaces the session's own value, so no name appears twice: { "DISPLAY", ":1" }
    // takes the place of the empty DISPLAY. If `extra` itself repeats a name, the later entry
    // wins.
    for (auto& entry : extra) {
        std::erase_if(full, [&](auto const& own) { return own.first == entry.first; });
        full.push_back(std::move(entry));
    }
    auto child = platform::process::spawn({ program, std::move(arguments), full });
    if (!child)
        return Error::format("{} did not start: {}", program, child.error().message());
    return child;
}

namespace {

// One accessible object on the accessibility bus: its owner and path.
struct Accessible {
    // The bus name of the program that has the object. A path means something only together with
    // it, since programs can use the same paths.
    std::string owner;
    std::string path;
};

// Null stands for any failure, be it a vanished object, a reply of another type or 5 s without an
// answer. The caller releases the reply; floating `parameters` are taken over by the call.
GVariant* accessible_call(GDBusConnection* bus, Accessible const& object, char const* interface, char const* method,
    GVariant* parameters, GVariantType const* reply)
{
    return g_dbus_connection_call_sync(bus, object.owner.c_str(), object.path.c_str(), interface, method, parameters, reply,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// An object that fails to answer counts as one without children, so a window that closes during a
// search only shortens the search.
std::vector<Accessible> accessible_children(GDBusConnection* bus, Accessible const& object)
{
    std::vector<Accessible> children;
    GVariant* reply = accessible_call(bus, object, "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
    if (!reply)
        return children;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    char const* owner = nullptr;
    char const* path = nullptr;
    // Both strings are borrowed from the reply and are copied here, before it is released.
    while (g_variant_iter_next(iter, "(&s&o)", &owner, &path))
        children.push_back({ owner, path });
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return children;
}

// The role comes from a method as a plain string, the name from a property wrapped in a variant,
// hence the two ways to unpack. A failed call gives an empty text, which then matches no role or
// name looked for.
std::string accessible_text(GDBusConnection* bus, Accessible const& object, bool role)
{
    GVariant* reply = role
        ? accessible_call(bus, object, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, G_VARIANT_TYPE("(s)"))
        : accessible_call(bus, object, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return {};
    std::string text;
    if (role) {
        char const* value = nullptr;
        g_variant_get(reply, "(&s)", &value);
        text = value;
    } else {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    g_variant_unref(reply);
    return text;
}

// The first object under `root` (depth first) with `role` whose name contains `name`.
std::optional<Accessible> find_accessible(GDBusConnection* bus, Accessible const& root, std::string const& role,
    std::string const& name, int depth = 0)
{
    // The root's children are looked at with depth 0, so the search reaches 21 levels down and
    // ends even in a tree that loops back on itself.
    if (depth > 20)
        return std::nullopt;
    for (auto const& child : accessible_children(bus, root)) {
        // Every question is a round trip on the bus, so the name is asked for only when the role
        // matches. The role has to be equal, while a part of the name is enough.
        if (accessible_text(bus, child, true) == role && accessible_text(bus, child, false).find(name) != std::string::npos)
            return child;
        if (auto found = find_accessible(bus, child, role, name, depth + 1))
            return found;
    }
    return std::nullopt;
}

bool accessible_sensitive(GDBusConnection* bus, Accessible const& object)
{
    constexpr guint32 kSensitive = 1u << 24; // ATSPI_STATE_SENSITIVE
    GVariant* reply = accessible_call(bus, object, "org.a11y.atspi.Accessible", "GetState", nullptr, G_VARIANT_TYPE("(au)"));
    if (!reply)
        return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    // The states come as a bit set in 32-bit words. State 24 is bit 24 of the first word, so the
    // later words are not read; an empty array counts as not sensitive.
    guint32 first = 0;
    bool const read = g_variant_iter_next(iter, "u", &first);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return read && (first & kSensitive);
}

// Action 0 is the object's first one, which the caller relies on to press a button or flip a
// switch. True means that the object reports the action as done.
bool accessible_act(GDBusConnection* bus, Accessible const& object)
{
    GVariant* reply = accessible_call(bus, object, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"));
    if (!reply)
        return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done;
}

}

// Needs the environment that start() set, because the accessibility bus is a separate bus whose
// address is asked for on the session bus. The dialog is then worked through its accessible
// objects, as a screen reader would do it.
Result<void> DesktopSession::answer_gnome_dialog(bool allow, std::chrono::milliseconds bound) const
{
    auto const deadline = Clock::now() + bound;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session)
        return Error("The session's bus does not answer");
    GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_object_unref(session);
    if (!address)
        return Error("The accessibility bus (org.a11y.Bus) does not answer");
    // `text` points into `address`, which is kept until the connection has been made.
    char const* text = nullptr;
    g_variant_get(address, "(&s)", &text);
    GError* error = nullptr;
    // The message bus flag makes GLib send the Hello call, without which a bus accepts no other
    // message from a new client.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(text,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(address);
    if (!bus) {
        auto failure = Error::format("The accessibility bus takes no connection: {}", error->message);
        g_clear_error(&error);
        return failure;
    }
    Accessible const registry { "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root" };
    // One attempt, where false means not yet. The objects are looked up afresh each time, because
    // the dialog may appear late and an object found earlier may be gone.
    auto answer = [&]() -> bool {
        for (auto const& application : accessible_children(bus, registry)) {
            if (accessible_text(bus, application, false) != "xdg-desktop-portal-gnome")
                continue;
            auto const share = find_accessible(bus, application, "button", "Share");
            auto const cancel = find_accessible(bus, application, "button", "Cancel");
            auto const allow_switch = find_accessible(bus, application, "switch", "Allow remote interaction");
            // Refusing needs only the Cancel button, so the other two may be absent.
            if (!allow)
                return cancel && accessible_act(bus, *cancel);
            if (!share || !allow_switch)
                continue;
            // Share is greyed out until remote interaction is allowed.
            if (!accessible_sensitive(bus, *share) && !accessible_act(bus, *allow_switch))
                continue;
            // The switch takes effect on the button a little later, so its state is polled before
            // the press. If that takes too long, the next attempt checks Share first and leaves
            // the switch alone once the button is active.
            return eventually([&] { return accessible_sensitive(bus, *share); }, std::chrono::seconds(5))
                && accessible_act(bus, *share);
        }
        return false;
    };
    bool answered = false;
    // The attempt comes before the look at the clock, so even a bound of zero tries once. An
    // attempt under way is not cut short and may end after the bound.
    while (!(answered = answer()) && Clock::now() < deadline)
        ::poll(nullptr, 0, 100);
    g_object_unref(bus);
    if (!answered)
        return Error::format("GNOME's permission dialog was not found or did not take the answer within {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
    return {};
}

Result<void> DesktopSession::screenshot(fs::path const& png) const
{
    if (m_options.compositor != Compositor::Kwin)
        return Error("Only KWin's screen is taken here");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error("No pipe for the screenshot");
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1); // takes the write end
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    // The 0 given for the handle is an index into the descriptor list, not a descriptor: it
    // selects the pipe's write end, the list's one entry.
    GVariant* reply = bus ? g_dbus_connection_call_with_unix_fd_list_sync(bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                "org.kde.KWin.ScreenShot2", "CaptureActiveScreen", g_variant_new("(a{sv}h)", nullptr, 0),
                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, nullptr, nullptr, &error)
                          : nullptr;
    // Releasing the list closes this process's write end. If it stayed open, the read loop below
    // would never come to the end of the file.
    g_object_unref(list);
    if (bus)
        g_object_unref(bus);
    if (!reply) {
        ::close(fds[0]);
        auto failure = Error::format("KWin took no screenshot: {}", error ? error->message : "no bus");
        g_clear_error(&error);
        return failure;
    }
    // A key missing from the reply leaves its zero, and a width of zero is turned into an error
    // below.
    guint32 width = 0, height = 0, stride = 0;
    GVariant* results = g_variant_get_child_value(reply, 0);
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_unref(results);
    g_variant_unref(reply);
    std::string raw;
    char buffer[65536];
    // The size is not known beforehand, so this reads until KWin has closed its end of the pipe.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        raw.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    // Guards the pixel loop against reading past the data: 1024x768 with a stride of 4096 needs
    // 3,145,728 bytes.
    if (width == 0 || raw.size() < std::size_t(stride) * height)
        return Error::format("KWin's screenshot came short: {} bytes for {}x{}", raw.size(), width, height);
    // 32-bit pixels, blue first in memory: the PPM wants red, green, blue.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (guint32 y = 0; y < height; ++y)
        for (guint32 x = 0; x < width; ++x) {
            // Rows start a stride apart, which may be more than width times 4. With a stride of
            // 4096 the pixel at x 2, y 1 begins at byte 4096 + 8 = 4104. Its fourth byte has no
            // place in a PPM and is left out.
            auto const* pixel = raw.data() + std::size_t(y) * stride + std::size_t(x) * 4;
            ppm += { pixel[2], pixel[1], pixel[0] };
        }
    // The PPM lies beside the PNG under the same stem, shot.ppm for shot.png, and is removed
    // whether or not the conversion works.
    auto const ppm_path = fs::path(png).replace_extension(".ppm");
    write_file(ppm_path, ppm);
    auto converted = platform::process::spawn({ "/usr/bin/convert", { ppm_path.string(), png.string() }, {} });
    if (!converted)
        return Error::format("convert did not start: {}", converted.error().message());
    converted->stdin_write.reset();
    auto const ended = converted->child->wait_for(std::chrono::seconds(30));
    std::error_code ignored;
    fs::remove(ppm_path, ignored);
    if (!ended || !fs::exists(png))
        return Error("convert made no PNG of the screenshot");
    return {};
}

// The last 6000 bytes of all daemons together, in the order they were read. The copy is made under
// the lock because the drain threads may be appending.
std::string DesktopSession::output() const
{
    std::lock_guard lock(m_output_mutex);
    return m_output.size() > 6000 ? m_output.substr(m_output.size() - 6000) : m_output;
}

DesktopSession::~DesktopSession()
{
    // Released first, while mutter and the bus still run to see the connection go.
    if (m_keyboard_bus)
        g_object_unref(m_keyboard_bus);
    // The front end and the bus's activated services first, the compositor last.
    for (auto it = m_daemons.rbegin(); it != m_daemons.rend(); ++it) {
        (*it)->process.child->kill();
        (*it)->process.child->wait_for(std::chrono::seconds(10));
    }
    // Set only after the kills, so that output is still drained while the daemons end. The joins
    // have to come before the members go, since the threads use the pipes, the buffer and its
    // lock.
    m_stopping = true;
    for (auto& daemon : m_daemons)
        if (daemon->drain.joinable())
            daemon->drain.join();
    // The portal front end has the bus start the document portal, which mounts its file system
    // in the runtime folder and ends with the bus without unmounting it: the stale mount goes
    // here, or it would outlive the test under /tmp.
    ::umount2((runtime_dir() / "doc").c_str(), MNT_DETACH);
    // Comes last because the daemons were born in this scope, and it can be removed only when they
    // have ended.
    leave_scope(m_scope);
}

}
