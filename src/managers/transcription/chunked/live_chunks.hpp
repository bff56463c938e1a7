#pragma once

// The live thread's long-form mode: a model that cannot stream is decoded in chunks while the
// person speaks, and the stop only finishes the rest.

#include "managers/transcription/chunked_transcription.hpp"

#include <optional>
#include <string>

namespace korvid::managers::transcription {

class LiveChunks {
public:
    LiveChunks(TranscriptionManager, protocol::LoadedInfo, settings::AppSettings, LanguageChoice, std::string model_id);

    void push(std::vector<float> samples);
    // The answer to the stop: the joined chunk texts, a batch run, or a cancellation.
    LiveOutcome finish(std::size_t recording_samples) &&;

private:
    std::string m_model_id;
    std::optional<ChunkedTranscription> m_chunked;
};

}
