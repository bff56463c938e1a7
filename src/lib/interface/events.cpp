/*
 * Turns the compile-time event list into a table sorted by name, which `name_for` searches the
 * other way, from a payload's identity to its event name.
 */
#include "lib/interface/events.hpp"

#include "lib/interface/described.hpp"

#include <algorithm>
#include <array>

namespace korvid::interface {

namespace {

#define KORVID_TYPED_EVENT_ENTRY(E) EventRegistration { events::E::name, &describe<events::E::Payload> },
constexpr std::array kTypedEvents { KORVID_TYPED_EVENTS(KORVID_TYPED_EVENT_ENTRY) };
#undef KORVID_TYPED_EVENT_ENTRY

}

std::span<EventRegistration const> typed_events() { return kTypedEvents; }

Result<EventTable> EventTable::build(TypeMap& types, std::span<EventRegistration const> events)
{
    // Runs before any payload step, so a duplicate name fails with `types` untouched.
    for (std::size_t i = 0; i < events.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (events[i].name == events[j].name)
                return Error::format("Another event with name {} is already registered!", events[i].name);
        }
    }
    EventTable table;
    for (auto const& event : events)
        table.m_entries.push_back({ std::string(event.name), event.payload(types) });
    // Sorting follows registration, so it cannot change the order in which types enter the map.
    std::sort(table.m_entries.begin(), table.m_entries.end(),
        [](EventEntry const& a, EventEntry const& b) { return a.name < b.name; });
    return table;
}

std::optional<std::string_view> EventTable::name_for(TypeId const& id) const
{
    // If two events shared a payload type, the first name in sort order would win.
    for (auto const& entry : m_entries) {
        if (entry.payload.id() == id)
            return entry.name;
    }
    return std::nullopt;
}

}
