/*
 * Runs a headless sway for a test and lets the test act in it: start clients, send sway commands,
 * take screenshots. start builds the command line, spawns sway and waits until its Wayland socket,
 * its IPC and, if asked for, Xwayland answer; the caller gets the session only after that. Clients
 * pass through as_user, in_session and spawn_client, which give them sway's user, namespaces and
 * sockets; run_client adds the wait for their end and their output. A thread collects sway's
 * stderr under a mutex for the error texts, and the destructor ends sway before it joins that
 * thread.
 */
#include "support/sway_session.hpp"

#include "support/build_paths.hpp"

#include "support/wayland_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

namespace korvid::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One deadline made from this bound covers the successive waits in start: sockets, IPC and
// Xwayland share the 60 s.
constexpr auto kStartBound = std::chrono::seconds(60);
constexpr auto kClientBound = std::chrono::seconds(30);
constexpr char kUser[] = "korvid-wayland";

// The unprivileged user the session runs as; created on first use.
Result<passwd> session_user()
{
    // The copied entry's string fields still point into memory that getpwnam owns and may
    // overwrite; start takes just the two ids from it.
    if (auto const* found = ::getpwnam(kUser))
        return *found;
    // One test process at a time creates it. Two useradds of one name at once can both add it:
    // the second replaces the first's entry with another uid, after the first's test has taken
    // that uid for its session, whose folder then goes to the second uid.
    platform::process::Fd lock(::open("/tmp/korvid-wayland-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
        return Error::format("The lock for creating the user {} cannot be taken: {}", kUser, std::strerror(errno));
    // Looks again under the lock, since another process may have added the user while this one
    // waited for it.
    if (auto const* found = ::getpwnam(kUser))
        return *found;
    auto created = platform::process::spawn({ "/usr/sbin/useradd",
        { "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", kUser }, {} });
    if (!created)
        return Error::format("useradd did not start: {}", created.error().message());
    // The exit status is not examined: whether the user now exists is what the lookup after it
    // decides.
    created->child->wait_for(kClientBound);
    if (auto const* found = ::getpwnam(kUser))
        return *found;
    return Error::format("useradd could not create the user {}", kUser);
}

// Reads until the stream ends or `bound` has passed, and returns what came so far in either case.
// Polling in steps of 100 ms lets the deadline be checked while the stream is silent.
std::string read_available(int fd, std::chrono::milliseconds bound)
{
    std::string out;
    auto const deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        pollfd readable { fd, POLLIN, 0 };
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[4096];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// The X display whose lock file names `pid`: wlroots takes the lock for its Xwayland.
std::string x_display_of(pid_t pid)
{
    // With the error code a /tmp that cannot be listed gives an empty range, and so an empty
    // result, instead of an exception.
    std::error_code failed;
    for (auto const& entry : fs::directory_iterator("/tmp", failed)) {
        auto const name = entry.path().filename().string();
        if (!name.starts_with(".X") || !name.ends_with("-lock"))
            continue;
        std::string content;
        // A lock file can vanish between the listing and the read, or be unreadable; the search
        // then goes on with the next one.
        try {
            content = read_file(entry.path());
        } catch (...) {
            continue;
        }
        // The file holds the pid as padded text, and atoi skips the leading blanks. The number is
        // cut out of the name: ".X12-lock" has 9 characters, 9 - 2 - 5 leaves 2, so the result is
        // ":12".
        if (std::atoi(content.c_str()) == pid)
            return ":" + name.substr(2, name.size() - 2 - 5);
    }
    return {};
}

// With "force" sway starts Xwayland at once instead of on the first X client, which start relies
// on when it looks for the display's lock file.
std::string config_text(bool xwayland)
{
    return std::string(xwayland ? "xwayland force\n" : "xwayland disable\n")
        + "output HEADLESS-1 resolution 1280x800\n"
          "default_border none\n"
          "focus_on_window_activation focus\n";
}

}

Result<std::unique_ptr<SwaySession>> SwaySession::start(SwaySessionOptions const& options)
{
    std::unique_ptr<SwaySession> session(new SwaySession());
    // Only root can switch users and make namespaces. Started by anyone else, sway and its clients
    // run as that user, and m_switch_user and m_namespace are not set here.
    if (::geteuid() == 0) {
        auto user = TRY(session_user());
        session->m_uid = user.pw_uid;
        session->m_gid = user.pw_gid;
        session->m_switch_user = true;
        if (::chown(session->runtime_dir().c_str(), user.pw_uid, user.pw_gid) != 0)
            return Error::format("The runtime folder cannot be given to {}", kUser);
    }
    // Set after the change of owner, so that the session's user alone has access, as a runtime
    // folder needs.
    fs::permissions(session->runtime_dir(), fs::perms::owner_all);
    auto const config = session->shared_file("sway.config");
    write_file(config, config_text(options.xwayland));

    // sway takes a set SWAYSOCK, even an empty one, as the path of its IPC socket: it gets none.
    std::vector<std::pair<std::string, std::string>> environment;
    for (auto const& entry : session->client_environment())
        if (entry.first != "SWAYSOCK" && entry.first != "WAYLAND_DISPLAY")
            environment.push_back(entry);
    // Makes sway independent of the machine: an output in memory, no input devices required,
    // rendering on the processor, and empty display variables so that it does not attach to a
    // session already running.
    for (auto const& [name, value] : std::initializer_list<std::pair<char const*, char const*>> {
             { "WLR_BACKENDS", "headless" }, { "WLR_LIBINPUT_NO_DEVICES", "1" }, { "WLR_RENDERER", "pixman" },
             { "WAYLAND_DISPLAY", "" }, { "DISPLAY", "" } })
        environment.emplace_back(name, value);
    // The command grows from the inside out: session_namespace, then --x-sockets if wanted, then
    // setpriv, then sway. The namespace step needs root, so it must stand before setpriv drops it.
    // Both helpers replace themselves with the next program, so the child's pid ends up as sway's
    // own, which x_display_of and nsenter depend on.
    auto arguments = session->as_user("/usr/bin/sway", { "--config", config.string() });
    if (session->m_switch_user) {
        if (options.xwayland)
            arguments.insert(arguments.begin(), "--x-sockets");
        arguments.insert(arguments.begin(), session_namespace_program());
        session->m_namespace = true;
    }
    auto sway = platform::process::spawn({ arguments.front(), { arguments.begin() + 1, arguments.end() }, environment });
    if (!sway)
        return Error::format("sway did not start: {}", sway.error().message());
    session->m_sway = std::move(sway).value();
    // Reading all the time keeps sway from blocking on a full stderr pipe. The thread holds a
    // plain pointer to the session: the object stays in place when its unique_ptr is moved, and
    // the destructor joins the thread before the members go.
    session->m_drain = std::thread([s = session.get()] {
        int const fd = s->m_sway.stderr_read.get();
        char buffer[4096];
        // Xwayland inherits the pipe and may outlive sway: the drain ends on its own flag too.
        while (!s->m_stopping) {
            pollfd readable { fd, POLLIN, 0 };
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            auto const got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            // Taken only for the append, not during poll or read, so sway_output never waits for
            // sway to write something.
            std::lock_guard lock(s->m_output_mutex);
            s->m_output.append(buffer, static_cast<std::size_t>(got));
        }
    });

    auto const deadline = Clock::now() + kStartBound;
    while (session->m_display.empty() || session->m_ipc_socket.empty()) {
        // Checked on each pass, so a sway that fails at startup is reported with its output at
        // once and not after the full bound.
        if (session->m_sway.child->try_wait())
            return Error::format("sway ended before it took clients: {}", session->sway_output());
        if (Clock::now() >= deadline)
            return Error::format("sway took no clients within 60 s: {}", session->sway_output());
        for (auto const& entry : fs::directory_iterator(session->runtime_dir())) {
            auto const name = entry.path().filename().string();
            // The folder also holds a lock file beside the socket: "wayland-1" is a candidate,
            // "wayland-1.lock" is not. The socket counts only once it takes clients, as its file
            // can appear earlier.
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && session->m_display.empty()
                && wayland_takes_clients(entry.path().string()))
                session->m_display = entry.path().string();
            if (name.starts_with("sway-ipc.") && entry.is_socket())
                session->m_ipc_socket = entry.path().string();
        }
        ::poll(nullptr, 0, 20);
    }
    // A socket file does not yet mean that sway answers on it; "nop" changes nothing and succeeds
    // only when it does.
    while (!session->command("nop").has_value()) {
        if (Clock::now() >= deadline)
            return Error::format("sway did not answer its IPC within 60 s: {}", session->sway_output());
        ::poll(nullptr, 0, 20);
    }
    // Xwayland is up once an X client gets its answer. A session stopped before that would
    // leave sway's Xwayland starter behind, waiting for a server that never comes.
    while (options.xwayland
        && (session->m_x_display.empty() || !session->run_client("/usr/bin/xdpyinfo", { "-display", session->m_x_display }))) {
        if (session->m_sway.child->try_wait())
            return Error::format("sway ended before Xwayland was up: {}", session->sway_output());
        // This line in sway's output means that the last number was tried too, so waiting for the
        // deadline would bring nothing.
        if (session->m_x_display.empty() && session->sway_output().find("X11-unix/X32: Address already in use") != std::string::npos)
            return Error("Xwayland has no X display number: wlroots takes one of 0..32 and other X servers hold them all");
        if (Clock::now() >= deadline)
            return Error::format("Xwayland did not answer within 60 s: {}", session->sway_output());
        // The display found here is first tried by xdpyinfo in the loop's condition on the next
        // pass.
        if (session->m_x_display.empty())
            session->m_x_display = x_display_of(session->m_sway.child->pid());
        ::poll(nullptr, 0, 20);
    }
    // The test, which runs as root, may open X connections of its own to the session's Xwayland.
    if (options.xwayland && session->m_switch_user) {
        // run_client takes no environment of its own, so env sets DISPLAY for xhost.
        auto allowed = session->run_client("/usr/bin/env", { "DISPLAY=" + session->m_x_display, "/usr/bin/xhost", "+si:localuser:root" });
        if (!allowed)
            return Error::format("xhost did not let the test into Xwayland: {}", allowed.error().message());
    }
    return session;
}

SwaySession::~SwaySession()
{
    // The child is missing when start failed before the spawn. The command must be sent while sway
    // lives, because in_session enters the namespaces through its pid.
    if (m_sway.child) {
        // Asked to exit, sway takes down Xwayland and removes its X lock file itself.
        if (!m_ipc_socket.empty())
            (void)command("exit");
        if (!m_sway.child->wait_for(std::chrono::seconds(10))) {
            m_sway.child->kill();
            m_sway.child->wait_for(std::chrono::seconds(10));
        }
    }
    // Set before the join: without it the thread would keep polling for as long as another process
    // holds the pipe open.
    m_stopping = true;
    if (m_drain.joinable())
        m_drain.join();
}

std::string SwaySession::sway_output() const
{
    std::lock_guard lock(m_output_mutex);
    // Only the last 4000 bytes are given, so of 10000 the text from 6000 on.
    return m_output.size() > 4000 ? m_output.substr(m_output.size() - 4000) : m_output;
}

// Without a switch of user the command is just the program and its arguments. The "--" ends
// setpriv's options, so those of the program are not taken for its own, and --clear-groups drops
// root's supplementary groups.
std::vector<std::string> SwaySession::as_user(std::string const& program, std::vector<std::string> arguments) const
{
    std::vector<std::string> command;
    if (m_switch_user)
        command = { "/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
            "--clear-groups", "--" };
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::pair<std::string, std::string>> SwaySession::client_environment() const
{
    auto const runtime = runtime_dir().string();
    // SHELL and a UTF-8 LANG as a login session sets them: terminals run their command through
    // the shell, and the session's user has no login shell (lxterminal ran nologin and ended at
    // once); in the C locale VTE drops a pasted text with characters beyond ASCII.
    return { { "XDG_RUNTIME_DIR", runtime }, { "HOME", runtime }, { "XDG_CONFIG_HOME", runtime + "/config" },
        { "XDG_CACHE_HOME", runtime + "/cache" }, { "WAYLAND_DISPLAY", m_display }, { "GDK_BACKEND", "wayland" },
        { "NO_AT_BRIDGE", "1" }, { "GSETTINGS_BACKEND", "memory" }, { "SWAYSOCK", m_ipc_socket }, { "SHELL", "/bin/sh" },
        { "LANG", "C.UTF-8" } };
}

std::vector<std::string> SwaySession::in_session(std::string const& program, std::vector<std::string> arguments) const
{
    // nsenter goes in front of setpriv, since entering the namespaces needs the root rights that
    // setpriv gives up.
    auto command = as_user(program, std::move(arguments));
    if (m_namespace)
        // Entering a mount namespace leaves a chroot for the namespace's own root: --root and
        // --wd keep the session's (a test run inside a chroot sees its files only there).
        command.insert(command.begin(), { "/usr/bin/nsenter", "--target=" + std::to_string(m_sway.child->pid()), "--net",
                                            "--mount", "--root", "--wd", "--" });
    return command;
}

Result<platform::process::SpawnedChild> SwaySession::spawn_client(std::string const& program,
    std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment) const
{
    auto command = in_session(program, std::move(arguments));
    auto full = client_environment();
    for (auto& entry : environment) {
        // A name given by the caller replaces the session's entry instead of standing beside it:
        // GDK_BACKEND=x11 leaves no GDK_BACKEND=wayland in the list.
        std::erase_if(full, [&](auto const& own) { return own.first == entry.first; });
        full.push_back(std::move(entry));
    }
    auto child = platform::process::spawn({ command.front(), { command.begin() + 1, command.end() }, full });
    if (!child)
        return Error::format("{} did not start: {}", program, child.error().message());
    return child;
}

Result<std::string> SwaySession::run_client(std::string const& program, std::vector<std::string> arguments,
    std::string const& input) const
{
    auto child = TRY(spawn_client(program, std::move(arguments)));
    if (!input.empty())
        (void)!::write(child.stdin_write.get(), input.data(), input.size());
    // Closing the input lets a client that reads to the end of it finish, also when there was no
    // input.
    child.stdin_write.reset();
    // The output is read before the wait, since a client with more output than the pipe holds
    // could not end until someone reads it.
    auto out = read_available(child.stdout_read.get(), kClientBound);
    auto const status = child.child->wait_for(kClientBound);
    if (!status) {
        child.child->kill();
        return Error::format("{} did not end within 30 s", program);
    }
    if (status->signaled || status->value != 0)
        return Error::format("{} failed ({}): {}", program, status->value,
            read_available(child.stderr_read.get(), std::chrono::milliseconds(200)));
    return out;
}

// Starts one swaymsg for each call. An error means that swaymsg could not be run or reported a
// failure, which start uses to tell whether sway is ready.
Result<std::string> SwaySession::command(std::string const& sway_command) const
{
    return run_client("/usr/bin/swaymsg", { "--socket", m_ipc_socket, sway_command });
}

fs::path SwaySession::shared_file(std::string const& name) const { return runtime_dir() / name; }

Result<void> SwaySession::in_session_network(std::function<void()> const& work) const
{
    if (!m_namespace) {
        work();
        return {};
    }
    // setns moves only the calling thread, hence thread-self and not self. The way back is opened
    // before leaving. Sockets that `work` opens on this thread stay in the session's network
    // afterwards; threads that already ran are not moved.
    platform::process::Fd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    platform::process::Fd session(::open(fmt::format("/proc/{}/ns/net", m_sway.child->pid()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !session)
        return Error::format("the network namespaces cannot be opened: {}", std::strerror(errno));
    if (::setns(session.get(), CLONE_NEWNET) != 0)
        return Error::format("the session's network namespace cannot be entered: {}", std::strerror(errno));
    work();
    if (::setns(own.get(), CLONE_NEWNET) != 0)
        return Error::format("the test's network namespace cannot be entered again: {}", std::strerror(errno));
    return {};
}

Result<void> SwaySession::screenshot(fs::path const& png) const
{
    // grim runs as the session's user, who may have no right to write at `png`; it writes into the
    // runtime folder, and the test's own process makes the copy, replacing an older file.
    auto const inside = shared_file("screenshot.png");
    TRY(run_client("/usr/bin/grim", { inside.string() }));
    std::error_code failed;
    fs::copy_file(inside, png, fs::copy_options::overwrite_existing, failed);
    if (failed)
        return Error::format("The screenshot could not be copied: {}", failed.message());
    return {};
}

}
