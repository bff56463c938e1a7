// Child processes: waiting and killing from two threads at once.

#include "platform/process/process.hpp"

#include <gtest/gtest.h>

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

}
