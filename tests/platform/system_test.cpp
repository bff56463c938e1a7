// The system-call wrappers on real pipes and descriptors.

#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace system = korvid::platform::system;

// Owns both ends of a pipe and closes whatever is still open, so a test can close one end early to
// cause end of input or a broken pipe.
struct Pipe {
    // A fatal assertion returns from the function, which a constructor does not allow, hence
    // EXPECT.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    // The slot becomes -1 as the descriptor is closed, so a second call does nothing. Otherwise
    // the destructor could close a number the system had since given to something else.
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
    // Filled by the reader thread and read here after the join, so it needs no lock.
    std::string received;
    // The reader has to be running before the write starts: with nobody draining the pipe,
    // write_all would block once the buffer was full.
    std::thread reader([&] {
        char buffer[4096];
        while (true) {
            auto got = system::read_some(pipe.fds[0], buffer, sizeof buffer);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            // Zero bytes mean end of input, which comes once the write end is closed and the pipe
            // is drained.
            if (*got == 0)
                return;
            received.append(buffer, *got);
        }
    });
    auto written = system::write_all(pipe.fds[1], sent);
    // Must come before the join, or the reader would wait for more input and the join would never
    // return.
    pipe.close_write();
    reader.join();
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(received.size(), sent.size());
}

TEST(SystemCalls, FailuresCarryTheSystemText)
{
    // Writing to a pipe without a reader raises SIGPIPE, which would by default end the test
    // program before write_all could return its error.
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
    // last_error takes its text from errno, so errno is set directly before the call.
    errno = EACCES;
    EXPECT_EQ(system::last_error().message(), "Permission denied");
}

TEST(SystemCalls, ExecutablePathNamesThisProgram)
{
    auto path = system::executable_path();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    // This is the name of the test binary; renaming that binary means changing it here.
    EXPECT_EQ(path->filename(), "platform_test");
    EXPECT_TRUE(path->is_absolute());
}

namespace fs = std::filesystem;

// What the owner rule makes of programs of the user, of root and of others, in folders of each.
// "@" stands for the test's folder; an empty refusal means accepted.
struct OwnerCase {
    char const* path;
    char const* as_user;
    char const* as_root;
};
// The rows also show the order of the checks. For root, "@/open/ok" is refused for the file's
// owner, not for its writable folder, so the file comes first. Links are judged on both sides:
// "link-into-open" fails for the user because of the folder it leads to, "link-to-true" fails for
// root because of the folder it lies in.
OwnerCase const kOwnerCases[] = {
    { "/bin/true", "", "" },
    { "@/system/tool", "", "" },
    { "@/own/ok", "", "@/own/ok belongs to another user" },
    { "@/own/group-writable", "@/own/group-writable is writable by group or others", "@/own/group-writable belongs to another user" },
    { "@/own/foreign", "@/own/foreign belongs to another user", "@/own/foreign belongs to another user" },
    { "@/own/link-to-true", "", "@/own belongs to another user" },
    { "@/own/link-into-open", "@/open is writable by group or others", "@/own/link-into-open belongs to another user" },
    { "@/open/ok", "@/open is writable by group or others", "@/open/ok belongs to another user" },
    { "@/foreign/ok", "@/foreign belongs to another user", "@/foreign/ok belongs to another user" },
    { "@/own", "@/own is not a regular file", "@/own is not a regular file" },
    { "@/system/missing", "@/system/missing: No such file or directory", "@/system/missing: No such file or directory" },
};

// The search resumes behind the inserted folder, so an "@" in the folder's own name is not
// replaced again. With "/tmp/x", "@/own/ok" becomes "/tmp/x/own/ok".
std::string with_folder(std::string text, std::string const& folder)
{
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
        text.replace(at, 1, folder);
    return text;
}

// Runs the whole table as the current user; as_user picks the column of expected refusals and must
// fit the user the process runs as.
void expect_owner_rule(std::string const& folder, bool as_user)
{
    for (auto const& c : kOwnerCases) {
        auto const path = with_folder(c.path, folder);
        SCOPED_TRACE(path);
        auto const expected = with_folder(as_user ? c.as_user : c.as_root, folder);
        auto const checked = system::check_trusted_program(path);
        // A program wrongly let through is compared as "accepted", which keeps error() from being
        // called on a success.
        if (expected.empty())
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
        else
            EXPECT_EQ(checked.has_value() ? std::string("accepted") : checked.error().message(), expected);
    }
}

TEST(TrustedProgram, TheUsersAndTheSystemsProgramsThatNobodyElseCanChange)
{
    constexpr char kFolder[] = "KORVID_TEST_OWNER_FOLDER";
    // The rerun has to branch off before the root assertion below, which it would fail. It reuses
    // the files the root run made.
    if (korvid::testing::in_unprivileged_rerun()) {
        ASSERT_NE(::geteuid(), 0u);
        expect_owner_rule(std::getenv(kFolder), true);
        return;
    }
    ASSERT_EQ(::geteuid(), 0u) << "the owner rule is tested from root, which can make files of other users";
    std::string problem;
    auto const user = korvid::testing::unprivileged_user(problem);
    ASSERT_TRUE(user) << problem;
    uid_t const other = 65534; // nobody

    korvid::testing::TempDir dir;
    auto const root = dir.path().string();
    // The other user must be able to pass through this folder to reach the cases.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    auto const make = [&](std::string const& relative, uid_t owner, mode_t mode, bool folder) {
        auto const path = dir.path() / relative;
        if (folder)
            fs::create_directory(path);
        else
            korvid::testing::write_file(path, "#!/bin/sh\nexit 0\n");
        // The user's files get the user's own group; for the other owners the same number serves
        // as user and group id.
        ASSERT_EQ(::chown(path.c_str(), owner, owner == user->uid ? user->gid : owner), 0) << path;
        // The mode is set explicitly because the umask would trim it at creation: with 022, 0777
        // would become 0755 and the writable cases would vanish.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    // Folders come before their contents, since create_directory makes no parents.
    make("system", 0, 0755, true);
    make("system/tool", 0, 0755, false);
    make("own", user->uid, 0755, true);
    make("own/ok", user->uid, 0755, false);
    make("own/group-writable", user->uid, 0775, false);
    make("own/foreign", other, 0755, false);
    make("open", user->uid, 0777, true);
    make("open/ok", user->uid, 0755, false);
    make("foreign", other, 0755, true);
    make("foreign/ok", user->uid, 0755, false);
    fs::create_symlink("/bin/true", dir.path() / "own/link-to-true");
    fs::create_symlink(dir.path() / "open/ok", dir.path() / "own/link-into-open");

    // The same tree is judged twice, first as root and then in the rerun as the user who owns
    // "own".
    expect_owner_rule(root, false);
    EXPECT_TRUE(korvid::testing::rerun_as_unprivileged_user(*user, { { kFolder, root } }));
}

}
