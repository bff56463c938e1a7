#include "lib/interface/description.hpp"

#include "lib/interface/types.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace korvid::interface {

namespace {

// A row that names a setting stores its one argument in that key of `AppSettings` and answers
// unit or error, so the pages' table can call it with the setting's value alone.
Result<void> check_setting_rows(std::vector<CommandDescription> const& commands, TypeMap& types)
{
    auto const& settings = *types.at(types::app_settings(types)).record();
    for (auto const& command : commands) {
        if (!command.setting)
            continue;
        auto const known = std::any_of(settings.fields.begin(), settings.fields.end(),
            [&](FieldDescription const& field) { return field.key == *command.setting; });
        if (!known)
            return Error::format("Command {} names the setting {}, which AppSettings lacks", command.name, *command.setting);
        if (command.arguments.size() != 1 || command.result.shape != CommandResult::Shape::ValueOrError
            || !command.result.value->is_unit())
            return Error::format("Command {} names a setting but does not take one value and answer unit or error", command.name);
    }
    return {};
}

}

Result<InterfaceDescription> build_interface_description()
{
    InterfaceDescription description;
    description.commands = describe_commands(description.types);
    TRY(check_setting_rows(description.commands, description.types));
    description.events = TRY(EventTable::build(description.types, typed_events()));
    // The emitters take each name from events/event_names.hpp; the pages' keys follow the type.
    for (auto const& entry : description.events.entries()) {
        if (entry.name != kebab_case(entry.payload.id().name))
            return Error::format("The event {} carries {}, whose name gives another event name", entry.name, entry.payload.id().name);
    }
    for (auto const& event : plain_events_table())
        description.plain_events.push_back({ std::string(event.name), event.payload(description.types) });
    // The shell's own bridge requests are neither commands nor events; the pages type them too.
    types::window_action(description.types);
    types::window_edge(description.types);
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
