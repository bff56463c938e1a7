#include "vesko-recorder/capture/clock.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>

namespace vesko::recorder {

Instant BootClock::now() const
{
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Instant ShiftableClock::now() const
{
    return BootClock().now() + Duration(m_offset.load());
}

std::shared_ptr<Clock> default_clock()
{
    static auto const clock = std::make_shared<BootClock>();
    return clock;
}

std::string short_duration(Duration d)
{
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
