#pragma once

// The whole interface description: the command descriptions, the event table of the typed
// events and the type map of every named type they refer to. Built once, before the first
// command or typed event, and only read afterwards.

#include "lib/interface/commands.hpp"
#include "lib/interface/events.hpp"
#include "lib/interface/plain_events.hpp"
#include "lib/interface/type_map.hpp"

namespace korvid::interface {

struct InterfaceDescription {
    TypeMap types;
    std::vector<CommandDescription> commands;
    EventTable events;
    // The plain events with their payload types, in the table's order.
    std::vector<EventEntry> plain_events;
};

// The commands first, then the seven typed events, into one type map. A name listed twice in
// the event list is a programming error that fails the build of the description.
Result<InterfaceDescription> build_interface_description();

// The run's description, built on first use (start-up calls it before any window exists);
// stops the program with the message when the event list is faulty.
InterfaceDescription const& interface_description();

}
