#pragma once

// "Now" for every result that depends on it, read through one interface so that tests can set
// and move the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace korvid::utils {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // The local time's offset from UTC at that time; UTC unless the clock knows better.
    virtual std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point) const
    {
        return std::chrono::seconds(0);
    }

    // Time since boot, counting suspended time: only differences carry meaning, and a sleep of
    // the system shows as a jump.
    virtual std::chrono::nanoseconds since_boot() const;

    std::int64_t unix_seconds() const;
    std::uint64_t unix_ms() const;
};

// The system's clock with the local time zone; shared, lives for the whole process.
std::shared_ptr<Clock const> system_clock();

// A clock that stands still until a test sets or moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t unix_ms = 0) { set_unix_ms(unix_ms); }
    std::chrono::system_clock::time_point wall_now() const override
    {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_ticks.load()));
    }
    void set_unix_ms(std::uint64_t ms)
    {
        m_ticks = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)).count();
    }
    void advance(std::chrono::milliseconds by)
    {
        m_ticks += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
    }

private:
    std::atomic<std::chrono::system_clock::rep> m_ticks { 0 };
};

}
