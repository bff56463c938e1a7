/*
 * Starts child processes with piped standard streams, then signals and reaps them. spawn builds
 * the pipes, attributes, arguments and environment, starts the program and opens a pidfd on it;
 * the resulting Child does its waiting through that descriptor. Its mutex orders polling against
 * signalling, and the stored exit status marks the moment after which no signal may be sent.
 * Descriptors are held by Fd, so early returns close what was opened so far.
 */
#include "platform/process/process.hpp"

#include "platform/system/system.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvid::platform::process {

namespace {

// Through syscall(): glibc's header for these lacks C linkage in C++.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int send_signal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

char const* signal_name(int signal)
{
    switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    default: return nullptr;
    }
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    // Close-on-exec keeps these ends out of the children, while the copies that dup2 makes in
    // spawn lose the flag. Otherwise a child would hold the write end of its own stdin and never
    // see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return platform::system::last_error();
    return Pipe { Fd(fds[0]), Fd(fds[1]) };
}

// Our environment with the given variables set (replacing entries of the same name).
std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view const text(*entry);
        bool replaced = false;
        // The '=' must follow the name directly: PATH replaces "PATH=/bin" but not "PATHEXT=x".
        // The size test keeps the index in range.
        for (auto const& [name, value] : extra)
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
                replaced = true;
        if (!replaced)
            entries.emplace_back(text);
    }
    for (auto const& [name, value] : extra)
        entries.push_back(name + "=" + value);
    return entries;
}

}

std::string describe_signal(int signal)
{
    if (auto const* name = signal_name(signal))
        return fmt::format("signal {} ({})", signal, name);
    return fmt::format("signal {}", signal);
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second reset harmless; the old number may belong to another file by then.
    m_fd = -1;
}

Child::~Child()
{
    // A child that was never reaped would stay a zombie for the rest of the run.
    std::lock_guard lock(m_mutex);
    if (!m_status && m_pidfd) {
        siginfo_t info {};
        // WNOHANG keeps the destructor from blocking, so only a child that has already ended is
        // reaped here.
        waitid(P_PIDFD, static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG);
    }
}

std::optional<ExitStatus> Child::poll_locked()
{
    // A child can be reaped only once, so the first answer is kept. The caller holds m_mutex.
    if (m_status)
        return m_status;
    siginfo_t info {};
    int result;
    do {
        result = waitid(P_PIDFD, static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG);
    } while (result != 0 && errno == EINTR);
    // With WNOHANG a child that is still running also gives success; si_pid, left at zero, tells
    // it apart.
    if (result != 0 || info.si_pid == 0)
        return std::nullopt;
    // An exit with code 3 gives { false, 3 }, a death by SIGKILL { true, 9 }; a death with a core
    // dump counts as a signal too.
    if (info.si_code == CLD_EXITED)
        m_status = ExitStatus { false, info.si_status };
    else
        m_status = ExitStatus { true, info.si_status };
    return m_status;
}

std::optional<ExitStatus> Child::try_wait()
{
    std::lock_guard lock(m_mutex);
    return poll_locked();
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The lock is held for one query only, so a kill from another thread is never kept
        // waiting behind the whole wait.
        if (auto status = try_wait())
            return status;
        // Checked after the query, so a zero timeout still polls once. A timeout of 12 ms queries
        // at about 0, 5, 10 and 15 ms, then gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill()
{
    std::lock_guard lock(m_mutex);
    // After reaping, the pid may name another process or group, and the group kill below goes by
    // pid.
    if (m_status || !m_pidfd)
        return;
    // A negative pid addresses the whole group, whose id is the leader's pid.
    if (m_group_leader)
        ::kill(-m_pid, SIGKILL);
    send_signal(m_pidfd.get(), SIGKILL);
}

void Child::send(int signal)
{
    std::lock_guard lock(m_mutex);
    if (m_status || !m_pidfd)
        return;
    send_signal(m_pidfd.get(), signal);
}

Result<SpawnedChild> spawn(SpawnOptions const& options)
{
    auto input = TRY(make_pipe());
    auto output = TRY(make_pipe());
    Pipe errors;
    if (!options.discard_stderr)
        errors = TRY(make_pipe());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
    if (options.discard_stderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);

    // The child starts with default signal handling, whatever we ignore.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and ignore_sigpipe sets that for this process,
    // so the child needs the default put back.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    // A session leader leads its process group already; setpgid after setsid would fail.
    if (options.own_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.own_process_group) {
        // Zero makes the child's own pid the group id, which Child::kill relies on.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::string const program = options.program.string();
    std::vector<std::string> arguments { program };
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must not change from here until
    // the spawn.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto environment = child_environment(options.environment);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. The path is used as given, without
    // a search through PATH.
    int const error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return Error(platform::system::error_text(error));

    // Nobody else reaps our children, so the pid still names this child here.
    Fd pidfd(open_pidfd(pid));
    if (!pidfd) {
        // Saved before kill and waitpid can overwrite errno. The child is already running but
        // cannot be tracked, so it is killed and reaped.
        int const open_error = errno;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return Error(platform::system::error_text(open_error));
    }
    // Our copies of the child's pipe ends close as the locals go out of scope. While we held them,
    // stdout_read would never reach its end, and writing to a dead child's stdin would not fail.
    return SpawnedChild {
        std::make_unique<Child>(pid, std::move(pidfd), options.own_process_group || options.own_session),
        std::move(input.write),
        std::move(output.read),
        std::move(errors.read),
    };
}

void ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}
