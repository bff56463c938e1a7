#pragma once

// One list per record names its fields once; the reader, the JSON writer and the debug text of
// the record are expanded from that list, so a field can no longer be added to one of them and
// forgotten in another. A record's list is a macro in its header, one entry per member in
// declaration order:
//
//   #define KORVID_SNIPPET_FIELDS(FIELD)
//       FIELD(trigger, ::korvid::from_json<std::string>, required)
//       FIELD(expansion, ::korvid::from_json<std::string>, required)
//
// (each line but the last continued with a backslash).
//
// An entry gives the member (also its JSON key and its name in the debug text), the reader of
// its JSON value and its rule:
//   optional  an absent key keeps the value the record started with
//   required  an absent key fails the read ("missing field `x`")
//   secret    optional; every writer writes it blank and the debug text masks it
// How a value is written and shown follows from the member's C++ type (below), which is also
// what a description of the field's type for another language can be derived from.
//
// The expansions below refer to a variable `record` (the record being read, written or shown)
// and, for the writer, `form`; see `KORVID_FIELD_READER` and its neighbours.
//
// Converters. Every type has one pair: `to_json(value)` and `from_json<T>(json)`. A type takes
// part by declaring, in its own namespace, `Json to_json(T const&)` and
// `Result<T> read_json(Json const&, std::type_identity<T>)`; enumerations declare
// `stored_name(E)` and the reading of their names. Scalars, optionals, lists and string-keyed
// maps are provided here.

#include "utils/debug_text.hpp"
#include "utils/field_list.hpp"
#include "utils/json.hpp"
#include "utils/json_read.hpp"
#include "utils/logging.hpp"
#include "utils/result.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvid::fields {

enum class Rule { Optional, Required, Secret };
inline constexpr Rule optional = Rule::Optional;
inline constexpr Rule required = Rule::Required;
inline constexpr Rule secret = Rule::Secret;

// How floating-point members are written: a stored form keeps the exact value of a 32-bit
// float, the user interface's form its shortest text ("0.1", not "0.10000000149011612").
enum class Form { Stored, Interface };

template<typename T>
inline constexpr bool is_string_map = false;
template<typename V>
inline constexpr bool is_string_map<std::map<std::string, V>> = true;

// ---- Reading the value types every record shares ----

inline Result<bool> read_json(Json const& v, std::type_identity<bool>) { return json::read_bool(v); }
inline Result<std::string> read_json(Json const& v, std::type_identity<std::string>) { return json::read_string(v); }
inline Result<std::uint8_t> read_json(Json const& v, std::type_identity<std::uint8_t>) { return json::read_u8(v); }
inline Result<std::uint16_t> read_json(Json const& v, std::type_identity<std::uint16_t>) { return json::read_u16(v); }
inline Result<std::uint32_t> read_json(Json const& v, std::type_identity<std::uint32_t>) { return json::read_u32(v); }
inline Result<std::uint64_t> read_json(Json const& v, std::type_identity<std::uint64_t>) { return json::read_u64(v); }
inline Result<std::int32_t> read_json(Json const& v, std::type_identity<std::int32_t>) { return json::read_i32(v); }
inline Result<std::int64_t> read_json(Json const& v, std::type_identity<std::int64_t>) { return json::read_i64(v); }
inline Result<float> read_json(Json const& v, std::type_identity<float>) { return json::read_f32(v); }
inline Result<double> read_json(Json const& v, std::type_identity<double>) { return json::read_f64(v); }

template<typename T>
Result<std::optional<T>> read_json(Json const& v, std::type_identity<std::optional<T>>);
template<typename T>
Result<std::vector<T>> read_json(Json const& v, std::type_identity<std::vector<T>>);
template<typename T>
Result<std::map<std::string, T>> read_json(Json const& v, std::type_identity<std::map<std::string, T>>);

}

namespace korvid {

// The one reader of a type's JSON form.
template<typename T>
Result<T> from_json(Json const& value)
{
    using fields::read_json;
    return read_json(value, std::type_identity<T> {});
}

}

namespace korvid::fields {

template<typename T>
Result<std::optional<T>> read_json(Json const& v, std::type_identity<std::optional<T>>)
{
    return json::read_optional<T>(v, from_json<T>);
}

template<typename T>
Result<std::vector<T>> read_json(Json const& v, std::type_identity<std::vector<T>>)
{
    return json::read_list<T>(v, from_json<T>);
}

template<typename T>
Result<std::map<std::string, T>> read_json(Json const& v, std::type_identity<std::map<std::string, T>>)
{
    return json::read_map<T>(v, from_json<T>);
}

// ---- Writing ----

template<typename T>
Json write_value(T const& value, Form form);
template<typename T>
Json write_value(std::optional<T> const& value, Form form);
template<typename T>
Json write_value(std::vector<T> const& items, Form form);

template<typename T>
Json write_value_of(T const& value, Form form)
{
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_same_v<T, float>) {
        if (!std::isfinite(value))
            return nullptr;
        return form == Form::Stored ? static_cast<double>(value) : json::from_f32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(value))
            return nullptr;
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        return std::string(stored_name(value));
    } else {
        return to_json(value);
    }
}

template<typename T>
Json write_value(std::optional<T> const& value, Form form)
{
    if (!value)
        return nullptr;
    return write_value(*value, form);
}

template<typename T>
Json write_value(std::vector<T> const& items, Form form)
{
    auto array = Json::array();
    for (auto const& item : items)
        array.push_back(write_value(item, form));
    return array;
}

template<typename T>
Json write_value(T const& value, Form form)
{
    if constexpr (is_string_map<T>) {
        auto object = Json::object();
        for (auto const& [key, item] : value)
            object[key] = write_value(item, form);
        return object;
    } else {
        return write_value_of(value, form);
    }
}

