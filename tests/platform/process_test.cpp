// Child processes: waiting and killing from two threads at once; the group and session a child
// starts in.

#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>

namespace {

namespace process = korvid::platform::process;

TEST(ChildProcess, KillFromAnotherThreadEndsAWaitInProgress)
{
    process::SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = { "30" };
    auto spawned = process::spawn(options);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    auto& child = *spawned->child;

    std::optional<process::ExitStatus> status;
    std::thread waiter([&] { status = child.wait_for(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.kill(); // must not queue behind the waiter
    waiter.join();
    // A kill that waited for the whole wait would leave it without a status.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (process::ExitStatus { true, SIGKILL }));
}

// Where a child starts: in our group and session, leading a group of its own in our session, or
// leading a session (and its group) of its own. Session and group are read while it runs.
TEST(ChildProcess, StartsInTheGroupAndSessionItsOptionsAskFor)
{
    struct Case {
        char const* name;
        bool own_process_group;
        bool own_session;
        bool leads_group;
        bool leads_session;
    };
    for (auto const& c : {
             Case { "ours", false, false, false, false },
             Case { "own group", true, false, true, false },
             Case { "own session", false, true, true, true },
             Case { "both asked", true, true, true, true },
         }) {
        SCOPED_TRACE(c.name);
        process::SpawnOptions options;
        options.program = "/bin/sleep";
        options.arguments = { "30" };
        options.own_process_group = c.own_process_group;
        options.own_session = c.own_session;
        auto spawned = process::spawn(options);
        ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
        auto& child = *spawned->child;
        pid_t const pid = child.pid();
        EXPECT_EQ(::getpgid(pid) == pid, c.leads_group);
        EXPECT_EQ(::getpgid(pid) == ::getpgid(0), !c.leads_group);
        EXPECT_EQ(::getsid(pid) == pid, c.leads_session);
        EXPECT_EQ(::getsid(pid) == ::getsid(0), !c.leads_session);
        child.kill();
        EXPECT_EQ(child.wait_for(std::chrono::seconds(20)), (process::ExitStatus { true, SIGKILL }));
    }
}

}
