#include "lib/interface/events.hpp"

#include "lib/interface/description.hpp"
#include "lib/interface/types.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>

namespace korvid::interface {

namespace {

constexpr std::array<EventRegistration, 7> kTypedEvents { {
    { "history-update-payload", &types::history_update_payload },
    { "transcription-job", &types::transcription_job },
    { "stream-text-event", &types::stream_text_event },
    { "stream-phase-event", &types::stream_phase_event },
    { "recording-state-event", &types::recording_state_event },
    { "transcription-complete-event", &types::transcription_complete_event },
    { "notices-changed", &types::notices_changed },
} };

}

std::span<EventRegistration const> typed_events() { return kTypedEvents; }

Result<EventTable> EventTable::build(TypeMap& types, std::span<EventRegistration const> events)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (events[i].name == events[j].name)
                return Error::format("Another event with name {} is already registered!", events[i].name);
        }
    }
    EventTable table;
    for (auto const& event : events)
        table.m_entries.push_back({ std::string(event.name), event.payload(types) });
    std::sort(table.m_entries.begin(), table.m_entries.end(),
        [](EventEntry const& a, EventEntry const& b) { return a.name < b.name; });
    return table;
}

std::optional<std::string_view> EventTable::name_for(TypeId const& id) const
{
    for (auto const& entry : m_entries) {
        if (entry.payload.id() == id)
            return entry.name;
    }
    return std::nullopt;
}

std::string_view event_name_for(TypeId const& id)
{
    auto const name = interface_description().events.name_for(id);
    if (!name) {
        // Only the seven payload types have a specialisation; anything else is a build mistake.
        fmt::print(stderr, "No typed event carries the payload type {}\n", id.name);
        std::abort();
    }
    return *name;
}

}
