#include "audio_toolkit/vad/vad.hpp"

#include "audio_toolkit/vad/silero_vad.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace korvid::audio_toolkit::vad {

namespace {

// The sum of squares in double precision over eight interleaved running sums, so the additions
// do not wait on each other and the loop packs into vector instructions.
double sum_of_squares(std::span<float const> frame)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    float const* data = frame.data();
    std::size_t const whole = frame.size() / 8 * 8;
    auto square = [](float x) { return double(x) * double(x); };
    for (std::size_t at = 0; at < whole; at += 8) {
        s0 += square(data[at]);
        s1 += square(data[at + 1]);
        s2 += square(data[at + 2]);
        s3 += square(data[at + 3]);
        s4 += square(data[at + 4]);
        s5 += square(data[at + 5]);
        s6 += square(data[at + 6]);
        s7 += square(data[at + 7]);
    }
    double tail[8] = {}; // at most seven samples after the whole groups
    for (std::size_t at = whole; at < frame.size(); ++at)
        tail[at - whole] = square(data[at]);
    s0 += tail[0], s1 += tail[1], s2 += tail[2], s3 += tail[3], s4 += tail[4], s5 += tail[5], s6 += tail[6];
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

float level_of(double sum_of_squares, std::size_t samples)
{
    return float(10.0 * std::log10(std::max(sum_of_squares / double(samples), 1e-12)));
}

float level_db(std::span<float const> frame)
{
    if (frame.empty())
        return -INFINITY;
    return level_of(sum_of_squares(frame), frame.size());
}

bool any_over_range(std::span<float const> frame)
{
    // A mask per lane rather than an early exit, so the loop vectorises.
    unsigned over = 0;
    for (float sample : frame)
        over |= unsigned(std::fabs(sample) > 1.0f);
    return over != 0;
}

// Levels in dBFS of the compact detector: below the silence edge nothing is speech; above it a
// frame scores by how far it stands over the slowly rising noise floor.
constexpr float kCompactSilenceDb = -60.0f;
constexpr float kCompactOverFloorDb = 9.0f;
constexpr float kCompactFloorRise = 0.01f;
constexpr float kCompactDecay = 0.8f;

}

Sensitivity Sensitivity::from(std::uint8_t mic_sensitivity)
{
    float const s = float(std::min<int>(mic_sensitivity, 100));
    Sensitivity result { std::clamp(0.9f - 0.008f * s, 0.1f, 0.9f), std::nullopt };
    if (mic_sensitivity < 85)
        result.gate_db = (100.0f - s) * 0.42f - 75.0f;
    return result;
}

std::size_t frames_for(std::size_t window_samples, std::size_t frame_size)
{
    return std::max<std::size_t>(1, (window_samples + frame_size - 1) / frame_size);
}

Result<std::unique_ptr<FrameVad>> create_frame_vad(bool use_compact, VadEnvironment const& environment)
{
    if (use_compact)
        return std::unique_ptr<FrameVad>(std::make_unique<CompactVad>());
    if (!environment.resource_dir)
        return Error::format("Failed to resolve VAD path: {}", "the program has no resource folder");
    auto const path = *environment.resource_dir / kSileroModelFile;
    // This build may ship without the neural detector's weights; speech detection then falls
    // back to the compact detector instead of failing every dictation that needs it.
    if (std::error_code error; !std::filesystem::exists(path, error)) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            log::warn("korvid_app_lib::audio_toolkit::vad", "The Silero VAD model is not installed ({}); using the compact detector",
                path.string());
        });
        return std::unique_ptr<FrameVad>(std::make_unique<CompactVad>());
    }
    auto const threshold = Sensitivity::from(environment.mic_sensitivity).silero_threshold;
    auto silero = TRY(SileroVad::create(path, threshold));
    return std::unique_ptr<FrameVad>(std::move(silero));
}

Result<std::unique_ptr<VoiceActivityDetector>> create_smoothed_vad(bool use_compact, VadEnvironment const& environment)
{
    std::unique_ptr<VoiceActivityDetector> detector = TRY(create_frame_vad(use_compact, environment));
    if (auto gate = Sensitivity::from(environment.mic_sensitivity).gate_db)
        detector = std::make_unique<LevelGatedVad>(std::move(detector), *gate);
    auto const frame_size = detector->frame_size();
    if (frame_size == 0) {
        fmt::print(stderr, "VAD frame size must be non-zero\n");
        std::abort();
    }
    auto const prefill = frames_for(7200, frame_size);
    return std::unique_ptr<VoiceActivityDetector>(
        std::make_unique<SmoothedVad>(std::move(detector), prefill, prefill, frames_for(960, frame_size)));
}

// ---- CompactVad ---------------------------------------------------------------------------

