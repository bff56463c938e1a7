#pragma once

// How many threads a decode uses. llama.cpp's library default is 4 whatever the machine; its own
// programs take one thread per physical core instead, which is what the work scales with
// (hyper-threads share a core's arithmetic units).

#include <cstdint>
#include <filesystem>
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

}
