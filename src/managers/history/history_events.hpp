#pragma once

// Where the history's changes are announced. The application shell implements the sink and
// carries each event to all of its web views; tests record what arrives.

#include "managers/history/history_entry.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <string_view>

namespace korvid::managers::history {

inline constexpr char kHistoryUpdateEvent[] = "history-update-payload";

class EventSink {
public:
    virtual ~EventSink() = default;
    // Success, or the shell's error text.
    virtual Result<void> emit(std::string_view event, Json const& payload) = 0;
};

Result<void> emit_history_update(EventSink&, HistoryUpdatePayload const&);

// Emits and logs a failure; a failed emit never undoes or fails the change that caused it.
void announce_history_update(EventSink&, HistoryUpdatePayload const&);

}
