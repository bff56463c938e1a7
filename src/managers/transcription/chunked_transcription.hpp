#pragma once

// Long-form chunked transcription for models that can neither take long audio nor stream: the
// recording is cut at pauses and every chunk is one ordinary engine run.

#include "audio_toolkit/chunking/chunking.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace korvid::managers::transcription {

inline constexpr char kChunkedLogTarget[] = "korvid_app_lib::managers::transcription::chunked";

class ChunkedTranscription {
public:
    // A plan still to be decided on the first chunk's audio.
    struct PendingPlan {
        protocol::LoadedInfo loaded;
        settings::AppSettings settings;
        LanguageChoice choice;
    };

    ChunkedTranscription(TranscriptionManager, std::uint64_t cancel_generation, std::variant<RunPlan, PendingPlan> plan,
        std::string model_id, audio_toolkit::chunking::VadFactory);

    void push(std::vector<float> samples);

    struct Finished {
        // Each chunk's text and language only.
        std::vector<protocol::Transcript> transcripts;
        RunPlan plan;
    };
    Result<Finished, ReplyError> finish() &&;

    // What the live thread reads at the stop.
    std::size_t accepted_samples() const { return m_chunker.total(); }
    bool has_error() const { return m_error.has_value(); }
    std::size_t decoded_chunks() const { return m_transcripts.size(); }

private:
    void transcribe_chunked(std::vector<audio_toolkit::chunking::Chunk> chunks);
    RunPlan const& resolve_plan(std::span<float const> samples);

    TranscriptionManager m_manager;
    std::uint64_t m_cancel_generation;
    std::variant<RunPlan, PendingPlan> m_plan;
    std::string m_model_id;
    audio_toolkit::chunking::LongFormChunker m_chunker;
    std::vector<protocol::Transcript> m_transcripts;
    std::optional<ReplyError> m_error;
};

// The factory of the chunker's frame detector for a `vad_backend` value.
audio_toolkit::chunking::VadFactory chunker_vad_factory(settings::VadBackend, audio_toolkit::vad::VadEnvironment);
// The same, reading the microphone sensitivity from the store at every call, so that a detector
// made later in a long job follows a changed setting.
audio_toolkit::chunking::VadFactory current_settings_vad_factory(settings::SettingsStore&, settings::VadBackend,
    std::optional<std::filesystem::path> resource_dir);

}
