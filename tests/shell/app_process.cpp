/*
 * Runs korvid as a real child process for the tests and steers it through files and signals. An
 * AppHome supplies folders and environment; AppProcess spawns the program in them, while two
 * threads gather its output under one mutex. For a dump or a page script the old answer file is
 * deleted, a signal is sent and the new file is polled for. The file names are fixed, so such
 * requests to one home must follow one another. Separate helpers add up memory from /proc and ask
 * a window to close.
 */
#include "support/build_paths.hpp"
#include "app_process.hpp"

#include "support/eventually.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvid::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads until the pipe ends or fails. The lock is taken only around the append, so a read that
// waits for data does not hold up output() or the other reader.
void drain(int fd, std::mutex& mutex, std::string& into)
{
    char buffer[4096];
    for (;;) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        std::lock_guard lock(mutex);
        into.append(buffer, std::size_t(got));
    }
}

// A missing file and one that does not parse, such as one still being written, both give nothing,
// so a caller that polls just tries again.
std::optional<Json> read_json(fs::path const& path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

}

Result<std::unique_ptr<SessionBus>> SessionBus::start()
{
    auto daemon = platform::process::spawn({ "/usr/bin/dbus-daemon", { "--session", "--nofork", "--print-address=1" }, {} });
    if (!daemon)
        return Error::format("dbus-daemon did not start: {}", daemon.error().message());
    // The object owns the daemon before its address is read, so the error return below also ends
    // it through the destructor.
    std::unique_ptr<SessionBus> bus(new SessionBus());
    bus->m_daemon = std::move(daemon).value();
    std::string line;
    char c = 0;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && ::read(bus->m_daemon.stdout_read.get(), &c, 1) == 1) {
        if (c == '\n')
            break;
        line += c;
    }
    if (line.empty())
        return Error("dbus-daemon printed no address");
    bus->m_address = line;
    return bus;
}

SessionBus::~SessionBus()
{
    if (m_daemon.child) {
        m_daemon.child->kill();
        m_daemon.child->wait_for(10s);
    }
}

