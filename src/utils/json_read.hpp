#pragma once

// Strict typed reading of JSON values, with the error texts every stored form and protocol of
// the program shares:
//   "invalid type: {found}, expected {what}"      a value of the wrong kind
//   "invalid value: {found}, expected {what}"     the right kind, out of range
//   "invalid length {n}, expected {what}"         an array of the wrong size
//   "missing field `{name}`", "duplicate field `{name}`"
//   "unknown variant `{name}`, expected {list}"   an enumeration name not accepted
// `found` is `json::describe` of the value. Readers never clamp or convert (except integers to
// floating point); the first failure ends a read and nothing of a partial value survives.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::json {

// ---- Reading a parsed document ----

// Runs `read` on the document's root. While it runs on this thread, the errors below that name
// the value (or member name) at fault end in " at line L column C" with where the document had it;
// readers of values built in memory, or of a plain `parse`, get the texts without a position.
template<typename Reader>
auto read_document(Document const& document, Reader&& read) -> decltype(read(document.root()));

// `error` followed by the position of `at` (a value) or of the member name `name`, when a
// document being read has them.
Error located(Error error, Json const& at);
Error located_at_name(Error error, std::string_view name);

// ---- Error texts ----

Error invalid_type(Json const& found, std::string_view expected);
// For a found kind that no value shows ("unit variant"); placed at `at`.
Error invalid_type_of(std::string_view found, std::string_view expected, Json const& at);
Error invalid_value(Json const& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
// The length of `sequence`, placed at its end.
Error invalid_length(Json const& sequence, std::string_view expected);
Error missing_field(std::string_view name);
// Placed at the end of the object that lacks it.
Error missing_field(std::string_view name, Json const& object);
// `name` is a view of the repeated member name of the document being read.
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view name, std::span<std::string_view const> accepted);
// After a complete value (or element) where none may follow; placed at `at`.
Error trailing_characters(Json const& at);

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string expected_one_of(std::span<std::string_view const> names);

// ---- Scalars ----

Result<bool> read_bool(Json const&);                                  // "a boolean"
Result<std::string> read_string(Json const&);                         // "a string"; null refused

// Unsigned integers of a width: a negative or too large integer is an invalid value, a
// floating-point number (also 3.0) or another kind an invalid type. `expected` defaults to
// the type's name ("u8", "u16", "u32", "u64").
Result<std::uint64_t> read_unsigned(Json const&, std::uint64_t max, std::string_view expected);
Result<std::uint8_t> read_u8(Json const&);
Result<std::uint16_t> read_u16(Json const&);
Result<std::uint32_t> read_u32(Json const&);
Result<std::uint64_t> read_u64(Json const&, std::string_view expected = "u64");
// Signed integers: out of range is an invalid value ("i32", "i64").
Result<std::int64_t> read_signed(Json const&, std::int64_t min, std::int64_t max, std::string_view expected);
Result<std::int32_t> read_i32(Json const&);
Result<std::int64_t> read_i64(Json const&);
// Any JSON number; integers are converted ("f32", "f64").
Result<float> read_f32(Json const&);
Result<double> read_f64(Json const&);

// A null reads as none, anything else through `read`.
template<typename T, typename Reader>
Result<std::optional<T>> read_optional(Json const& value, Reader&& read)
{
    if (value.is_null())
        return std::optional<T>();
    auto inner = read(value);
    if (inner.is_error())
        return std::move(inner).error();
    return std::optional<T>(std::move(inner).value());
}

// ---- Sequences and maps ----

// A JSON array ("a sequence"); the first failing element fails the whole list.
template<typename T, typename Reader>
Result<std::vector<T>> read_list(Json const& value, Reader&& read_element)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<T> items;
    items.reserve(value.size());
    for (auto const& element : value) {
        auto item = read_element(element);
        if (item.is_error())
            return std::move(item).error();
        items.push_back(std::move(item).value());
    }
    return items;
}

Result<std::vector<std::string>> read_string_list(Json const&);

// The members of an object in ascending byte order of their names, as the readers visit them
// (the codec keeps insertion order, the stored forms never depend on it). A name that a document
// holds twice keeps its two members in document order.
std::vector<std::pair<std::string_view, Json const*>> sorted_members(Json const& object);

