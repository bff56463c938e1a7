#pragma once

// Typed reading of protocol JSON on top of the shared readers of utils/json_read.hpp: the
// protocol's own shapes (externally tagged variants, records whose short array forms are
// refused). Duplicate member names never get this far: the strict parser refuses them.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::engine_supervisor::protocol::wire {

Error invalid_type(Json const& found, std::string_view expected);
Error invalid_type_text(std::string_view found, std::string_view expected);

// "`A`, `B` or `C`" as serde lists the expected names.
std::string one_of(std::span<std::string_view const> names);

Result<bool> read_bool(Json const&);
Result<std::string> read_string(Json const&, std::string_view expected = "a string");
Result<std::optional<std::string>> read_optional_string(Json const&);
Result<std::vector<std::string>> read_string_list(Json const&);
Result<std::int32_t> read_i32(Json const&);
Result<std::int64_t> read_i64(Json const&);
Result<std::uint32_t> read_u32(Json const&);
Result<std::uint64_t> read_u64(Json const&, std::string_view expected = "u64");
// Any number, as the nearest 32-bit float.
Result<float> read_f32(Json const&);

// A unit enumeration: the name as a string, or an object whose one member is the name and null.
Result<std::size_t> read_unit_enum(Json const&, std::span<std::string_view const> names);

// One record field: its name, whether it must be present, and how to take its value.
struct Field {
    std::string_view name;
    bool required;
    std::function<Result<void>(Json const&)> read;
};

// How short arrays are treated: defaults for the missing trailing fields, or an error.
enum class ShortArray { Defaults, Refused };

// A record read from an object (members in any order, unknown ones skipped) or from an array
// of its values in field order. `expecting` names it in messages ("struct RunOptions").
Result<void> read_record(Json const&, std::string_view expecting, std::span<Field const>, ShortArray);

// An externally tagged value with payload: an object with exactly one member.
struct Tagged {
    std::string_view name;
    Json const* payload;
};
Result<Tagged> read_single_member(Json const&, std::string_view expecting);

}
