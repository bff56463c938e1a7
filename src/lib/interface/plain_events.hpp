#pragma once

// The table of the events sent by plain name, outside the seven typed ones: each name (from
// events/event_names.hpp) with the description of the payload type it is sent with, from which
// the front end's bindings type their listeners.

#include "lib/interface/type_map.hpp"

#include <span>
#include <string_view>

namespace korvid::interface {

struct PlainEvent {
    std::string_view name;
    Registration payload;
};

// Every plain event the pages listen to, in this order.
std::span<PlainEvent const> plain_events_table();

}
