// The blocking pool and guarded state, on real threads.

#include "utils/guarded.hpp"
#include "utils/task_runner.hpp"
#include "utils/thread_name.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvid::utils {
namespace {

using namespace std::chrono_literals;

// Two jobs meet inside one runner, which shows that they overlap and that each runs under the name
// given to spawn.
TEST(TaskRunner, JobsRunSideBySideUnderTheirNames)
{
    TaskRunner runner("test-pool");
    Guarded<std::vector<std::string>> names;
    std::atomic<int> inside { 0 };
    // Each job waits for the other: they finish only when both run at the same time.
    auto job = [&](CancelToken const& token) {
        names.with_locked([](auto& list) { list.push_back(current_thread_name()); });
        // The count never goes down, so the job that sees 2 first can leave without stranding the
        // other.
        ++inside;
        while (inside.load() < 2 && !token.is_cancelled())
            std::this_thread::yield();
    };
    auto a = runner.spawn("model-loader", job);
    auto b = runner.spawn("idle-watcher", job);
    a.wait();
    b.wait();
    EXPECT_TRUE(a.is_finished());
    EXPECT_EQ(inside.load(), 2);
    auto list = names.with_locked([](auto const& list) { return list; });
    // Either job may add its name first, so the list is sorted before it is compared.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string> { "idle-watcher", "model-loader" }));
}

TEST(TaskRunner, CancelReachesAWaitingJobAndTheRunnerWaitsForItsJobs)
{
    std::atomic<bool> saw_cancel { false }, ended { false };
    // Declared outside the block, like the two flags, because the job writes the flags while the
    // runner is being destroyed and the handle is asked again afterwards.
    TaskHandle handle;
    {
        TaskRunner runner("test-pool");
        handle = runner.spawn("watcher", [&](CancelToken const& token) {
            while (!token.wait_for(10ms)) { }
            saw_cancel = true;
            // Keeps the job busy after it has seen the cancel. A runner that did not wait for its
            // jobs would leave the block with ended still false.
            std::this_thread::sleep_for(20ms);
            ended = true;
        });
        CancelToken parent;
        auto child = runner.spawn("child", [&](CancelToken const& token) { (void)token.wait_for(1h); }, parent);
        // Cuts the child's one-hour wait short. The watcher was spawned without this parent, so it
        // must still be running below.
        parent.cancel();
        child.wait();
        EXPECT_FALSE(handle.is_finished());
    } // the runner cancels the watcher and waits for it
    EXPECT_TRUE(saw_cancel);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(handle.is_finished());
}

TEST(TaskRunner, AFailingJobLeavesThePoolWorking)
{
    TaskRunner runner("test-pool", 1);
    runner.spawn("thrower", [](CancelToken const&) { throw std::runtime_error("boom"); }).wait();
    std::atomic<bool> ran { false };
    runner.spawn("after", [&](CancelToken const&) { ran = true; }).wait();
    EXPECT_TRUE(ran);
}

TEST(TaskRunner, AJobMayEndItsOwnRunner)
{
    auto runner = std::make_shared<TaskRunner>("test-pool");
    std::atomic<bool> done { false };
    // Taken before the move below empties runner, to show later that no owner is left.
    std::weak_ptr<TaskRunner> weak = runner;
    runner->spawn("last-owner", [owner = std::move(runner), &done](CancelToken const& token) mutable {
        EXPECT_FALSE(token.is_cancelled());
        owner.reset();
        done = true;
    });
    // Polls for at least five seconds before giving up. The job sets done only after its reset has
    // returned, so the weak pointer can be checked right after.
    for (int i = 0; i < 5000 && !done; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(weak.expired());
}

TEST(Guarded, ChangesFromManyThreadsAreNotLostAndWaitersWake)
{
    Guarded<int> counter { 0 };
    std::thread waiter([&] {
        // Four writers adding 1000 each reach 4000 exactly on the last increment, so nothing is
        // added after the sign flips and the result is -4000.
        counter.with_locked_when([](int value) { return value >= 4000; }, [](int& value) { value = -value; });
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                counter.with_locked([](int& value) { ++value; });
                counter.notify_all();
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    waiter.join();
    EXPECT_EQ(counter.with_locked([](int value) { return value; }), -4000);
    // The value is -4000 by now, so the condition cannot hold and the wait ends by its time limit
    // with false.
    EXPECT_FALSE(counter.with_locked_when_for(1ms, [](int value) { return value > 0; }, [](int&) { }));
}

}
}
