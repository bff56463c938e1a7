#pragma once

// Whether a JSON value has the shape an interface description gives its type: every record key
// in the described order, no key the description lacks, each required key present, each value of
// its described type, enumerations by their stored values, named types through their own
// descriptions.

#include "lib/interface/type_map.hpp"
#include "utils/json.hpp"

#include <string>
#include <vector>

namespace korvid::interface::testing {

// The faults found, each with its path ("$.korvid.styles.work: ..."); empty when it conforms.
std::vector<std::string> conformance_faults(Json const& value, TypeRef const& type, TypeMap const& types);

// The described keys of a record type, in order.
std::vector<std::string> record_keys(TypeMap const& types, TypeRef const& record);

}
