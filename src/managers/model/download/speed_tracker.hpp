#pragma once

// The transfer rate of one download: a sliding window of (instant, bytes on disk) samples that
// averages over a little more than the last five seconds. It only measures; owners sample it
// when they report, and guard it themselves when several threads share it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace korvid::managers::model::download {

class SpeedTracker {
public:
    using Clock = std::chrono::steady_clock;

    // `baseline`: the byte count at which measuring starts (the resume offset, or the first count).
    explicit SpeedTracker(std::uint64_t baseline) : m_baseline(baseline) {}

    // Records (bytes, now); bytes per second over the window, or none while the window is under
    // one whole second old (or no byte has arrived since the baseline).
    std::optional<double> sample(std::uint64_t bytes, Clock::time_point now);

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t bytes;
    };
    std::deque<Sample> m_samples;
    std::uint64_t m_baseline;
};

}
