// ShortSpinning against the real OpenMP runtime: a thread waiting at a barrier spins for
// milliseconds without it, about nothing while it lives, and for milliseconds again once it is gone.

#include "bin/korvid-llm/short_spinning.hpp"
#include "bin/korvid-llm/threads.hpp"

#include <gtest/gtest.h>

#include <omp.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace korvid::llm;

namespace {

double thread_cpu_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time that one of two threads spends at a barrier while the other sleeps 50 ms.
double waiting_cpu_ms()
{
    double spent = 0;
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto const start = thread_cpu_ms();
#pragma omp barrier
        if (omp_get_thread_num() == 1)
            spent = thread_cpu_ms() - start;
    }
    return spent;
}

TEST(ShortSpinning, WaitingThreadsSleepWhileItLives)
{
    ASSERT_EQ(::getenv("OMP_WAIT_POLICY"), nullptr) << "the test needs the runtime's default waiting";
    ASSERT_EQ(::getenv("GOMP_SPINCOUNT"), nullptr) << "the test needs the runtime's default waiting";
    auto const cpus = static_cast<std::int32_t>(allowed_cpus().value().size());
    ASSERT_GE(cpus, 2) << "two threads on one CPU never spin long";

    // The runtime's default spin is some hundred thousand rounds: a millisecond or more.
    auto const spinning = waiting_cpu_ms();
    EXPECT_GE(spinning, 0.5);
    {
        ShortSpinning const short_spinning(2, cpus);
        EXPECT_LT(waiting_cpu_ms(), spinning / 4);
    }
    EXPECT_GE(waiting_cpu_ms(), spinning / 4);
}

}
