#pragma once

// The front end's typed bindings module, written from the interface description: one type per
// named type with its doc comments, the events object of the typed events, and one asynchronous
// wrapper per command in registration order.

#include "lib/interface/description.hpp"

#include <string>

namespace korvid::interface {

std::string render_typescript_bindings(InterfaceDescription const&);

// A type in the front end's notation: "string | null", "ModelInfo[]".
std::string typescript_type(TypeRef const&);

}
