/*
 * Reads the system's time behind the Clock interface. The Unix counts go through the virtual
 * wall_now, so a clock with a set time changes them as well, while since_boot asks the kernel
 * unless overridden.
 */
#include "utils/clock.hpp"

#include <ctime>

namespace korvid::utils {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point at) const override
    {
        std::time_t const seconds = std::chrono::system_clock::to_time_t(at);
        std::tm local {};
        // The offset belongs to the given moment, daylight saving included: in Berlin 3600 seconds
        // in winter, 7200 in summer.
        localtime_r(&seconds, &local);
        return std::chrono::seconds(local.tm_gmtoff);
    }
};

}

std::chrono::nanoseconds Clock::since_boot() const
{
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::int64_t Clock::unix_seconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::uint64_t Clock::unix_ms() const
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
    // A time before 1970 is negative and would wrap to a huge unsigned number.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

std::shared_ptr<Clock const> system_clock()
{
    static auto const clock = std::make_shared<SystemClock const>();
    return clock;
}

}
