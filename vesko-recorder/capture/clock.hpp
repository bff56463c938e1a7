#pragma once

// The recorder's instants: time since boot from the shared clock, which keeps running while the
// system sleeps, so that the watchdog can tell a suspension from a stalled device. Tests shift
// it forward.

#include "utils/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesko::recorder {

using Duration = std::chrono::nanoseconds;
// Time since the clock's origin; only differences carry meaning.
using Instant = std::chrono::nanoseconds;

using Clock = korvid::utils::Clock;

// The system clock with a boot time a test moves forward, as a system sleep would.
class ShiftableClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    Instant since_boot() const override;
    void jump(Duration by) { m_offset.fetch_add(by.count()); }

private:
    std::atomic<std::int64_t> m_offset { 0 };
};

std::shared_ptr<Clock const> default_clock();

// A duration in its short form, such as 3.2ms or 250µs.
std::string short_duration(Duration);
double seconds(Duration);

}
