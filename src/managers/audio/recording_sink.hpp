#pragma once
// The application's sink for one recording: meters every chunk, keeps all of it or what the
// voice activity detector lets through, and passes the kept samples to the live-stream feed.

#include "audio_toolkit/vad/vad.hpp"
#include "managers/audio/level_meter.hpp"
#include "vesko-recorder/capture/delivery.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace korvid::managers::audio {

using LevelCallback = std::function<void(std::vector<float>)>;
using SampleCallback = std::function<void(std::span<float const>)>;

// The detector that recordings share, with its two hangover lengths in frames (450 ms and
// 1650 ms).
struct RecordingVad {
    std::unique_ptr<audio_toolkit::vad::VoiceActivityDetector> detector;
    std::size_t short_hangover_frames { 0 };
    std::size_t long_hangover_frames { 0 };
};

// The process-wide microphone mute: the mute command flips it, every dictation start clears it.
std::atomic<bool>& mic_muted();

// 0 keeps every chunk; 1 and 2 keep what the detector lets through, with the short or the long
// hangover.
enum class VadMode : std::uint8_t { Off = 0, Short = 1, Long = 2 };

class RecordingSink final : public vesko::recorder::RecordingSink {
public:
    RecordingSink(RecordingVad vad, VadMode mode, LevelCallback level_callback, SampleCallback sample_callback);

    void push(std::span<float const> chunk, std::size_t frames, std::size_t channels) override;

    std::vector<float>& samples() { return m_samples; }
    bool heard_audio() const { return m_heard_audio; }
    VadMode vad_mode() const { return m_vad_mode; }
    RecordingVad take_vad() { return std::move(m_vad); }
    audio_toolkit::vad::VoiceActivityDetector* detector() { return m_vad.detector.get(); }

private:
    void keep(std::span<float const> samples);

    AudioVisualizer m_visualizer;
    std::vector<float> m_samples;
    RecordingVad m_vad;
    VadMode m_vad_mode;
    LevelCallback m_level_callback;
    SampleCallback m_sample_callback;
    std::vector<float> m_zeros;
    bool m_heard_audio { false };
};

}
