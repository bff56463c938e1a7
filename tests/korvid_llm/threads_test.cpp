// The decode thread count: physical cores read from a CPU topology tree, and the choice made from them.

#include "bin/korvid-llm/threads.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

using namespace korvid::llm;

namespace {

TEST(DecodeThreads, OnePerPhysicalCoreUpToEight)
{
    struct Case {
        std::optional<std::int32_t> cores;
        std::int32_t threads;
    };
    Case const cases[] = {
        { std::nullopt, 4 }, { 0, 4 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 }, { 6, 6 }, { 8, 8 }, { 12, 8 }, { 64, 8 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_threads(c.cores), c.threads) << ::testing::PrintToString(c.cores);
}

TEST(DecodeThreads, CountsCoresOncePerSetOfThreadSiblings)
{
    korvid::testing::TempDir root;
    // Four cores with two hardware threads each: cpuN and cpuN+4 are siblings.
    char const* siblings[] = { "11", "22", "44", "88", "11", "22", "44", "88" };
    for (int cpu = 0; cpu < 8; ++cpu) {
        std::filesystem::create_directories(root / ("cpu" + std::to_string(cpu)) / "topology");
        korvid::testing::write_file(root / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings", std::string(siblings[cpu]) + "\n");
    }
    EXPECT_EQ(physical_core_count(root.path(), std::nullopt), 4);

    // Confined to some CPUs (taskset, a cpuset), only their cores count.
    struct Confined {
        std::set<unsigned> cpus;
        std::int32_t cores;
    };
    Confined const confined[] = { { { 0, 4 }, 1 }, { { 0, 1, 2 }, 3 }, { { 2, 3, 6, 7 }, 2 }, { { 0, 1, 2, 3, 4, 5, 6, 7 }, 4 } };
    for (auto const& c : confined)
        EXPECT_EQ(physical_core_count(root.path(), c.cpus), c.cores) << ::testing::PrintToString(c.cpus);

    // A gap ends the walk, as it does on the real tree.
    std::filesystem::remove_all(root / "cpu2");
    EXPECT_EQ(physical_core_count(root.path(), std::nullopt), 2);
}

// One thread per core, but no more than the idle CPUs, while fewer than half of the CPUs are busy;
// half as many, each on a CPU of its own and at least one, when more are.
TEST(RequestWaiting, OneThreadPerCoreOnIdleCoresAndHalfAsManyOnBusyOnes)
{
    struct Case {
        std::int32_t idle_threads, cpus, busy, threads;
        bool one_cpu_each;
    };
    Case const cases[] = {
        { 2, 2, 0, 2, false }, { 8, 8, 0, 8, false }, { 8, 16, 0, 8, false }, // idle
        { 8, 8, 3, 5, false }, { 8, 16, 7, 8, false }, { 4, 8, 3, 4, false }, // some busy: the idle CPUs
        { 2, 2, 1, 1, true }, { 2, 2, 2, 1, true }, { 8, 8, 4, 4, true }, { 8, 15, 15, 4, true }, // busy
        { 5, 8, 8, 2, true }, { 8, 32, 30, 4, true }, { 1, 1, 1, 1, true }, { 8, 2, 2, 2, true },
        { 4, 0, 0, 4, false }, // no CPUs known
    };
    for (auto const& c : cases) {
        auto const waiting = request_waiting(c.idle_threads, c.cpus, c.busy);
        EXPECT_EQ(waiting.threads, c.threads) << c.idle_threads << " threads, " << c.busy << " of " << c.cpus << " CPUs busy";
        EXPECT_EQ(waiting.one_cpu_each, c.one_cpu_each)
            << c.idle_threads << " threads, " << c.busy << " of " << c.cpus << " CPUs busy";
    }
}

TEST(BusyCpus, ReadsEachCpusIdleColumnsFromProcStat)
{
    std::istringstream text(
        "cpu  500 0 300 9000 100 0 0 0 0 0\n"
        "cpu0 100 0 50 4000 50 0 0 0 0 0\n"
        "cpu1 400 0 250 5000 50 0 0 0 0 0\n"
        "cpu12 1 2 3 40 5 6 7 8 0 0\n"
        "intr 12345\n"
        "procs_running 3\n");
    EXPECT_EQ(idle_ticks(text), (std::map<unsigned, std::uint64_t> { { 0, 4050 }, { 1, 5050 }, { 12, 45 } }));

    // 40 ms at 100 ticks per second: 4 ticks; idle for more than half of them is idle.
    std::map<unsigned, std::uint64_t> const before { { 0, 100 }, { 1, 100 }, { 2, 100 }, { 3, 100 } };
    std::map<unsigned, std::uint64_t> const after { { 0, 104 }, { 1, 103 }, { 2, 101 }, { 3, 100 } };
    auto const moment = std::chrono::milliseconds(40);
    EXPECT_EQ(busy_cpus(before, after, { 0, 1, 2, 3 }, moment, 100), 2);
    EXPECT_EQ(busy_cpus(before, after, { 0, 1 }, moment, 100), 0);
    EXPECT_EQ(busy_cpus(before, after, { 3, 7 }, moment, 100), 1); // cpu7 is in neither reading: idle
    EXPECT_EQ(busy_cpus(before, after, { 0, 1, 2, 3 }, std::chrono::nanoseconds(0), 100), 0);
}

// The real /proc/stat shows the CPU that a busy process holds.
TEST(BusyCpus, SeesABusyProcessOnItsCpu)
{
    auto const cpus = allowed_cpus();
    ASSERT_TRUE(cpus && !cpus->empty());
    auto const cpu = *cpus->begin();
    auto const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        volatile std::uint64_t n = 0;
        for (;;)
            n = n + 1;
    }
    // The child shares its CPU with whatever else runs there, which takes at most half of it
    // only once in a while; the first moment may also begin before the child runs.
    std::int32_t busy = 0;
    for (int attempt = 0; attempt < 10 && busy == 0; ++attempt) {
        auto const start = std::chrono::steady_clock::now();
        auto const before = idle_ticks();
        std::this_thread::sleep_for(LOAD_SAMPLE);
        busy = busy_cpus(before, idle_ticks(), { cpu }, std::chrono::steady_clock::now() - start, ::sysconf(_SC_CLK_TCK));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(busy, 1);
}

}
