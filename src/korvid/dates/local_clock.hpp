#pragma once

// The local date and time that placeholders and spoken dates without a year depend on, read
// from the shared clock so that tests can fix "today".

#include "utils/clock.hpp"

namespace korvid::dates {

struct LocalTime {
    int year;
    unsigned month;   // 1-12
    unsigned day;     // 1-31
    unsigned hour;    // 0-23
    unsigned minute;  // 0-59
    unsigned weekday; // 0 is Monday, 6 is Sunday

    bool operator==(LocalTime const&) const = default;
};

// A LocalTime with the weekday computed from the proleptic Gregorian date.
LocalTime make_local_time(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0);

bool is_valid_date(int year, unsigned month, unsigned day);

using Clock = utils::Clock;

// The clock's time in its local time zone, to the minute.
LocalTime local_now(Clock const&);

// The system clock with the local offset from UTC.
Clock const& system_clock();

// A clock that stands at one local time.
class FixedClock final : public Clock {
public:
    explicit FixedClock(LocalTime time);
    std::chrono::system_clock::time_point wall_now() const override { return m_at; }

private:
    std::chrono::system_clock::time_point m_at;
};

}
