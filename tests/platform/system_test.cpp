// The system-call wrappers on real pipes and descriptors.

#include "platform/process/process.hpp"
#include "platform/system/system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace system = korvid::platform::system;

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    void close_end(int end)
    {
        if (fds[end] >= 0)
            ::close(std::exchange(fds[end], -1));
    }
    int fds[2] { -1, -1 };
};

TEST(SystemCalls, WriteAllDeliversEveryByteAndReadSomeReadsThemBack)
{
    Pipe pipe;
    // Larger than a pipe's buffer, so the writes come in pieces while a reader drains them.
    std::string const sent(1 << 20, 'k');
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        while (true) {
            auto got = system::read_some(pipe.fds[0], buffer, sizeof buffer);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            if (*got == 0)
                return;
            received.append(buffer, *got);
        }
    });
    auto written = system::write_all(pipe.fds[1], sent);
    pipe.close_write();
    reader.join();
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(received.size(), sent.size());
}

TEST(SystemCalls, FailuresCarryTheSystemText)
{
    korvid::platform::process::ignore_sigpipe();
    Pipe pipe;
    pipe.close_read();
    auto broken = system::write_all(pipe.fds[1], std::string_view("x"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "Broken pipe");

    char byte;
    auto bad = system::read_some(-1, &byte, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Bad file descriptor");

    EXPECT_EQ(system::error_text(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(system::last_error().message(), "Permission denied");
}

TEST(SystemCalls, ExecutablePathNamesThisProgram)
{
    auto path = system::executable_path();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(path->filename(), "platform_test");
    EXPECT_TRUE(path->is_absolute());
}

}
