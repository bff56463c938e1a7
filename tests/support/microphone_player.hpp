#pragma once

// What the private PulseAudio microphone plays: silence, and once, from a moment the test picks,
// the samples it is given (spoken tone words, a recording).

#include "support/eventually.hpp"
#include "support/pulse_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvid::testing {

class MicrophonePlayer {
public:
    // The feed's signal (for `PulseServer::start_feeding`).
    float sample(std::uint64_t n)
    {
        auto const start = m_start.load();
        if (start < 0 || n < std::uint64_t(start))
            return 0.0f;
        std::lock_guard lock(m_mutex);
        auto const i = n - std::uint64_t(start);
        return i < m_samples.size() ? m_samples[i] : 0.0f;
    }

    // Plays the samples from a tenth of a second on and waits until they and 0.75 s of silence
    // after them are in the microphone's pipe.
    bool play(PulseServer const& pulse, std::vector<float> samples, std::chrono::milliseconds bound = std::chrono::seconds(60))
    {
        std::size_t length = samples.size();
        {
            std::lock_guard lock(m_mutex);
            m_samples = std::move(samples);
        }
        auto const start = std::int64_t(pulse.fed_count()) + 1600;
        m_start = start;
        auto const end = std::size_t(start) + length + 12000;
        return eventually([&] { return pulse.fed_count() > end; }, bound, std::chrono::milliseconds(20));
    }

private:
    std::atomic<std::int64_t> m_start { -1 };
    std::mutex m_mutex;
    std::vector<float> m_samples;
};

}
