#include "bin/korvid-llm/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace korvid::llm {

std::optional<std::set<unsigned>> allowed_cpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0)
        return std::nullopt;
    std::set<unsigned> cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            cpus.insert(cpu);
    return cpus;
}

std::optional<std::int32_t> physical_core_count(
    std::filesystem::path const& cpu_root, std::optional<std::set<unsigned>> const& allowed)
{
    std::set<std::string> cores;
    for (unsigned cpu = 0;; ++cpu) {
        std::ifstream siblings(cpu_root / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings");
        if (!siblings)
            break;
        std::string line;
        if (std::getline(siblings, line) && !line.empty() && (!allowed || allowed->contains(cpu)))
            cores.insert(line);
    }
    if (!cores.empty())
        return static_cast<std::int32_t>(cores.size());
    // Without the topology, assume two hardware threads per core beyond four, as llama.cpp does.
    auto const logical = allowed && !allowed->empty() ? static_cast<std::int32_t>(allowed->size())
                                                      : static_cast<std::int32_t>(std::thread::hardware_concurrency());
    if (logical <= 0)
        return std::nullopt;
    return logical <= 4 ? logical : logical / 2;
}

std::int32_t decode_threads(std::optional<std::int32_t> physical_cores)
{
    if (!physical_cores || *physical_cores < 1)
        return LLAMA_DEFAULT_THREADS;
    return std::min(*physical_cores, MAX_DECODE_THREADS);
}

}
