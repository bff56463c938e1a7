/*
 * Cleans a recording in up to three passes and returns as many samples as it was given.
 * Suppression comes first, so that the voice focus measures block levels with the noise already
 * reduced, and normalisation comes last, measuring again what the other two left. The focus and
 * the normalisation both work relative to the same kind of reference level, and both leave the
 * signal alone when too few blocks are loud enough to give one. Suppression triples the sample
 * rate to reach 48 kHz, so the samples are taken to be 16 kHz floats with full scale at 1.0, and a
 * level block lasts 20 ms.
 */
#include "korvid/audio_filter/audio_filter.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korvid::audio_filter {

namespace {

constexpr float kFullScale = 32768.0f;

float level_db(std::span<float const> block)
{
    if (block.empty())
        return -120.0f;
    double sum = 0;
    for (float x : block)
        sum += double(x) * double(x);
    // The floor of 1e-12 keeps the logarithm away from zero and gives silence its -120. A block
    // held at 0.1 has a mean square of 0.01 and so a level of -20.
    return float(10.0 * std::log10(std::max(sum / double(block.size()), 1e-12)));
}

// The platform suppressor: WebRTC's noise suppression alone, with the one-frame delay of the
// interface added on top of its own processing.
class WebRtcSuppressor final : public Suppressor {
public:
    WebRtcSuppressor() : m_apm(webrtc::AudioProcessing::Create())
    {
        m_apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        m_apm->noise_suppression()->Enable(true);
        m_frame.sample_rate_hz_ = int(kSuppressorRate);
        m_frame.num_channels_ = 1;
        m_frame.samples_per_channel_ = kSuppressorFrame;
    }

    void process_frame(std::span<float const> in, std::span<float> out) override
    {
        // The previous result goes out before the new one replaces it, which makes the one-frame
        // delay. `out` is written before `in` is read, so the two must not overlap.
        std::copy(m_previous.begin(), m_previous.end(), out.begin());
        // Rounded and clamped to the 16-bit range, since a sample at positive full scale scales to
        // 32768, one more than the type holds.
        for (std::size_t i = 0; i < kSuppressorFrame; ++i)
            m_frame.data_[i] = static_cast<std::int16_t>(std::clamp(std::lrint(in[i]), -32768L, 32767L));
        m_frame.sample_rate_hz_ = int(kSuppressorRate);
        m_frame.num_channels_ = 1;
        m_frame.samples_per_channel_ = kSuppressorFrame;
        if (m_apm->ProcessStream(&m_frame) == webrtc::AudioProcessing::kNoError) {
            for (std::size_t i = 0; i < kSuppressorFrame; ++i)
                m_previous[i] = float(m_frame.data_[i]);
        } else {
            // When processing fails the frame passes through unfiltered, so the timing of the
            // output stays the same.
            std::copy(in.begin(), in.begin() + kSuppressorFrame, m_previous.begin());
        }
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::AudioFrame m_frame;
    std::vector<float> m_previous = std::vector<float>(kSuppressorFrame, 0.0f);
};

// Returns the input mixed with its suppressed copy: `strength` 1 takes only the copy, 0.25 a
// quarter of it and three quarters of the input.
std::vector<float> suppress(std::span<float const> x, float strength, Suppressor& suppressor)
{
    std::size_t const n = x.size();
    std::size_t const upsampled = 3 * n;
    // Rounded up to whole frames, the rest staying zero: 1000 samples become 3000, padded to 3360,
    // which is seven frames.
    std::size_t const total = (upsampled + kSuppressorFrame - 1) / kSuppressorFrame * kSuppressorFrame;
    std::vector<float> high(total, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
        // Linear interpolation puts two points between each sample and the next; the last sample
        // has no successor and is repeated.
        float const next = k + 1 < n ? x[k + 1] : x[k];
        for (int l = 0; l < 3; ++l)
            high[3 * k + std::size_t(l)] = (x[k] + (float(l) / 3.0f) * (next - x[k])) * kFullScale;
    }
    std::vector<float> cleaned(total, 0.0f);
    for (std::size_t at = 0; at < total; at += kSuppressorFrame)
        suppressor.process_frame(std::span(high).subspan(at, kSuppressorFrame),
            std::span(cleaned).subspan(at, kSuppressorFrame));

    std::vector<float> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Skips the suppressor's one-frame delay, so that the suppressed sample lines up with
        // `x[k]` in the mix below. The three values that came from one sample are averaged back
        // into one.
        std::size_t const first = 3 * k + kSuppressorFrame;
        float value = 0.0f;
        if (first < total) {
            float sum = 0.0f;
            int count = 0;
            for (std::size_t i = first; i < first + 3 && i < total; ++i, ++count)
                sum += cleaned[i];
            value = sum / float(count) * (1.0f / kFullScale);
        }
        out[k] = value * strength + x[k] * (1.0f - strength);
    }
    return out;
}

std::vector<float> focus_voice(std::vector<float> signal, float focus)
{
    auto const levels = block_levels_db(signal);
    auto const reference = reference_level_db(levels);
    if (!reference)
        return signal;
    // A higher focus raises the threshold and deepens the cut. At 1 a block more than 15 dB below
    // the reference is lowered by 26 dB, to about 0.05; at 0.5 the limits are 22.5 dB and 13 dB.
    float const threshold = *reference - (30.0f - 15.0f * focus);
    float const attenuation = std::pow(10.0f, -26.0f * focus / 20.0f);
    std::vector<float> gains(levels.size());
    int hold = 0;
    for (std::size_t b = 0; b < levels.size(); ++b) {
        if (levels[b] >= threshold) {
            gains[b] = 1.0f;
            // Full gain lasts ten more blocks, 200 ms, after the last loud one, so that soft word
            // endings and short pauses are not cut down.
            hold = 10;
        } else if (hold > 0) {
            gains[b] = 1.0f;
            --hold;
        } else {
            gains[b] = attenuation;
        }
    }
    for (std::size_t k = 0; k < signal.size(); ++k) {
        std::size_t const b = k / kLevelBlock;
        // The gain slides from this block's value to the next one's, which avoids clicks at block
        // borders. It also means that a quiet block before a loud one has risen to nearly full
        // gain by the time speech starts.
        float const g0 = gains[b];
        float const g1 = b + 1 < gains.size() ? gains[b + 1] : g0;
        signal[k] *= g0 + (g1 - g0) * (float(k % kLevelBlock) / float(kLevelBlock));
    }
    return signal;
}

std::vector<float> normalise(std::vector<float> signal)
{
    auto const reference = reference_level_db(block_levels_db(signal));
    if (!reference)
        return signal;
    // Aims at -18 dBFS but lowers by at most 12 dB and raises by at most 24. A reference of -30
    // gives +12 dB, a factor of about 4; one of -50 would need 32 and gets 24.
    float const gain_db = std::clamp(-18.0f - *reference, -12.0f, 24.0f);
    if (std::fabs(gain_db) < 1.0f)
        return signal;
    float const gain = std::pow(10.0f, gain_db / 20.0f);
    for (float& sample : signal) {
        float const u = sample * gain;
        float const magnitude = std::fabs(u);
        // Up to 0.8 the sample is only scaled; above that the curve bends smoothly and never
        // passes 1.0, so 1.0 becomes about 0.95.
        sample = magnitude <= 0.8f ? u : std::copysign(0.8f + 0.2f * std::tanh((magnitude - 0.8f) / 0.2f), u);
    }
    return signal;
}

}

