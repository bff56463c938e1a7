#pragma once
// The level meter behind the overlay's "mic-level" display: 16 band levels from 0 to 1 per 512
// gathered samples of 16 kHz audio, and the emitter that throttles them to the overlay.

#include "events/event_emitter.hpp"
#include "utils/clock.hpp"

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvid::managers::audio {

class AudioVisualizer {
public:
    static constexpr std::size_t kWindowSize = 512;
    static constexpr std::size_t kBandCount = 16;
    using BandRange = std::pair<std::size_t, std::size_t>; // FFT bins, hi excluded

    AudioVisualizer();

    // Gathers samples; the 16 levels once 512 are gathered, after which every gathered sample
    // is dropped (also those beyond the first 512).
    std::optional<std::vector<float>> compute_level_bands(std::span<float const> samples);

    static std::array<BandRange, kBandCount> const& band_ranges();

private:
    std::array<float, kWindowSize> m_window {};
    std::vector<std::complex<float>> m_fft;
    std::vector<std::complex<float>> m_twiddles;
    std::vector<std::size_t> m_bit_reverse;
    std::vector<float> m_gathered;
};

// Whether the overlay shows levels at all: false for the overlay style "none".
void set_overlay_enabled(bool enabled);
bool overlay_enabled();

// The one window that shows the levels.
inline constexpr char kMicLevelWindow[] = "recording_overlay";
inline constexpr std::uint64_t kMicLevelIntervalMs = 33;

// The recording manager's level callback: sends "mic-level" to the overlay window at most once
// every 33 ms of wall clock and only while the overlay is enabled.
class MicLevelEmitter {
public:
    MicLevelEmitter(std::shared_ptr<events::EventEmitter> events,
        std::shared_ptr<utils::Clock const> clock = utils::system_clock());
    void operator()(std::vector<float> levels);

private:
    std::shared_ptr<events::EventEmitter> m_events;
    std::shared_ptr<utils::Clock const> m_clock;
    std::atomic<std::uint64_t> m_last_emit_ms { 0 };
};

}