// A secret written blank: a text as "", a map of secrets with its keys and blank values.
template<typename T>
Json write_blank(T const& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return "";
    } else {
        static_assert(requires { typename T::mapped_type; }, "a secret is a text or a map of texts");
        auto object = Json::object();
        for (auto const& entry : value)
            object[entry.first] = "";
        return object;
    }
}

template<Rule rule, typename T>
void write_field(Json& object, std::string_view name, T const& value, Form form)
{
    if constexpr (rule == Rule::Secret)
        object[std::string(name)] = write_blank(value);
    else
        object[std::string(name)] = write_value(value, form);
}

// ---- Debug text ----

template<typename T>
std::string show_value(T const& value);
template<typename T>
std::string show_value(std::optional<T> const& value);
template<typename T>
std::string show_value(std::vector<T> const& items);

template<typename T>
std::string show_value(std::optional<T> const& value)
{
    return utils::debug_optional(value, [](T const& inner) { return show_value(inner); });
}

template<typename T>
std::string show_value(std::vector<T> const& items)
{
    return utils::debug_list(items, [](T const& item) { return show_value(item); });
}

template<typename T>
std::string show_value(T const& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return utils::debug_bool(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return utils::debug_quoted(value);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return utils::debug_float(json::from_f32(value));
    } else if constexpr (std::is_same_v<T, double>) {
        return utils::debug_float(value);
    } else if constexpr (is_string_map<T>) {
        std::string out = "{";
        bool first = true;
        for (auto const& [key, item] : value) {
            out += (first ? "" : ", ") + utils::debug_quoted(key) + ": " + show_value(item);
            first = false;
        }
        return out + "}";
    } else if constexpr (std::is_enum_v<T>) {
        return debug_name(value);
    } else {
        return debug_text(value);
    }
}

// Whether a secret exists is useful in a log; the secret itself never is.
template<typename T>
std::string show_masked(T const& value)
{
    auto masked = [](std::string const& secret) { return utils::debug_quoted(secret.empty() ? "" : log::kRedacted); };
    if constexpr (std::is_same_v<T, std::string>) {
        return masked(value);
    } else {
        std::string out = "{";
        bool first = true;
        for (auto const& [key, item] : value) {
            out += (first ? "" : ", ") + utils::debug_quoted(key) + ": " + masked(item);
            first = false;
        }
        return out + "}";
    }
}

template<Rule rule, typename T>
void show_field(utils::DebugRecord& text, std::string_view name, T const& value)
{
    if constexpr (rule == Rule::Secret)
        text.field(name, show_masked(value));
    else
        text.field(name, show_value(value));
}

// ---- Reading a field ----

template<typename T, typename Reader>
json::FieldReader read_field(std::string_view name, T& target, Reader reader, Rule rule)
{
    return json::FieldReader { name, json::into(target, reader), rule == Rule::Required };
}

}

// A record's whole reader, writer and debug text from its list, as expressions:
//   KORVID_READ_RECORD(Snippet, KORVID_SNIPPET_FIELDS, json, Snippet {})  -> Result<Snippet>
//   KORVID_WRITE_RECORD(KORVID_SNIPPET_FIELDS, snippet, fields::Form::Stored) -> Json
//   KORVID_DEBUG_RECORD(Snippet, KORVID_SNIPPET_FIELDS, snippet)             -> std::string
// The reader starts from `start` (the values absent optional fields keep) and reads the object or
// array form with `json::read_record`. `KORVID_READ_RECORD_AS` names the record `name` in its
// errors and accepts the forms `forms` (a `json::RecordForms`).
#define KORVID_READ_RECORD(Type, LIST, value, start) \
    KORVID_READ_RECORD_AS(Type, #Type, ::korvid::json::RecordForms {}, LIST, value, start)
#define KORVID_READ_RECORD_AS(Type, name, forms, LIST, value, start)                        \
    [&]() -> ::korvid::Result<Type> {                                                      \
        Type record = start;                                                               \
        ::korvid::json::FieldReader const readers[] = { LIST(KORVID_FIELD_READER) };       \
        TRY(::korvid::json::read_record(value, name, readers, forms));                     \
        return record;                                                                     \
    }()
#define KORVID_WRITE_RECORD(LIST, value, form_value)                         \
    [](auto const& record, [[maybe_unused]] ::korvid::fields::Form form) {  \
        ::korvid::Json object = ::korvid::Json::object();                   \
        LIST(KORVID_FIELD_WRITER)                                           \
        return object;                                                      \
    }(value, form_value)
#define KORVID_DEBUG_RECORD(Type, LIST, value)                  \
    [](auto const& record) {                                    \
        ::korvid::utils::DebugRecord text(#Type);               \
        LIST(KORVID_FIELD_DEBUG)                                \
        return text.finish();                                   \
    }(value)

// Expansions of a field list. Readers: `json::FieldReader const readers[] = { LIST(KORVID_FIELD_READER) };`
// with the record being read as `record`; writers: `LIST(KORVID_FIELD_WRITER)` into a JSON object
// `object` with `record` and `form`; debug texts: `LIST(KORVID_FIELD_DEBUG)` into a
// `utils::DebugRecord text`; names and count: see utils/field_list.hpp.
#define KORVID_FIELD_READER(member, reader, rule) \
    ::korvid::fields::read_field(#member, record.member, reader, ::korvid::fields::rule),
#define KORVID_FIELD_WRITER(member, reader, rule) \
    ::korvid::fields::write_field<::korvid::fields::rule>(object, #member, record.member, form);
#define KORVID_FIELD_DEBUG(member, reader, rule) \
    ::korvid::fields::show_field<::korvid::fields::rule>(text, #member, record.member);