void DelayOnlySuppressor::process_frame(std::span<float const> in, std::span<float> out)
{
    // The stored frame must leave before the new one overwrites it; `in` and `out` must not
    // overlap.
    std::copy(m_previous.begin(), m_previous.end(), out.begin());
    std::copy(in.begin(), in.begin() + kSuppressorFrame, m_previous.begin());
}

std::unique_ptr<Suppressor> make_noise_suppressor() { return std::make_unique<WebRtcSuppressor>(); }

std::vector<float> block_levels_db(std::span<float const> samples)
{
    std::vector<float> levels;
    levels.reserve((samples.size() + kLevelBlock - 1) / kLevelBlock);
    for (std::size_t at = 0; at < samples.size(); at += kLevelBlock)
        levels.push_back(level_db(samples.subspan(at, std::min(kLevelBlock, samples.size() - at))));
    return levels;
}

std::optional<float> reference_level_db(std::span<float const> levels)
{
    std::vector<float> kept;
    for (float level : levels)
        if (level > -70.0f)
            kept.push_back(level);
    if (kept.size() <= 4)
        return std::nullopt;
    std::sort(kept.begin(), kept.end(), [](float a, float b) { return std::isless(a, b); });
    std::size_t const n = kept.size();
    // With 20 levels kept this is index 18, the second loudest, so one loud bang does not set the
    // reference; with five it is the loudest.
    return kept[std::min(9 * n / 10, n - 1)];
}

std::vector<float> process(std::span<float const> samples, float strength, float focus)
{
    // No suppression will run in these cases, so the real suppressor is not created; the overload
    // needs an argument but never calls it.
    if (std::clamp(strength, 0.0f, 1.0f) == 0.0f || samples.empty()) {
        DelayOnlySuppressor unused;
        return process(samples, strength, focus, unused);
    }
    auto suppressor = make_noise_suppressor();
    return process(samples, strength, focus, *suppressor);
}

std::vector<float> process(std::span<float const> samples, float strength, float focus, Suppressor& suppressor)
{
    strength = std::clamp(strength, 0.0f, 1.0f);
    focus = std::clamp(focus, 0.0f, 1.0f);
    std::vector<float> signal = strength != 0.0f && !samples.empty() ? suppress(samples, strength, suppressor)
                                                                      : std::vector<float>(samples.begin(), samples.end());
    if (focus != 0.0f && !signal.empty())
        signal = focus_voice(std::move(signal), focus);
    return normalise(std::move(signal));
}

}
