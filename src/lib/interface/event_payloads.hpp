#pragma once

// The payload types of the typed events that the code has, bound to their descriptions. An
// emitter includes this and calls `emit_typed(sink, payload)`; the event's name comes from the
// event table. A payload type that lands later adds its specialisation here.

#include "lib/interface/events.hpp"
#include "actions/events.hpp"
#include "managers/history/history_entry.hpp"
#include "notices/notice.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace korvid::interface {

template<>
struct EventPayload<managers::history::HistoryUpdatePayload> {
    static constexpr TypeDeclaration const& type = payloads::kHistoryUpdatePayload;
};

template<>
struct EventPayload<transcription_coordinator::RecordingStateEvent> {
    static constexpr TypeDeclaration const& type = payloads::kRecordingStateEvent;
};

template<>
struct EventPayload<actions::StreamPhaseEvent> {
    static constexpr TypeDeclaration const& type = payloads::kStreamPhaseEvent;
};

template<>
struct EventPayload<actions::TranscriptionCompleteEvent> {
    static constexpr TypeDeclaration const& type = payloads::kTranscriptionCompleteEvent;
};

template<>
struct EventPayload<notices::NoticesChanged> {
    static constexpr TypeDeclaration const& type = payloads::kNoticesChanged;
};

}
