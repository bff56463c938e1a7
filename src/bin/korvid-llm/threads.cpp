#include "bin/korvid-llm/threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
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

std::map<unsigned, std::uint64_t> idle_ticks(std::istream& proc_stat)
{
    std::map<unsigned, std::uint64_t> idle;
    for (std::string line; std::getline(proc_stat, line);) {
        // "cpuN user nice system idle iowait ..."; the line "cpu " is the sum of all.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(3));
        unsigned cpu = 0;
        std::uint64_t user = 0, nice = 0, system = 0, idle_time = 0, io_wait = 0;
        if (fields >> cpu >> user >> nice >> system >> idle_time >> io_wait)
            idle[cpu] = idle_time + io_wait;
    }
    return idle;
}

std::map<unsigned, std::uint64_t> idle_ticks(std::filesystem::path const& proc_stat)
{
    std::ifstream file(proc_stat);
    return idle_ticks(file);
}

std::int32_t busy_cpus(std::map<unsigned, std::uint64_t> const& before, std::map<unsigned, std::uint64_t> const& after,
    std::set<unsigned> const& cpus, std::chrono::nanoseconds elapsed, long ticks_per_second)
{
    if (elapsed.count() <= 0 || ticks_per_second <= 0)
        return 0;
    auto const elapsed_ticks = std::chrono::duration<double>(elapsed).count() * static_cast<double>(ticks_per_second);
    std::int32_t busy = 0;
    for (auto cpu : cpus) {
        auto const first = before.find(cpu);
        auto const second = after.find(cpu);
        if (first == before.end() || second == after.end() || second->second < first->second)
            continue;
        // Idle time is counted in whole ticks: a moment of a few ticks reads up to one off.
        if (static_cast<double>(second->second - first->second) * 2 < elapsed_ticks)
            ++busy;
    }
    return busy;
}

RequestWaiting request_waiting(std::int32_t idle_threads, std::int32_t cpus, std::int32_t busy)
{
    if (cpus <= 0)
        return { idle_threads, false };
    if (busy * 2 < cpus)
        return { std::max(1, std::min(idle_threads, cpus - busy)), false };
    return { std::max(1, std::min(idle_threads / 2, cpus)), true };
}

RequestWaiting waiting_for_this_moment(std::int32_t idle_threads, std::set<unsigned> const& cpus)
{
    if (cpus.empty())
        return { idle_threads, false };
    auto const start = std::chrono::steady_clock::now();
    auto const before = idle_ticks();
    std::this_thread::sleep_for(LOAD_SAMPLE);
    auto const after = idle_ticks();
    auto const busy = busy_cpus(before, after, cpus, std::chrono::steady_clock::now() - start, ::sysconf(_SC_CLK_TCK));
    return request_waiting(idle_threads, static_cast<std::int32_t>(cpus.size()), busy);
}

}