Result<float> CompactVad::score(std::span<float const> frame)
{
    // Squares of finite floats stay finite in double, so the sum is finite exactly when every
    // sample is.
    double sum = sum_of_squares(frame);
    if (!std::isfinite(sum))
        return Error("the compact detector's input contained a non-finite sample");
    // A sample beyond full scale squares to more than 1 and the rounded sum never drops below a
    // term, so a sum of at most 1 rules clamping out without looking at the samples again.
    if (sum > 1.0 && any_over_range(frame)) {
        std::transform(frame.begin(), frame.end(), m_scratch.begin(), [](float s) { return std::clamp(s, -1.0f, 1.0f); });
        sum = sum_of_squares(std::span<float const>(m_scratch).first(frame.size()));
    }
    float const level = frame.empty() ? -INFINITY : level_of(sum, frame.size());
    if (!m_floor_known) {
        m_floor_db = level;
        m_floor_known = true;
    } else if (level < m_floor_db) {
        m_floor_db = level;
    } else {
        m_floor_db += (level - m_floor_db) * kCompactFloorRise;
    }
    float score = 0;
    if (level > kCompactSilenceDb) {
        // A floor that has only heard this sound says little: loud audio counts against -40 dBFS.
        float const over = level - std::min(m_floor_db, -40.0f);
        score = 1.0f / (1.0f + std::exp(-(over - kCompactOverFloorDb) / 2.0f));
    }
    m_previous = std::max(score, m_previous * kCompactDecay);
    return m_previous;
}

Result<VadFrame> CompactVad::push_frame(std::span<float const> frame)
{
    if (frame.size() != kFrameSize)
        return Error::format("expected {} samples, got {}", kFrameSize, frame.size());
    auto const p = TRY(score(frame));
    if (p >= 0.5f)
        return VadFrame { frame };
    return VadFrame {};
}

Result<std::vector<float>> CompactVad::probabilities(std::span<float const> samples)
{
    if (samples.size() % kFrameSize != 0)
        return Error::format("expected whole {}-sample frames, got {} samples", kFrameSize, samples.size());
    std::vector<float> result;
    result.reserve(samples.size() / kFrameSize);
    for (std::size_t at = 0; at < samples.size(); at += kFrameSize)
        result.push_back(TRY(score(samples.subspan(at, kFrameSize))));
    return result;
}

void CompactVad::reset()
{
    m_floor_db = 0;
    m_floor_known = false;
    m_previous = 0;
}

// ---- LevelGatedVad ------------------------------------------------------------------------

LevelGatedVad::LevelGatedVad(std::unique_ptr<VoiceActivityDetector> inner, float gate_db)
    : m_inner(std::move(inner))
    , m_gate_db(gate_db)
{
}

Result<VadFrame> LevelGatedVad::push_frame(std::span<float const> frame)
{
    auto result = TRY(m_inner->push_frame(frame));
    if (!result.is_speech())
        return result;
    if (level_db(frame) >= m_gate_db)
        return result;
    return VadFrame {};
}

// ---- SmoothedVad --------------------------------------------------------------------------

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames,
    std::size_t hangover_frames, std::size_t onset_frames)
    : m_inner(std::move(inner))
    , m_prefill_frames(prefill_frames)
    , m_hangover_frames(hangover_frames)
    , m_onset_frames(onset_frames)
{
}

Result<VadFrame> SmoothedVad::push_frame(std::span<float const> frame)
{
    // A full ring hands its oldest buffer to the newest frame: no allocation per frame.
    std::vector<float> buffer;
    if (m_ring.size() >= m_prefill_frames + 1) {
        buffer = std::move(m_ring.front().samples);
        m_ring.pop_front();
    }
    while (m_ring.size() > m_prefill_frames)
        m_ring.pop_front();
    buffer.assign(frame.begin(), frame.end());
    m_ring.push_back(Entry { std::move(buffer), false, false });

    bool const voiced = TRY(m_inner->is_voice(frame));
    auto& newest = m_ring.back();
    newest.voiced = voiced;

    if (m_in_speech) {
        if (voiced) {
            m_hangover_counter = m_hangover_frames;
        } else if (m_hangover_counter == 0) {
            m_in_speech = false;
            return VadFrame {};
        } else {
            --m_hangover_counter;
        }
        newest.emitted = true;
        return VadFrame { std::span<float const>(newest.samples) };
    }

    if (!voiced) {
        m_onset_counter = 0;
        return VadFrame {};
    }
    ++m_onset_counter;
    if (m_onset_counter < m_onset_frames)
        return VadFrame {};
    m_in_speech = true;
    m_hangover_counter = m_hangover_frames;
    m_onset_counter = 0;
    m_speech_buffer.clear();
    for (auto& entry : m_ring) {
        if (entry.emitted)
            continue;
        m_speech_buffer.insert(m_speech_buffer.end(), entry.samples.begin(), entry.samples.end());
        entry.emitted = true;
    }
    return VadFrame { std::span<float const>(m_speech_buffer) };
}

Result<bool> SmoothedVad::is_voice(std::span<float const> frame)
{
    auto result = TRY(push_frame(frame));
    return result.is_speech();
}

std::optional<VadState> SmoothedVad::state() const
{
    VadState state { 0, 0, m_onset_counter, m_hangover_counter, m_in_speech };
    for (auto it = m_ring.rbegin(); it != m_ring.rend() && !it->emitted; ++it) {
        ++state.withheld_frames;
        if (it->voiced)
            ++state.voiced_frames;
    }
    return state;
}

void SmoothedVad::reset()
{
    m_inner->reset();
    m_ring.clear();
    m_speech_buffer.clear();
    m_hangover_counter = 0;
    m_onset_counter = 0;
    m_in_speech = false;
}

}
