#include "utils/clock.hpp"

namespace korvid::utils {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}

std::int64_t Clock::unix_seconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::uint64_t Clock::unix_ms() const
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

std::shared_ptr<Clock const> system_clock()
{
    static auto const clock = std::make_shared<SystemClock const>();
    return clock;
}

}
