/*
 * Both functions fork a child that changes to another user, tries the paths itself and sends what
 * it finds through a pipe. The parent closes its own write end, reads until end of file, then
 * reaps the child and checks its exit code. The child leaves through _exit, so it runs no exit
 * handlers inherited from the test process.
 */
#include "support/other_user.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::testing {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

}

std::vector<fs::path> readable_by_another_user(std::vector<fs::path> const& paths)
{
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once root is given up, the process may no longer change its group.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            bool opened = false;
            // O_NONBLOCK keeps a FIFO without a writer from blocking the open. A directory opens
            // here but cannot be read, so opendir decides for it.
            if (int const fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                char byte;
                // An empty file reads 0 bytes and still counts as readable.
                opened = ::read(fd, &byte, 1) >= 0;
                ::close(fd);
            }
            if (DIR* dir = ::opendir(paths[i].c_str())) {
                opened = true;
                ::closedir(dir);
            }
            if (opened && ::write(pipe_fds[1], &i, sizeof i) != sizeof i)
                ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<fs::path> readable;
    std::size_t index = 0;
    // Reading comes before waitpid, since a child blocked on a full pipe would never exit. If the
    // second of three paths is closed to it, the child sends 0 and 2.
    while (::read(pipe_fds[0], &index, sizeof index) == sizeof index)
        readable.push_back(paths[index]);
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's checks did not run";
    return readable;
}

std::optional<std::string> read_as_another_user(fs::path const& path)
{
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            ::_exit(1);
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(got)) != got)
                ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string content;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1))
        << "the other user's read did not run";
    // An empty file gives an empty string; a failed open, exit code 1, gives none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return content;
}

}
