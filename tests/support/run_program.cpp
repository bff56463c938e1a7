/*
 * Starts a child with posix_spawn, its three standard streams tied to pipes, and serves those
 * pipes in one poll loop until both outputs have ended. The wait for the child comes after the
 * loop, because a child blocked on a full output pipe would not end. The collected text and the
 * exit code go back in one ProgramOutcome; a failed pipe or spawn throws std::runtime_error.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace korvid::testing {

ProgramOutcome run_program(std::string const& program, std::vector<std::string> const& arguments,
    std::map<std::string, std::string> const& environment, std::string const& input)
{
    // A child that stops reading its input must not take the test process down with it.
    std::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> argv_storage { program };
    argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (auto const& [name, value] : environment)
        env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_storage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // Left open here, the write ends would keep the reads below from ever seeing the end of a
    // stream.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0)
        throw std::runtime_error("spawn failed: " + program);

    ProgramOutcome outcome;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 }, { in_fd, POLLOUT, 0 } };
        if (poll(fds, in_fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR)
            break;
        char buffer[4096];
        auto drain = [&](pollfd const& fd, std::string& target, bool& open) {
            // A hang-up without data is read as well: the read then gives 0, which marks the
            // stream as ended.
            if (!open || !(fd.revents & (POLLIN | POLLHUP)))
                return;
            auto const n = read(fd.fd, buffer, sizeof buffer);
            if (n <= 0)
                open = false;
            else
                target.append(buffer, static_cast<std::size_t>(n));
        };
        drain(fds[0], outcome.out, out_open);
        drain(fds[1], outcome.err, err_open);
        // A child that closed its input shows up as POLLERR; the write then fails and the rest of
        // the input is dropped.
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            auto const n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL (9)
    // gives 137.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}
