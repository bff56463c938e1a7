#pragma once

// The seven typed events: each name (from events/event_names.hpp, where every emitter takes it
// with its payload type through `events::send`) bound to the description of its payload type.

#include "lib/interface/type_map.hpp"
#include "utils/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::interface {

// One event as start-up lists it: its name and its payload type's registration step.
struct EventRegistration {
    std::string_view name;
    Registration payload;
};

// The seven, in the order start-up registers them.
std::span<EventRegistration const> typed_events();

struct EventEntry {
    std::string name;
    TypeRef payload;
    bool operator==(EventEntry const&) const = default;
};

class EventTable {
public:
    // Registers each payload type into `types` in the listed order and keeps each name with the
    // returned reference; a name listed twice fails with "Another event with name {} is already
    // registered!".
    static Result<EventTable> build(TypeMap& types, std::span<EventRegistration const>);

    // Ordered by event name.
    std::vector<EventEntry> const& entries() const { return m_entries; }
    // The name of the event whose payload has this identity, or none.
    std::optional<std::string_view> name_for(TypeId const&) const;

private:
    std::vector<EventEntry> m_entries;
};

}
