// The once-only CPU back-end start of the application process.

#include "engine_supervisor/engine/engine_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using korvid::engine_supervisor::engine::init_cpu_backends_once;

TEST(InProcessEngine, ConcurrentCallersShareOneOutcome)
{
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
