#pragma once

// The local date and time that placeholders and spoken dates without a year depend on, read
// through an interface so that tests can fix "today".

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

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() const = 0;
};

// The system clock with the local offset from UTC.
Clock const& system_clock();

class FixedClock final : public Clock {
public:
    explicit FixedClock(LocalTime time) : m_time(time) {}
    LocalTime now() const override { return m_time; }

private:
    LocalTime m_time;
};

}
