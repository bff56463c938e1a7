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
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            bool opened = false;
            if (int const fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                char byte;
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
    while (::read(pipe_fds[0], &index, sizeof index) == sizeof index)
        readable.push_back(paths[index]);
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's checks did not run";
    return readable;
}

}
