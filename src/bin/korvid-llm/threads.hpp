#pragma once

// How many threads a decode uses. llama.cpp's library default is 4 whatever the machine; its own
// programs take one thread per physical core instead, which is what the work scales with
// (hyper-threads share a core's arithmetic units).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <set>

namespace korvid::llm {

inline constexpr std::int32_t MAX_DECODE_THREADS = 8;
inline constexpr std::int32_t LLAMA_DEFAULT_THREADS = 4;

// The CPUs this process may run on (its affinity mask); none when the mask cannot be read.
std::optional<std::set<unsigned>> allowed_cpus();

// Physical cores as the CPU topology in `cpu_root` (/sys/devices/system/cpu) shows them: one per
// distinct set of thread siblings, counting only the `allowed` CPUs, so that a process confined to
// some cores runs no more threads than it has cores. None when the topology cannot be read.
std::optional<std::int32_t> physical_core_count(std::filesystem::path const& cpu_root = "/sys/devices/system/cpu",
    std::optional<std::set<unsigned>> const& allowed = allowed_cpus());

// One thread per physical core, at most MAX_DECODE_THREADS; llama.cpp's default when the core
// count is unknown. More threads than cores make the threads wait for each other's turn on a
// core at every barrier, and the OpenMP runtime then stops spinning as well.
std::int32_t decode_threads(std::optional<std::int32_t> physical_cores);

// How busy other programs keep the CPUs when a request comes, measured over LOAD_SAMPLE.
inline constexpr auto LOAD_SAMPLE = std::chrono::milliseconds(40);

// Each CPU's idle time (its idle and I/O wait columns) in the clock ticks of /proc/stat.
std::map<unsigned, std::uint64_t> idle_ticks(std::istream& proc_stat);
std::map<unsigned, std::uint64_t> idle_ticks(std::filesystem::path const& proc_stat = "/proc/stat");

// How many of `cpus` were busy more than half of the time between two readings of idle_ticks
// `elapsed` apart; a CPU missing from a reading counts as idle.
std::int32_t busy_cpus(std::map<unsigned, std::uint64_t> const& before, std::map<unsigned, std::uint64_t> const& after,
    std::set<unsigned> const& cpus, std::chrono::nanoseconds elapsed, long ticks_per_second);

// How one request's decode threads wait at llama.cpp's barriers. A thread that spins is fastest
// on idle cores, where a wait lasts microseconds. Where every core is shared with a busy program,
// a spinning thread holds its core while the thread it waits for has none, and a decode is ten
// times slower: there threads sleep (see ShortSpinning). More threads than cores are slower in
// both cases.
struct RequestWaiting {
    std::int32_t threads;
    bool sleep;
};

// While fewer than half of the `cpus` are busy, `idle_threads` (one per core) that spin, but no
// more than the idle CPUs; otherwise `idle_threads` that sleep.
RequestWaiting request_waiting(std::int32_t idle_threads, std::int32_t cpus, std::int32_t busy);

// Samples `cpus` for LOAD_SAMPLE and chooses.
RequestWaiting waiting_for_this_moment(std::int32_t idle_threads, std::set<unsigned> const& cpus);

}
