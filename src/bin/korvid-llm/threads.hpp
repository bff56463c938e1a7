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
#include <string_view>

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

// How many decode threads one request runs, and whether each keeps a CPU of its own. On idle
// cores one thread per core is fastest, and the scheduler may place them anywhere. Where other
// programs keep every core busy, each thread has its CPU only part of the time, and not at the
// same moments as the others: the whole team waits at every barrier (hundreds per token) for the
// one that is off its CPU, so each thread more is one more to wait for. Half the idle team is
// fastest where the busy processes are a session apart, as a build started in a terminal is, so
// that the kernel shares the CPUs between the two sessions first: with one busy process per CPU
// of 15, half the team took 1.6 times its idle time, the whole team 2.5 to 3 times and twice it
// 15 to 30 times; on 4 CPUs half took 3.8 times and the whole 6. (Where the busy processes share
// the clean-up's session every size was slow, 3.5 to 35 times: korvid starts this program in a
// session of its own.) Each thread keeps a CPU of its own: one that the scheduler places anew as
// it wakes lands at times beside another of the team.
struct RequestWaiting {
    std::int32_t threads;
    bool one_cpu_each;
};

// While fewer than half of the `cpus` are busy, `idle_threads` (one per core), but no more than
// the idle CPUs; otherwise half of `idle_threads` (at least one, no more than the `cpus`), each on
// its own CPU.
RequestWaiting request_waiting(std::int32_t idle_threads, std::int32_t cpus, std::int32_t busy);

// Samples `cpus` for LOAD_SAMPLE and chooses.
RequestWaiting waiting_for_this_moment(std::int32_t idle_threads, std::set<unsigned> const& cpus);

// How long a decode thread that waits at a barrier spins before it sleeps, in the OpenMP
// runtime's rounds (GOMP_SPINCOUNT; a round is a pause of roughly 5 to 50 ns, about 17 on the
// processors we measured, so this is about 2.5 ms there). On idle cores the spin must outlast
// the waits of a generated token, such as the one for the first thread's work between two
// decodes: a thread that sleeps is woken by the kernel, and on a virtual machine that takes from
// microseconds to milliseconds. 20,000 rounds (a third of a millisecond) made generation vary
// from a seventh of llama-bench's speed to its speed from one run to the next. On busy cores the
// thread waited for often has no CPU until another program's time slice (about 3 ms) ends, and
// a spin longer than that holds the spinners' CPUs for nothing: the runtime's default of 300,000
// rounds made a clean-up with every core busy up to twice as slow as this one, and a spin of a few
// thousand rounds, which sleeps at nearly every barrier, slower still.
inline constexpr std::string_view BARRIER_SPIN_ROUNDS = "150000";

}
