#pragma once

// The one JSON codec for the wire and the stores. Objects keep their insertion order; parsing is
// strict: duplicate member names and trailing characters are errors.

#include "utils/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvid {

using Json = nlohmann::ordered_json;

namespace json {

// Parses one complete JSON text. Errors read "<reason> at line L column C".
Result<Json> parse(std::string_view text);

// Compact text, members in their stored order. Non-finite numbers are written as null.
std::string dump(Json const&);

// The number that prints as the shortest text reading back as the same 32-bit float, so a
// float is never written widened to double ("0.1", not "0.10000000149011612").
double from_f32(float);

// How a value is named in reading errors: string "x", integer `5`, floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string describe(Json const&);

}

}
