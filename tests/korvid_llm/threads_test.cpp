// The decode thread count: physical cores read from a CPU topology tree, and the choice made from them.

#include "bin/korvid-llm/threads.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

}
