#pragma once

// How the history's changes are announced to the web views.

#include "events/event_emitter.hpp"
#include "managers/history/history_entry.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <string_view>

namespace korvid::managers::history {

// Sent as the typed event that carries `HistoryUpdatePayload` ("history-update-payload").
Result<void> emit_history_update(events::EventEmitter&, HistoryUpdatePayload const&);

// Emits and logs a failure; a failed emit never undoes or fails the change that caused it.
void announce_history_update(events::EventEmitter&, HistoryUpdatePayload const&);

}
