#pragma once

// The OpenMP runtime lets a thread that waits at a barrier spin for milliseconds before it
// sleeps, but only a hundred rounds while it manages more threads than the process has CPUs (its
// documented rule for GOMP_SPINCOUNT). The runtime reads its spin settings once, at start; this is
// how a request on busy cores gets sleeping threads in a program whose requests on idle cores spin.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvid::llm {

// While it lives, OpenMP threads of our own wait on a condition, using no CPU, so that with
// `decode_threads` threads at work the runtime counts more threads than the `cpus`.
class ShortSpinning {
public:
    ShortSpinning(std::int32_t decode_threads, std::int32_t cpus);
    ~ShortSpinning();
    ShortSpinning(ShortSpinning const&) = delete;
    ShortSpinning& operator=(ShortSpinning const&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_team { 0 };
    int m_parked { 0 };
    bool m_released { false };
    // Its OpenMP threads end with it, and the runtime counts them no more.
    std::thread m_parker;
};

}
