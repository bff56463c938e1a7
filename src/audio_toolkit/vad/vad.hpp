#pragma once

// Voice activity detection on 16 kHz mono frames: one detector interface, the frame detectors
// (Silero through the speech engine, and a compact energy detector that needs no model file), a
// level gate, and the smoothed detector that turns frame verdicts into stable speech segments.

#include "utils/result.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvid::audio_toolkit::vad {

// The samples that count as speech (valid until the next call on the detector), or noise.
struct VadFrame {
    std::optional<std::span<float const>> speech;
    bool is_speech() const { return speech.has_value(); }
};

struct VadState {
    std::size_t withheld_frames { 0 };
    std::size_t voiced_frames { 0 };
    std::size_t onset_counter { 0 };
    std::size_t hangover_counter { 0 };
    bool in_speech { false };
};

class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;
    virtual Result<VadFrame> push_frame(std::span<float const> frame) = 0;
    virtual std::size_t frame_size() const = 0;
    virtual Result<bool> is_voice(std::span<float const> frame)
    {
        auto result = TRY(push_frame(frame));
        return result.is_speech();
    }
    virtual void set_hangover_frames(std::size_t) { }
    virtual std::optional<VadState> state() const { return std::nullopt; }
    virtual void reset() = 0;
};

// A frame detector that also scores a buffer of whole frames at once.
class FrameVad : public VoiceActivityDetector {
public:
    virtual Result<std::vector<float>> probabilities(std::span<float const> samples) = 0;
};

// What creating a detector reads: the microphone sensitivity (0..100) and where the shipped
// Silero model file lies.
struct VadEnvironment {
    std::uint8_t mic_sensitivity { 75 };
    std::optional<std::filesystem::path> resource_dir;
};

inline constexpr char kSileroModelFile[] = "resources/models/silero-vad-v6.2-F32.gguf";

struct Sensitivity {
    float silero_threshold;
    std::optional<float> gate_db;
    static Sensitivity from(std::uint8_t mic_sensitivity);
};

Result<std::unique_ptr<FrameVad>> create_frame_vad(bool use_compact, VadEnvironment const&);
Result<std::unique_ptr<VoiceActivityDetector>> create_smoothed_vad(bool use_compact, VadEnvironment const&);

// frames(w) = ceil(w / frame_size), at least 1.
std::size_t frames_for(std::size_t window_samples, std::size_t frame_size);

// The compact detector: 256-sample frames, a score from the frame's level against a tracked
// noise floor; no model file.
class CompactVad final : public FrameVad {
public:
    static constexpr std::size_t kFrameSize = 256;
    Result<VadFrame> push_frame(std::span<float const> frame) override;
    std::size_t frame_size() const override { return kFrameSize; }
    Result<std::vector<float>> probabilities(std::span<float const> samples) override;
    void reset() override;

private:
    Result<float> score(std::span<float const> frame);
    float m_floor_db { 0 };
    bool m_floor_known { false };
    float m_previous { 0 };
    std::vector<float> m_scratch = std::vector<float>(kFrameSize);
};

class LevelGatedVad final : public VoiceActivityDetector {
public:
    LevelGatedVad(std::unique_ptr<VoiceActivityDetector> inner, float gate_db);
    Result<VadFrame> push_frame(std::span<float const> frame) override;
    std::size_t frame_size() const override { return m_inner->frame_size(); }
    void set_hangover_frames(std::size_t frames) override { m_inner->set_hangover_frames(frames); }
    std::optional<VadState> state() const override { return m_inner->state(); }
    void reset() override { m_inner->reset(); }

private:
    std::unique_ptr<VoiceActivityDetector> m_inner;
    float m_gate_db;
};

class SmoothedVad final : public VoiceActivityDetector {
public:
    SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames, std::size_t hangover_frames,
        std::size_t onset_frames);
    Result<VadFrame> push_frame(std::span<float const> frame) override;
    Result<bool> is_voice(std::span<float const> frame) override;
    std::size_t frame_size() const override { return m_inner->frame_size(); }
    void set_hangover_frames(std::size_t frames) override { m_hangover_frames = frames; }
    std::optional<VadState> state() const override;
    void reset() override;

private:
    struct Entry {
        std::vector<float> samples;
        bool emitted { false };
        bool voiced { false };
    };
    std::deque<Entry> m_ring;
    std::vector<float> m_speech_buffer;
    std::unique_ptr<VoiceActivityDetector> m_inner;
    std::size_t m_prefill_frames;
    std::size_t m_hangover_frames;
    std::size_t m_onset_frames;
    std::size_t m_hangover_counter { 0 };
    std::size_t m_onset_counter { 0 };
    bool m_in_speech { false };
};

}
