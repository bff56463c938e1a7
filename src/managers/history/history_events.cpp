/*
 * Sends history changes as typed events; one function returns a failure to its caller, the other
 * logs it and carries on, for changes that are already stored.
 */
#include "managers/history/history_events.hpp"

#include "events/send.hpp"
#include "managers/history/log_target.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::history {

Result<void> emit_history_update(events::EventEmitter& sink, HistoryUpdatePayload const& payload)
{
    return events::send<events::HistoryUpdate>(sink, payload);
}

void announce_history_update(events::EventEmitter& sink, HistoryUpdatePayload const& payload)
{
    if (auto result = emit_history_update(sink, payload); result.is_error())
        log::error(kLogTarget, "Failed to emit history-updated event: {}", result.error().message());
}

}
