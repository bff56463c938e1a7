#pragma once

// The Silero detector, run in this process through the speech engine's VAD session.

#include "audio_toolkit/vad/vad.hpp"
#include "engine_supervisor/engine/engine_model.hpp"

namespace korvid::audio_toolkit::vad {

class SileroVad final : public FrameVad {
public:
    // Loads the model file and opens a session on it.
    static Result<std::unique_ptr<SileroVad>> create(std::filesystem::path const& model_path, float threshold);
    ~SileroVad() override;

    Result<VadFrame> push_frame(std::span<float const> frame) override;
    std::size_t frame_size() const override { return m_frame_size; }
    Result<std::vector<float>> probabilities(std::span<float const> samples) override;
    void reset() override;

private:
    SileroVad(engine_supervisor::engine::EngineModel, transcribe_vad_session*, std::size_t frame_size, float threshold);
    engine_supervisor::engine::EngineModel m_model;
    transcribe_vad_session* m_session;
    std::size_t m_frame_size;
    float m_threshold;
};

}
