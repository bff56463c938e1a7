#pragma once

// The payloads of the events a dictation emits besides "recording-state-event".

#include "utils/json_fwd.hpp"

#include <string_view>

namespace korvid::actions {

// "stream-phase-event": the core only ever emits {"phase":"working","kind":…}.
enum class StreamWorkKind { Transcribing, Polishing };
struct StreamPhaseEvent {
    StreamWorkKind kind;
};
Json to_json(StreamPhaseEvent const&);

// "transcription-complete-event".
enum class TranscriptionOutcome { Typed, Empty, Silent, Failed };
std::string_view outcome_name(TranscriptionOutcome);
struct TranscriptionCompleteEvent {
    TranscriptionOutcome outcome;
    double audio_seconds { 0 };
    double wait_seconds { 0 };
};
Json to_json(TranscriptionCompleteEvent const&);

}
