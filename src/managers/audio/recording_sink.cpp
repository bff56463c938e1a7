/*
 * Handles one recording's audio chunk by chunk: it notes whether any non-zero sample arrived,
 * feeds the level meter, then keeps the chunk or the detector's speech part of it. Kept samples
 * are appended to the recording and passed to the sample callback in the same step, so both see
 * the same audio.
 */
#include "managers/audio/recording_sink.hpp"

#include <algorithm>

namespace korvid::managers::audio {

std::atomic<bool>& mic_muted()
{
    static std::atomic<bool> muted { false };
    return muted;
}

RecordingSink::RecordingSink(RecordingVad vad, VadMode mode, LevelCallback level_callback, SampleCallback sample_callback)
    : m_vad(std::move(vad))
    , m_vad_mode(mode)
    , m_level_callback(std::move(level_callback))
    , m_sample_callback(std::move(sample_callback))
{
}

void RecordingSink::keep(std::span<float const> samples)
{
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    if (m_sample_callback)
        m_sample_callback(samples);
}

void RecordingSink::push(std::span<float const> chunk, std::size_t frames, std::size_t channels)
{
    auto const real = chunk.first(std::min(chunk.size(), frames * channels));
    // A NaN counts as heard: it is not equal to zero.
    if (!m_heard_audio)
        m_heard_audio = std::any_of(real.begin(), real.end(), [](float s) { return !(s == 0.0f); });

    auto const meter = [&](std::span<float const> samples) {
        if (auto levels = m_visualizer.compute_level_bands(samples); levels && m_level_callback)
            m_level_callback(std::move(*levels));
    };
    // While muted nothing is kept and the detector is not asked. The meter gets zeros so that the
    // display falls to silence instead of standing still.
    if (mic_muted().load()) {
        m_zeros.assign(frames, 0.0f);
        meter(m_zeros);
        return;
    }
    meter(chunk.first(std::min(chunk.size(), frames)));

    if (m_vad_mode != VadMode::Off && m_vad.detector) {
        auto verdict = m_vad.detector->push_frame(chunk);
        if (!verdict) {
            // A detector failure never loses audio: the chunk is kept as it came.
            keep(chunk);
            return;
        }
        // A verdict without speech keeps nothing.
        if (verdict->speech)
            keep(*verdict->speech);
        return;
    }
    keep(chunk.first(std::min(chunk.size(), frames)));
}

}
