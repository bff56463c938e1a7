/*
 * Turns microphone samples into 16 band levels and hands them, throttled, to the overlay. Samples
 * collect in m_gathered until a full window is there; the window is then centred, weighted,
 * transformed in place, and the power of its bins is mapped per band to decibels and on to 0..1.
 * The constructor fills the weight, twiddle and bit-reversal tables that each transform reads.
 * MicLevelEmitter sends levels only while the process-wide overlay flag is set and enough time has
 * passed since its last send.
 */
#include "managers/audio/level_meter.hpp"

#include "events/send.hpp"
#include "utils/json.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvid::managers::audio {

namespace {

constexpr std::size_t kHalf = AudioVisualizer::kWindowSize / 2;

// Edge 0 is 400 * 0.032 = 12.8 and edge 1 is 414.06 * 0.032 = 13.25, so band 0 is { 12, 13 }, a
// single bin; band 15 runs from 114 to 128. Low bands are narrow and high ones wide.
std::array<AudioVisualizer::BandRange, AudioVisualizer::kBandCount> make_band_ranges()
{
    // Band edges on a square law from 400 Hz to 4000 Hz, in bins of 31.25 Hz.
    auto const edge = [](std::size_t x) {
        float const t = static_cast<float>(x) / 16.0f;
        return (400.0f + 3600.0f * (t * t)) * 512.0f / 16000.0f;
    };
    std::array<AudioVisualizer::BandRange, AudioVisualizer::kBandCount> ranges {};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        auto const lo = std::min(static_cast<std::size_t>(std::floor(edge(i))), kHalf);
        // The lo + 1 keeps a band from being empty when two edges fall into the same bin.
        auto const hi = std::min(std::max(static_cast<std::size_t>(std::floor(edge(i + 1))), lo + 1), kHalf);
        ranges[i] = { lo, hi };
    }
    return ranges;
}

std::atomic<bool> g_overlay_enabled { true };

}

std::array<AudioVisualizer::BandRange, AudioVisualizer::kBandCount> const& AudioVisualizer::band_ranges()
{
    static auto const ranges = make_band_ranges();
    return ranges;
}

AudioVisualizer::AudioVisualizer() : m_fft(kWindowSize), m_twiddles(kHalf), m_bit_reverse(kWindowSize)
{
    // A Hann window: 0 at index 0 and 1 at index 256. It fades the window's ends so that the cut
    // does not smear energy over distant bins.
    for (std::size_t i = 0; i < kWindowSize; ++i)
        m_window[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / kWindowSize));
    for (std::size_t k = 0; k < kHalf; ++k)
        m_twiddles[k] = std::polar(1.0f, -2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / kWindowSize);
    std::size_t bits = 0;
    while ((std::size_t { 1 } << bits) < kWindowSize)
        ++bits;
    // With 9 bits, index 1 becomes 256 and index 3 becomes 384.
    for (std::size_t i = 0; i < kWindowSize; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            r |= ((i >> b) & 1u) << (bits - 1 - b);
        m_bit_reverse[i] = r;
    }
    m_gathered.reserve(2 * kWindowSize);
}

std::optional<std::vector<float>> AudioVisualizer::compute_level_bands(std::span<float const> samples)
{
    m_gathered.insert(m_gathered.end(), samples.begin(), samples.end());
    if (m_gathered.size() < kWindowSize)
        return std::nullopt;

    float sum = 0.0f;
    for (std::size_t j = 0; j < kWindowSize; ++j)
        sum += m_gathered[j];
    float const mean = sum / static_cast<float>(kWindowSize);
    // Storing in bit-reversed order is what lets the stages below work in place and end in natural
    // bin order.
    for (std::size_t j = 0; j < kWindowSize; ++j)
        m_fft[m_bit_reverse[j]] = { (m_gathered[j] - mean) * m_window[j], 0.0f };

    // Iterative radix-2 transform, unnormalised.
    for (std::size_t size = 2; size <= kWindowSize; size *= 2) {
        // One table serves all stages: size 2 uses only entry 0 (step 256), size 512 uses every
        // entry (step 1).
        std::size_t const step = kWindowSize / size;
        for (std::size_t start = 0; start < kWindowSize; start += size) {
            for (std::size_t k = 0; k < size / 2; ++k) {
                auto const t = m_twiddles[k * step] * m_fft[start + k + size / 2];
                auto const u = m_fft[start + k];
                m_fft[start + k] = u + t;
                m_fft[start + k + size / 2] = u - t;
            }
        }
    }

    std::vector<float> levels(kBandCount, 0.0f);
    auto const& ranges = band_ranges();
    for (std::size_t i = 0; i < kBandCount; ++i) {
        auto const [lo, hi] = ranges[i];
        if (hi <= lo || hi > kHalf)
            continue;
        float power = 0.0f;
        for (std::size_t j = lo; j < hi; ++j)
            power += std::norm(m_fft[j]);
        power /= static_cast<float>(hi - lo);
        // Silence takes the fixed -80 dB because log10 of 0 has no finite value. The first clamp
        // must come before pow, which gives NaN for a negative base: -49 dB becomes 0.5, then 0.65
        // to the power 0.7, about 0.74.
        float const db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / static_cast<float>(kWindowSize)) : -80.0f;
        float value = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
        value = std::pow(value * 1.3f, 0.7f);
        levels[i] = std::clamp(value, 0.0f, 1.0f);
    }
    // Smooths in place, so the left neighbour is already smoothed: 0, 0, 1, 0 becomes 0, 0.15,
    // 0.7225, 0.108 when a further band of 0 follows. The first and last bands stay as they are.
    for (std::size_t i = 1; i + 1 < kBandCount; ++i)
        levels[i] = (0.15f * levels[i - 1] + 0.7f * levels[i]) + 0.15f * levels[i + 1];

    m_gathered.clear();
    return levels;
}

void set_overlay_enabled(bool enabled) { g_overlay_enabled.store(enabled); }
bool overlay_enabled() { return g_overlay_enabled.load(); }

MicLevelEmitter::MicLevelEmitter(std::shared_ptr<events::EventEmitter> events, std::shared_ptr<utils::Clock const> clock)
    : m_events(std::move(events))
    , m_clock(std::move(clock))
{
}

void MicLevelEmitter::operator()(std::vector<float> levels)
{
    if (!overlay_enabled() || !m_events)
        return;
    auto const now = m_clock->unix_ms();
    auto const last = m_last_emit_ms.load();
    // A clock that stepped back counts as no time passed; the unsigned difference would otherwise
    // wrap to a huge value.
    auto const since = now > last ? now - last : 0;
    if (since < kMicLevelIntervalMs)
        return;
    // The time is noted before the send and the send's result is dropped, so a failed send also
    // uses up its interval.
    m_last_emit_ms.store(now);
    (void)events::send_to<events::MicLevel>(*m_events, kMicLevelWindow, levels);
}

}
