#pragma once

// The typed descriptions of the 148 front-end commands, in registration order: the contract
// between the dispatcher, which serves these names with these argument keys, and the front end's
// typed bindings, which are generated from them.

#include "lib/interface/type_map.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::interface {

struct CommandResult {
    enum class Shape {
        Nothing,      // the command produces no value; the binding resolves to nothing
        Value,        // always a value; the binding resolves to it
        ValueOrError, // a value or the error text; the binding resolves to {status, data | error}
    };
    Shape shape { Shape::Nothing };
    std::optional<TypeRef> value;
    std::optional<TypeRef> error;
    bool operator==(CommandResult const&) const = default;
};

struct CommandArgument {
    std::string name; // lower snake_case as declared; it travels in lowerCamelCase
    TypeRef type;
    bool operator==(CommandArgument const&) const = default;
};

struct CommandDescription {
    bool is_async { false }; // the body runs on the asynchronous run time
    std::string name;
    std::vector<CommandArgument> arguments;
    CommandResult result;
    std::string doc; // lines with their leading blank, joined by line feeds; may be empty
    std::optional<std::string> deprecation;
    // The `AppSettings` key the command stores its one argument in, for a command the pages
    // call to change that one setting; none for every other command.
    std::optional<std::string> setting;
    bool operator==(CommandDescription const&) const = default;
};

// Builds the 148 descriptions in registration order, entering every named type they mention
// into `types`.
std::vector<CommandDescription> describe_commands(TypeMap& types);

// The same list, built once for the whole run (its types live in `interface_description()`).
std::vector<CommandDescription> const& describe_commands();
// The description of a command, or null for a name no command bears.
CommandDescription const* find_command_description(std::string_view name);

}
