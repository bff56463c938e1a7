#pragma once

// From a C++ type to its description: `describe<T>(map)` gives the type reference of any type
// that crosses to the pages. Scalars, optionals, lists and string-keyed maps are described from
// their shape; a named type by the registration step its `Described<T>` specialisation names,
// or, for a record with a field list (utils/record_fields.hpp), by `KORVID_DESCRIBE_RECORD`,
// which takes each field's key, type and optional mark from the list.

#include "events/event_names.hpp"
#include "lib/interface/type_map.hpp"
#include "utils/json_fwd.hpp"
#include "utils/record_fields.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvid::interface {

// Specialised for each named type: `static constexpr Registration registration = &types::x;`.
template<typename T>
struct Described;

template<typename T>
inline constexpr bool is_optional = false;
template<typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
template<typename T>
inline constexpr bool is_vector = false;
template<typename T>
inline constexpr bool is_vector<std::vector<T>> = true;

template<typename T>
TypeRef describe(TypeMap& map)
{
    using namespace notation;
    if constexpr (std::is_same_v<T, events::Nothing>)
        return unit();
    else if constexpr (std::is_same_v<T, Json>)
        return any();
    else if constexpr (std::is_same_v<T, std::string>)
        return string();
    else if constexpr (std::is_same_v<T, bool>)
        return boolean();
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return u8();
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return u16();
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return u32();
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return u64();
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return i32();
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return i64();
    else if constexpr (std::is_same_v<T, float>)
        return f32();
    else if constexpr (std::is_same_v<T, double>)
        return f64();
    else if constexpr (is_optional<T>)
        return nullable(describe<typename T::value_type>(map));
    else if constexpr (is_vector<T>)
        return list_of(describe<typename T::value_type>(map));
    else if constexpr (fields::is_string_map<T>)
        return map_of(string(), describe<typename T::mapped_type>(map));
    else
        return Described<T>::registration(map);
}

// What a field list does not say: a field's doc text, and its type where the member's C++
// type says less than the key does (a size kept in a u64 is a "usize").
struct FieldNote {
    std::string_view key;
    std::string_view doc;
    std::optional<TypeRef> type {};
};
using FieldNotes = std::initializer_list<FieldNote>;

// The notes of a list must each name one of its fields; a note for a key the record lost is a
// mistake of the description, and building it stops with that key.
void check_notes(std::string_view record, std::vector<FieldDescription> const&, FieldNotes);

template<typename Member>
FieldDescription describe_field(TypeMap& map, std::string_view key, fields::Rule rule, FieldNotes notes)
{
    FieldDescription field { std::string(key), {}, rule != fields::Rule::Required, {} };
    std::optional<TypeRef> type;
    for (auto const& note : notes) {
        if (note.key == key) {
            field.doc = std::string(note.doc);
            type = note.type;
        }
    }
    field.type = type ? *type : describe<Member>(map);
    return field;
}

}

// A record's body from its field list, an expression of type `TypeBody`:
//   KORVID_DESCRIBE_RECORD(Type, LIST, map, { "key", " Doc." }, { "other", "", usize() })
#define KORVID_DESCRIBE_RECORD(Type, LIST, map_value, ...)                                           \
    [](::korvid::interface::TypeMap& map, ::korvid::interface::FieldNotes notes) {                  \
        using Record = Type;                                                                         \
        std::vector<::korvid::interface::FieldDescription> fields { LIST(KORVID_FIELD_DESCRIPTION) }; \
        ::korvid::interface::check_notes(#Type, fields, notes);                                      \
        return ::korvid::interface::TypeBody { ::korvid::interface::RecordBody { std::move(fields) } }; \
    }(map_value, ::korvid::interface::FieldNotes { __VA_ARGS__ })
#define KORVID_FIELD_DESCRIPTION(member, reader, rule)                                               \
    ::korvid::interface::describe_field<std::remove_cvref_t<decltype(std::declval<Record const&>().member)>>( \
        map, #member, ::korvid::fields::rule, notes),
