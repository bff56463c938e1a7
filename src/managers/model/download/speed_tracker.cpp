/*
 * Computes a rate as the growth in bytes across the sample window divided by the window's age.
 */
#include "managers/model/download/speed_tracker.hpp"

namespace korvid::managers::model::download {

namespace {

constexpr auto kWindow = std::chrono::seconds(5);

// An instant after `now` counts as no time at all.
SpeedTracker::Clock::duration age(SpeedTracker::Clock::time_point at, SpeedTracker::Clock::time_point now)
{
    return at > now ? SpeedTracker::Clock::duration::zero() : now - at;
}

}

std::optional<double> SpeedTracker::sample(std::uint64_t bytes, Clock::time_point now)
{
    if (m_samples.empty() && bytes <= m_baseline)
        return std::nullopt;
    m_samples.push_back({ now, bytes });
    // The front goes only once its successor is five seconds old: samples at 0, 3, 6 and 9 s,
    // taken at 9 s, lose only the first.
    while (m_samples.size() >= 3
        && std::chrono::duration_cast<std::chrono::seconds>(age(m_samples[1].at, now)) >= kWindow)
        m_samples.pop_front();

    auto const elapsed = age(m_samples.front().at, now);
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0)
        return std::nullopt;
    auto const front_bytes = m_samples.front().bytes;
    // A count that fell gives a rate of 0 instead of wrapping around.
    auto const grown = bytes > front_bytes ? bytes - front_bytes : 0;
    return static_cast<double>(grown) / std::chrono::duration<double>(elapsed).count();
}

}
