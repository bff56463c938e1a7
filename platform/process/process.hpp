#pragma once

// Child processes with piped standard streams. A child starts through posix_spawn (never a
// shell) and is tracked through a pidfd, so waiting and killing can never reach an unrelated
// process that reused a reaped child's pid.

#include "utils/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvid::platform::process {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    bool signaled { false };
    int value { 0 }; // the exit code, or the signal number when signaled

    bool operator==(ExitStatus const&) const = default;
};

// "signal 11 (SIGSEGV)" for a death by signal; the bare code otherwise.
std::string describe_signal(int signal);

// A file descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;                           // after argv[0]
    std::vector<std::pair<std::string, std::string>> environment; // set on top of ours
    // The child leads a process group of its own, so that `Child::kill` also ends what it started.
    bool own_process_group { false };
    // The child starts a session of its own, and so leads its own process group as well. Where
    // the kernel shares the CPUs between sessions first (autogroup), a busy session, such as the
    // terminal korvid was started from running a build, then takes no more from the child than
    // any other session does, where in one session with it each busy process counted as much as
    // each of the child's threads.
    bool own_session { false };
    // Standard error goes to the null device instead of a pipe (a pipe nobody reads fills up
    // and blocks the child).
    bool discard_stderr { false };
};

// One child process. Thread-safe: every operation takes the child's own lock.
class Child {
public:
    Child(pid_t pid, Fd pidfd, bool group_leader = false)
        : m_pid(pid)
        , m_pidfd(std::move(pidfd))
        , m_group_leader(group_leader)
    {
    }
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return m_pid; }

    // Non-blocking: the status once the child has ended (it is reaped then), else none.
    // Also none when the child cannot be queried.
    std::optional<ExitStatus> try_wait();
    // Polls every 5 ms until the child ends or the time is up; holds the lock only per query.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds);
    // SIGKILL, unless the child has been reaped already; a group leader's whole group gets it
    // (the unreaped leader keeps its group id from being reused). Failures are ignored.
    void kill();
    // Stops or resumes the child (SIGSTOP / SIGCONT), as a debugger or a frozen device would.
    void send(int signal);

private:
    std::optional<ExitStatus> poll_locked();

    std::mutex m_mutex;
    pid_t m_pid;
    Fd m_pidfd;
    std::optional<ExitStatus> m_status;
    bool m_group_leader { false };
};

struct SpawnedChild {
    std::unique_ptr<Child> child;
    Fd stdin_write;
    Fd stdout_read;
    Fd stderr_read; // none when standard error was discarded
};

// Starts the program with three new pipes; every other descriptor of ours is close-on-exec.
// The error text is the system's ("No such file or directory", ...).
Result<SpawnedChild> spawn(SpawnOptions const&);

// A write to a pipe whose reader has gone must fail with EPIPE instead of ending the process.
// Called once where the application starts.
void ignore_sigpipe();

}
