// The once-only CPU back-end start of the application process.

#include "engine_supervisor/engine/engine_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using korvid::engine_supervisor::engine::init_cpu_backends_once;
using korvid::engine_supervisor::engine::OnceStart;

TEST(InProcessEngine, ConcurrentCallersShareOneOutcome)
{
    // The start holds until both callers have asked for it, and fails: a second start, or a
    // caller that missed the kept failure, shows.
    std::atomic<int> arrived { 0 }, starts { 0 };
    OnceStart start([&]() -> korvid::Result<void> {
        ++starts;
        // The wait ends once both threads have counted themselves, which happens just before
        // run(). The second caller may therefore meet a start in progress or one just ended, and
        // must get the same outcome either way.
        while (arrived.load() < 2)
            std::this_thread::yield();
        return korvid::Error("no back end");
    });
    auto call = [&](korvid::Result<void>& outcome) {
        // Counted before run(): the thread that does the start spins inside it, so counting
        // afterwards would leave `arrived` below 2 for good.
        ++arrived;
        outcome = start.run();
    };
    korvid::Result<void> one, two;
    std::thread x([&] { call(one); });
    std::thread y([&] { call(two); });
    x.join();
    y.join();
    EXPECT_EQ(starts.load(), 1);
    ASSERT_FALSE(one.has_value());
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(one.error().message(), "no back end");
    EXPECT_EQ(two.error().message(), "no back end");
    EXPECT_FALSE(start.run().has_value());
    EXPECT_EQ(starts.load(), 1);

    // The same race on the process's own start, with nothing to hold the callers together, so how
    // far they overlap is up to the scheduler.
    korvid::Result<void> first, second;
    std::thread a([&] { first = init_cpu_backends_once(); });
    std::thread b([&] { second = init_cpu_backends_once(); });
    a.join();
    b.join();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(transcribe_device_count(), 1); // the CPU back end alone
}

TEST(InProcessEngine, FailureIsKeptAndNeverRetried)
{
    // The threadsafe style runs the test binary anew for the child, so a start already kept in
    // this process by another test does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The setting changes between the two calls, so a second attempt would run under other
    // conditions. The child reports through its exit code.
    EXPECT_EXIT(
        {
            setenv("KORVID_TRANSCRIBE_TEST", "init=8", 1);
            auto const first = init_cpu_backends_once();
            setenv("KORVID_TRANSCRIBE_TEST", "", 1);
            auto const later = init_cpu_backends_once();
            bool const kept = !first && !later && first.error() == later.error()
                && first.error().message() == "init_backends_with: compute back end failed (status 8)";
            std::exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}
