#pragma once

// The recorder's clock. Instants come from a clock that keeps running while the system sleeps,
// so that the watchdog can tell a suspension from a stalled device. Tests shift it forward.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesko::recorder {

using Duration = std::chrono::nanoseconds;
// Time since the clock's origin; only differences carry meaning.
using Instant = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// CLOCK_BOOTTIME: monotonic and counting suspended time.
class BootClock final : public Clock {
public:
    Instant now() const override;
};

// The boot clock plus an offset a test moves forward, as a system sleep would.
class ShiftableClock final : public Clock {
public:
    Instant now() const override;
    void jump(Duration by) { m_offset.fetch_add(by.count()); }

private:
    std::atomic<std::int64_t> m_offset { 0 };
};

std::shared_ptr<Clock> default_clock();

// A duration in its short form, such as 3.2ms or 250µs.
std::string short_duration(Duration);
double seconds(Duration);

}