// A JSON object ("a map") of values read by `read_value`, members in byte order.
template<typename T, typename Reader>
Result<std::map<std::string, T>> read_map(Json const& value, Reader&& read_value)
{
    if (!value.is_object())
        return invalid_type(value, "a map");
    std::map<std::string, T> entries;
    for (auto const& [name, member] : sorted_members(value)) {
        auto item = read_value(*member);
        if (item.is_error())
            return std::move(item).error();
        entries.insert_or_assign(std::string(name), std::move(item).value());
    }
    return entries;
}

// ---- Enumerations ----

// One accepted name of an enumeration value; aliases are further entries for the same value.
// The order of the table is the order of the list in the unknown-variant text.
template<typename E>
struct VariantName {
    std::string_view name;
    E value;
};

// The name and optional member value of an enumeration's JSON form: a string, or an object
// with exactly one member (`member_value` then points into `value`).
struct EnumForm {
    std::string_view name;
    Json const* member_value { nullptr };
};
// Errors: "string or map" for another kind, "map with a single key" for 0 or 2+ members.
Result<EnumForm> enum_form(Json const& value);
// A member value other than absent or null: invalid type, expected "unit".
Result<void> check_unit(Json const* member_value);

template<typename E>
Result<E> match_variant(std::string_view name, std::span<VariantName<E> const> names)
{
    for (auto const& entry : names) {
        if (entry.name == name)
            return entry.value;
    }
    std::vector<std::string_view> accepted;
    accepted.reserve(names.size());
    for (auto const& entry : names)
        accepted.push_back(entry.name);
    return unknown_variant(name, accepted);
}

// A unit enumeration value: "name" or {"name": null}. The name is checked before the value.
template<typename E>
Result<E> read_enum(Json const& value, std::span<VariantName<E> const> names)
{
    auto const form = TRY(enum_form(value));
    auto result = match_variant(form.name, names);
    if (result.is_error()) {
        if (form.member_value)
            return located_at_name(std::move(result).error(), form.name);
        return located(std::move(result).error(), value);
    }
    TRY(check_unit(form.member_value));
    return std::move(result).value();
}

// The stored name of `value`: its first entry in the table.
template<typename E>
std::string_view variant_stored_name(E value, std::span<VariantName<E> const> names)
{
    for (auto const& entry : names) {
        if (entry.value == value)
            return entry.name;
    }
    return {};
}

// ---- Records ----

// One field of a record: its name and how to read its value into the record being built.
struct FieldReader {
    std::string_view name;
    std::function<Result<void>(Json const&)> read;
    bool required { true }; // otherwise an absent field keeps the value the record started with
};

// How a record may be written besides the object form.
struct RecordForms {
    bool array { true };            // also as an array of its fields in declaration order
    bool short_array_refused { false }; // an array shorter than the field list fails, defaults or not
    bool surplus_is_trailing { false }; // surplus elements fail as "trailing characters"
};

// Reads a record given as an object (a known member given twice fails with "duplicate field",
// known members are read in byte order of their names, unknown ones skipped, then the first
// missing required field in declaration order fails) or as an array of its fields in declaration
// order (a missing required field fails with "invalid length N, expected struct X with K
// elements", surplus elements with "invalid length N, expected fewer elements in array"). Any
// other kind fails with "invalid type: ..., expected struct X".
Result<void> read_record(Json const& value, std::string_view struct_name, std::span<FieldReader const> fields,
    RecordForms forms = {});

// Stores the result of `reader(value)` in `target`; a shorthand for FieldReader bodies.
template<typename T, typename Reader>
std::function<Result<void>(Json const&)> into(T& target, Reader reader)
{
    return [&target, reader](Json const& value) -> Result<void> {
        auto read = reader(value);
        if (read.is_error())
            return std::move(read).error();
        target = std::move(read).value();
        return {};
    };
}

// ---- Details ----

namespace detail {
// Makes `document` the one whose positions errors of this thread take, until destroyed.
class ReadingScope {
public:
    explicit ReadingScope(Document const& document);
    ~ReadingScope();
    ReadingScope(ReadingScope const&) = delete;
    ReadingScope& operator=(ReadingScope const&) = delete;

private:
    Document const* m_previous;
};
}

template<typename Reader>
auto read_document(Document const& document, Reader&& read) -> decltype(read(document.root()))
{
    detail::ReadingScope const scope(document);
    return read(document.root());
}

}
