#pragma once

// The payloads of the events a dictation emits besides "recording-state-event".

#include "utils/json_fwd.hpp"

#include <optional>
#include <string_view>

namespace korvid::actions {

// "stream-phase-event": the core only ever emits the working phase, with its kind.
enum class StreamPhase { Listening, Working };
enum class StreamWorkKind { Transcribing, Polishing };
std::string_view stored_name(StreamPhase);    // "listening", "working"
std::string_view stored_name(StreamWorkKind); // "transcribing", "polishing"
struct StreamPhaseEvent {
    StreamPhase phase { StreamPhase::Working };
    std::optional<StreamWorkKind> kind; // present only while working
};
Json to_json(StreamPhaseEvent const&);

// "transcription-complete-event".
enum class TranscriptionOutcome { Typed, Empty, Silent, Failed };
std::string_view stored_name(TranscriptionOutcome); // "typed", "empty", "silent", "failed"
struct TranscriptionCompleteEvent {
    TranscriptionOutcome outcome;
    double audio_seconds { 0 };
    double wait_seconds { 0 };
};
Json to_json(TranscriptionCompleteEvent const&);

// Their field lists (utils/record_fields.hpp); the core writes every key.
#define KORVID_STREAM_PHASE_EVENT_FIELDS(FIELD)                        \
    FIELD(phase, ::korvid::from_json<StreamPhase>, required)           \
    FIELD(kind, ::korvid::from_json<std::optional<StreamWorkKind>>, optional)
#define KORVID_TRANSCRIPTION_COMPLETE_EVENT_FIELDS(FIELD)              \
    FIELD(outcome, ::korvid::from_json<TranscriptionOutcome>, required) \
    FIELD(audio_seconds, ::korvid::from_json<double>, required)        \
    FIELD(wait_seconds, ::korvid::from_json<double>, required)

}
