#pragma once

// The JSON value type by name alone, for headers that only declare readers, writers and
// references to values; utils/json.hpp is the codec that builds, parses and writes them.

#include <nlohmann/json_fwd.hpp>

namespace korvid {

using Json = nlohmann::ordered_json;

}
