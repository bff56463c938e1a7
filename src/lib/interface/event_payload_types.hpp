#pragma once

// The declarations of the seven payload types of the typed events. A typed emit finds its event
// name through the identity of one of these, so they stand here for the emitters' trait too.

#include "lib/interface/type_map.hpp"

namespace korvid::interface::payloads {

inline constexpr TypeDeclaration kHistoryUpdatePayload { "HistoryUpdatePayload", "src/managers/history", "" };
inline constexpr TypeDeclaration kTranscriptionJob {
    "TranscriptionJob", "src/managers/transcription_jobs", " A background transcription of one History entry."
};
inline constexpr TypeDeclaration kStreamTextEvent {
    "StreamTextEvent", "src/managers/transcription",
    " Live transcription snapshot emitted to the overlay during a streaming run.\n"
    " `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
    " volatile suffix the model may still rewrite."
};
inline constexpr TypeDeclaration kStreamPhaseEvent {
    "StreamPhaseEvent", "src/managers/transcription", " Emitted to switch the streaming overlay to a working spinner."
};
inline constexpr TypeDeclaration kRecordingStateEvent { "RecordingStateEvent", "src/transcription_coordinator", "" };
inline constexpr TypeDeclaration kTranscriptionCompleteEvent {
    "TranscriptionCompleteEvent", "src/actions",
    " Emitted when a dictation finishes (not on cancel); onboarding uses it to measure speed."
};
inline constexpr TypeDeclaration kNoticesChanged { "NoticesChanged", "src/notices", "" };

}