std::vector<std::pair<std::string, std::string>> AppHome::environment() const
{
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::pair<std::string, std::string>> variables {
        { "DISPLAY", display },
        { "DBUS_SESSION_BUS_ADDRESS", bus },
        { "HOME", root.path().string() },
        { "XDG_DATA_HOME", data().string() },
        { "XDG_CONFIG_HOME", config().string() },
        { "XDG_CACHE_HOME", (root / "cache").string() },
        { "XDG_RUNTIME_DIR", (root / "runtime").string() },
        { "KORVID_TEST_HOOKS_DIR", hooks().string() },
        { "NO_AT_BRIDGE", "1" },
        { "LANG", "de_DE.UTF-8" },
        // The test hooks take SIGUSR1, JavaScriptCore's default signal for suspending threads
        // during a collection: with both on one signal the first collection hangs the program.
        { "JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR) },
    };
    // Dropping the old entry first leaves each name once: an extra LANG of en_US.UTF-8 replaces
    // the de_DE.UTF-8 one instead of standing beside it.
    for (auto const& [name, value] : extra_environment) {
        std::erase_if(variables, [&set = name](auto const& variable) { return variable.first == set; });
        variables.emplace_back(name, value);
    }
    return variables;
}

void AppHome::write_settings(Json const& keys) const
{
    fs::create_directories(data() / "korvid");
    testing::write_file(data() / "korvid" / "settings_store.json", Json { { "settings", keys } }.dump(2));
}

std::string AppHome::log_text() const
{
    // A log that does not exist yet reads as empty text, so callers can poll before korvid has
    // written a line.
    std::ifstream file(log_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

fs::path korvid_executable()
{
    return fs::path(korvid::testing::binary_dir()) / "korvid";
}

Result<std::unique_ptr<AppProcess>> AppProcess::start(AppHome const& home, std::vector<std::string> arguments,
    fs::path const& executable)
{
    fs::create_directories(home.hooks());
    // A dump left by an earlier run in the same home would make wait_until_ready return at once
    // with stale state.
    fs::remove(home.hooks() / "shell.json");
    auto child = platform::process::spawn({ executable, std::move(arguments), home.environment() });
    if (!child)
        return Error::format("korvid did not start: {}", child.error().message());
    // The process object keeps only a reference to home, which must outlive it.
    std::unique_ptr<AppProcess> process(new AppProcess(home));
    process->m_child = std::move(child).value();
    process->m_child.stdin_write.reset();
    // The threads hold the bare pointer, which stays valid when the unique_ptr is moved. Both
    // pipes need a reader, or korvid would block once one is full.
    auto* self = process.get();
    process->m_out_reader = std::thread([self] { drain(self->m_child.stdout_read.get(), self->m_mutex, self->m_output); });
    process->m_err_reader = std::thread([self] { drain(self->m_child.stderr_read.get(), self->m_mutex, self->m_output); });
    return process;
}

AppProcess::~AppProcess()
{
    if (!m_child.child->try_wait()) {
        m_child.child->kill();
        m_child.child->wait_for(10s);
    }
    // The readers return when the pipes close, so the child has to be ended first; a thread still
    // joinable at destruction would terminate the test program.
    m_out_reader.join();
    m_err_reader.join();
}

Result<Json> AppProcess::wait_until_ready(std::chrono::milliseconds bound)
{
    std::optional<Json> dumped;
    bool const ready = eventually([&] {
        dumped = read_json(m_home.hooks() / "shell.json");
        // An early exit also ends the wait, so a crash at startup is reported with its output
        // without using up the whole bound.
        return dumped.has_value() || m_child.child->try_wait().has_value();
    }, bound, 20ms);
    if (!ready || !dumped)
        return Error::format("korvid did not come up; its output:\n{}", output());
    return *dumped;
}

Result<Json> AppProcess::dump()
{
    fs::remove(m_home.hooks() / "shell.json");
    m_child.child->send(SIGUSR1);
    return wait_until_ready(30s);
}

Result<std::string> AppProcess::run_in_main(std::string const& script, std::chrono::milliseconds bound)
{
    auto const result = m_home.hooks() / "main-script.result";
    // The result's existence is the sign of completion, so the old one goes first, and the script
    // has to be in place before the signal.
    fs::remove(result);
    testing::write_file(m_home.hooks() / "main-script.js", script);
    m_child.child->send(SIGUSR1);
    if (!testing::eventually([&] { return fs::exists(result); }, bound, 20ms))
        return Error("The page script gave no result");
    auto text = testing::read_file(result);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Failure comes back in the same file: "error: no page" becomes an Error with the text "no
    // page", the 7 skipped characters being the prefix.
    if (text.starts_with("error: "))
        return Error(text.substr(7));
    return text;
}

void AppProcess::click_tray(std::string const& item)
{
    testing::write_file(m_home.hooks() / "tray-click", item + "\n");
    m_child.child->send(SIGUSR2);
}

std::optional<platform::process::ExitStatus> AppProcess::wait_for_exit(std::chrono::milliseconds bound)
{
    return m_child.child->wait_for(bound);
}

std::string AppProcess::output() const
{
    std::lock_guard lock(m_mutex);
    return m_output;
}

Finished run_korvid(AppHome const& home, std::vector<std::string> arguments, std::chrono::milliseconds bound)
{
    Finished finished;
    auto child = platform::process::spawn({ korvid_executable(), std::move(arguments), home.environment() });
    if (!child) {
        finished.output = child.error().message();
        return finished;
    }
    child->stdin_write.reset();
    std::mutex mutex;
    std::thread out([&] { drain(child->stdout_read.get(), mutex, finished.output); });
    std::thread err([&] { drain(child->stderr_read.get(), mutex, finished.output); });
    // An empty status means that korvid outlived the bound or, above, did not start. The kill
    // makes its pipes close so that the joins can return; after them output needs no lock.
    finished.status = child->child->wait_for(bound);
    if (!finished.status)
        child->child->kill();
    out.join();
    err.join();
    return finished;
}

ProcessTreeMemory memory_with_children(pid_t root)
{
    std::map<pid_t, pid_t> parents;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name in parentheses may itself hold spaces and brackets, so the split is at
        // the last one: "42 (a) b) S 7" leaves "S 7", parent 7. A process that has gone meanwhile
        // gives no text and is skipped.
        auto const close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    // Climbs the parent links up to root, which counts as its own descendant. With 120 under 110
    // under 100, pid 120 reaches root 100 in two steps. The limit of 32 ends the climb should the
    // table, gathered while processes change, hold a loop.
    auto const descends = [&](pid_t pid) {
        for (int depth = 0; depth < 32 && pid > 1; ++depth) {
            if (pid == root)
                return true;
            auto found = parents.find(pid);
            if (found == parents.end())
                return false;
            pid = found->second;
        }
        return false;
    };
    ProcessTreeMemory total;
    auto const add_field = [](fs::path const& file, std::string_view field, std::uint64_t& into) {
        std::ifstream input(file);
        std::string line;
        while (std::getline(input, line)) {
            // The colon keeps "Pss:" from matching "Pss_Anon:". std::stoull skips the blanks and
            // stops at the unit, so "VmRSS: 5120 kB" adds 5120; an unreadable file adds nothing.
            if (line.rfind(field, 0) == 0)
                into += std::stoull(line.substr(field.size()));
        }
    };
    for (auto const& [pid, parent] : parents) {
        if (!descends(pid))
            continue;
        add_field(fmt::format("/proc/{}/status", pid), "VmRSS:", total.resident_kb);
        add_field(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:", total.proportional_kb);
    }
    return total;
}

// Asks the window to close as a window manager does (Alt+F4 sends the same message).
bool request_window_close(std::string const& display_name, unsigned long xid)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // True says only that the event was sent; whether the window reacts is for the caller to
    // observe.
    bool const sent = XSendEvent(display, xid, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}
