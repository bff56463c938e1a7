#pragma once

// Rules about file owners are tested as users meet them: the test runs as root, then starts
// itself once more in a child process of an unprivileged user (created with useradd when the
// machine has none) and passes only when that run passes too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvid::testing {

inline constexpr char kUnprivilegedUserName[] = "korvid-test-user";
inline constexpr char kUnprivilegedRerun[] = "KORVID_TEST_UNPRIVILEGED_RERUN";

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// True in the child that `rerun_as_unprivileged_user` started.
inline bool in_unprivileged_rerun() { return std::getenv(kUnprivilegedRerun) != nullptr; }

// The unprivileged user, created when it is missing; the error says why there is none.
inline std::optional<UserIds> unprivileged_user(std::string& problem)
{
    auto const find = []() -> std::optional<UserIds> {
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwnam_r(kUnprivilegedUserName, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        return UserIds { found->pw_uid, found->pw_gid };
    };
    if (auto user = find())
        return user;
    if (::geteuid() != 0) {
        problem = "only root can create the unprivileged test user";
        return std::nullopt;
    }
    // Two test processes may race here; the loser finds the winner's user.
    std::string const command = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ")
        + kUnprivilegedUserName + " >/dev/null 2>&1";
    int const status = std::system(command.c_str());
    if (auto user = find())
        return user;
    problem = "useradd " + std::string(kUnprivilegedUserName) + " failed with status " + std::to_string(status);
    return std::nullopt;
}

// Runs the current test again as `user` with `environment` added.
inline ::testing::AssertionResult rerun_as_unprivileged_user(UserIds user,
    std::vector<std::pair<std::string, std::string>> const& environment = {})
{
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string program = "/proc/self/exe";
    pid_t const child = ::fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        for (auto const& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv(kUnprivilegedRerun, "1", 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(125);
        char* argv[] = { program.data(), filter.data(), nullptr };
        ::execv(program.c_str(), argv);
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) { }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the run as " << kUnprivilegedUserName << " (uid " << user.uid << ") failed: "
                                         << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                               : "signal " + std::to_string(WTERMSIG(status)));
}

}
