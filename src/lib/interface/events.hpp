#pragma once

// The seven typed events: each name bound to its payload type, and the typed emit, which finds
// the name by the payload's type so that no event name is written twice in the code.
//
// A payload type takes part by a specialisation of `EventPayload` that names its declaration
// (event_payloads.hpp holds those of the payload types the code has):
//
//   template<> struct EventPayload<managers::history::HistoryUpdatePayload> {
//       static constexpr TypeDeclaration const& type = payloads::kHistoryUpdatePayload;
//   };
//
// and by `Json to_json(Payload const&)` in its own namespace, which writes the described shape.

#include "events/event_emitter.hpp"
#include "lib/interface/event_payload_types.hpp"
#include "lib/interface/type_map.hpp"
#include "utils/json.hpp"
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

template<typename Payload>
struct EventPayload;

// The name of the typed event that carries `Payload`.
template<typename Payload>
std::string_view event_name()
{
    return event_name_for(type_id(EventPayload<Payload>::type));
}

// The run's event table; every payload type of a specialisation is in it.
std::string_view event_name_for(TypeId const&);

// Serialises the payload and delivers it to every web view under its event's name; the
// emitter's failure is returned for the caller to log in its own words.
template<typename Payload>
Result<void> emit_typed(events::EventEmitter& sink, Payload const& payload)
{
    return sink.emit(event_name<Payload>(), to_json(payload));
}

}
