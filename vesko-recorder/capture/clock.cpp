/*
 * Reads the clock and prints durations in the largest unit they reach; the test clock adds an
 * atomic offset, so another thread may shift it during a read.
 */
#include "vesko-recorder/capture/clock.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>

namespace vesko::recorder {

Instant ShiftableClock::since_boot() const
{
    return Clock::since_boot() + Duration(m_offset.load());
}

std::shared_ptr<Clock const> default_clock()
{
    return korvid::utils::system_clock();
}

std::string short_duration(Duration d)
{
    // Negative durations fail the three tests and print in nanoseconds.
    auto const ns = static_cast<double>(d.count());
    if (ns >= 1e9)
        return fmt::format("{:.1f}s", ns / 1e9);
    if (ns >= 1e6)
        return fmt::format("{:.1f}ms", ns / 1e6);
    if (ns >= 1e3)
        return fmt::format("{:.0f}µs", ns / 1e3);
    return fmt::format("{}ns", d.count());
}

double seconds(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

}
