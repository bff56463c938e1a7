#include "lib/interface/description.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace korvid::interface {

Result<InterfaceDescription> build_interface_description()
{
    InterfaceDescription description;
    description.commands = describe_commands(description.types);
    description.events = TRY(EventTable::build(description.types, typed_events()));
    return description;
}

InterfaceDescription const& interface_description()
{
    // A function-local static is built once, by the first caller, and safely shared afterwards.
    static InterfaceDescription const description = [] {
        auto built = build_interface_description();
        if (built.is_error()) {
            fmt::print(stderr, "{}\n", built.error().message());
            std::abort();
        }
        return std::move(built.value());
    }();
    return description;
}

}
