#pragma once

// The one JSON codec for the wire and the stores. Objects keep their insertion order. Parsing is
// strict: only space, tab, line feed and carriage return may stand between tokens and around the
// value (no byte-order mark, no NUL), anything after the value is "trailing characters", and
// nesting deeper than `kMaxDepth` is refused before any recursive copy or dump could overflow the
// stack. Errors read "<reason> at line L column C".

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid {

namespace json {

// Arrays and objects may nest this deep; one level more is "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// A place in a text: line from 1, column from 1 counted in bytes (0 before the first byte).
struct Position {
    std::uint32_t line { 1 };
    std::uint32_t column { 0 };
    bool operator==(Position const&) const = default;
};

// "at line L column C".
std::string position_text(Position);

// A parsed text that remembers where each value and each member name ended (the position of its
// last byte), for reading errors that say where the fault is. Objects hold their members as
// written, a name given twice included: the readers decide what a repeated name means.
class Document {
public:
    Json const& root() const { return m_root; }

    // Where `value` (a node of this document) or the member name whose text is `name` ended;
    // none for anything else.
    std::optional<Position> position_of(Json const& value) const;
    std::optional<Position> position_of_name(std::string_view name) const;

private:
    friend Result<Document> parse_document(std::string_view);
    Json m_root;
    // In document order: each value, and each member name before its value.
    std::vector<Position> m_positions;
};

// Parses one complete JSON text; a member name given twice in one object is refused
// ("duplicate field `name`").
Result<Json> parse(std::string_view text);

// What one parse did, for checks that bound the parser's work: how often a member name was
// compared with another one while objects were built.
struct ParseWork {
    std::uint64_t name_comparisons { 0 };
};
Result<Json> parse(std::string_view text, ParseWork& work);

// Parses one complete JSON text keeping repeated member names and every position.
Result<Document> parse_document(std::string_view text);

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
