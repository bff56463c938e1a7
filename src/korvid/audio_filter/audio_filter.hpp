#pragma once

// Cleaning a finished dictation before recognition: noise suppression mixed by strength, voice
// focus that attenuates passages far quieter than the speaker, and loudness normalisation with a
// soft limiter.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvid::audio_filter {

inline constexpr std::size_t kSuppressorRate = 48000;
inline constexpr std::size_t kSuppressorFrame = 480;
inline constexpr std::size_t kLevelBlock = 320;

// A noise suppressor on 480-sample frames at 48 kHz in 16-bit scale (full scale 32768). Its output
// lags its input by exactly one frame: the first output frame is silence.
class Suppressor {
public:
    virtual ~Suppressor() = default;
    virtual void process_frame(std::span<float const> in, std::span<float> out) = 0;
};

// The platform's noise suppressor, fresh state.
std::unique_ptr<Suppressor> make_noise_suppressor();

// Passes frames through unchanged with the suppressor's one-frame delay.
class DelayOnlySuppressor final : public Suppressor {
public:
    void process_frame(std::span<float const> in, std::span<float> out) override;

private:
    std::vector<float> m_previous = std::vector<float>(kSuppressorFrame, 0.0f);
};

// Levels in dBFS of consecutive 320-sample blocks (the last may be shorter); silence is -120.
std::vector<float> block_levels_db(std::span<float const> samples);

// The 90th percentile of the levels above -70 dBFS; none when four or fewer are.
std::optional<float> reference_level_db(std::span<float const> levels);

// `strength` and `focus` are 0..1 (clamped). Never fails; an empty input gives an empty output.
std::vector<float> process(std::span<float const> samples, float strength, float focus);
// The same with a given fresh suppressor.
std::vector<float> process(std::span<float const> samples, float strength, float focus, Suppressor& suppressor);

}
