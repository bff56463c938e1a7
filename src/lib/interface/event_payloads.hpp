#pragma once

// The payload types of the typed events that the code has, bound to their descriptions. An
// emitter includes this and calls `emit_typed(sink, payload)`; the event's name comes from the
// event table. A payload type that lands later adds its specialisation here.

#include "lib/interface/events.hpp"
#include "managers/history/history_entry.hpp"
#include "notices/notice.hpp"

namespace korvid::interface {

template<>
struct EventPayload<managers::history::HistoryUpdatePayload> {
    static constexpr TypeDeclaration const& type = payloads::kHistoryUpdatePayload;
};

template<>
struct EventPayload<notices::NoticesChanged> {
    static constexpr TypeDeclaration const& type = payloads::kNoticesChanged;
};

}
