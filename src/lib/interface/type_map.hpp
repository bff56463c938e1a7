#pragma once

// The interface description's model of the types that cross to the web front end: type
// references, named type descriptions (records, enumerations, named wrappers) and the type map
// that holds each named type once. The description is data only: keys, types, optional marks,
// stored enumeration values and doc texts; never a default or a stored value.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvid::interface {

enum class Primitive { String, Bool, Char, I8, I16, I32, I64, I128, U8, U16, U32, U64, U128, Isize, Usize, F32, F64 };

// "string", "u16", "usize", ...: the notation of the type tables.
std::string_view primitive_name(Primitive);

// A named type's identity: its name and a hash that tells apart two types of the same name.
// Ordered by name byte by byte (a shorter common prefix first), then by the hash.
struct TypeId {
    std::string name;
    std::uint64_t hash { 0 };
    auto operator<=>(TypeId const&) const = default;
};

// Where a named type is declared, with its own doc text; the identity follows from it.
struct TypeDeclaration {
    std::string_view name;
    std::string_view module; // "src/managers/history"
    std::string_view doc;
};

// Fixed per declaration: FNV-1a over the module, "::" and the name.
TypeId type_id(TypeDeclaration const&);

class TypeRef {
public:
    // Any: a value whose shape depends on another one (the stored form of whichever setting changed).
    enum class Kind { Primitive, List, Nullable, Map, Tuple, Named, Any };

    static TypeRef primitive(Primitive);
    static TypeRef list(TypeRef item);
    static TypeRef nullable(TypeRef inner);
    static TypeRef map(TypeRef key, TypeRef value);
    static TypeRef tuple(std::vector<TypeRef> items);
    static TypeRef unit() { return tuple({}); }
    static TypeRef named(TypeId);
    static TypeRef any();

    Kind kind() const { return m_kind; }
    Primitive primitive_kind() const { return m_primitive; }
    // List and nullable: the inner type; map: the value type.
    TypeRef const& inner() const { return m_items.back(); }
    TypeRef const& map_key() const { return m_items.front(); }
    std::vector<TypeRef> const& tuple_items() const { return m_items; }
    TypeId const& id() const { return m_id; }
    bool is_unit() const { return m_kind == Kind::Tuple && m_items.empty(); }

    bool operator==(TypeRef const&) const = default;

private:
    Kind m_kind { Kind::Tuple };
    Primitive m_primitive { Primitive::String };
    std::vector<TypeRef> m_items;
    TypeId m_id;
};

// The table notation: "nullable list of `Snippet`", "map of string to string".
std::string type_notation(TypeRef const&);

struct FieldDescription {
    std::string key;
    TypeRef type;
    bool optional { false }; // the key may be missing, and a reader accepts its absence
    std::string doc;
    bool operator==(FieldDescription const&) const = default;
};

struct VariantDescription {
    std::string value; // the stored value: the string that stands for the variant in JSON
    std::string doc;
    std::vector<FieldDescription> fields;
    bool operator==(VariantDescription const&) const = default;
};

enum class Representation {
    PlainStrings,     // no variant has fields: the JSON string of the stored value
    ExternallyTagged, // "Local", or {"Url": {fields}}
    InternallyTagged, // {"<tag>": "<value>", fields...}
};

struct RecordBody {
    std::vector<FieldDescription> fields;
    bool operator==(RecordBody const&) const = default;
};

struct EnumerationBody {
    Representation representation { Representation::PlainStrings };
    std::string tag; // the tag key of an internally tagged enumeration
    std::vector<VariantDescription> variants;
    bool operator==(EnumerationBody const&) const = default;
};

// A named wrapper of another type (`SecretMap`, a map of string to string).
struct AliasBody {
    TypeRef type;
    bool operator==(AliasBody const&) const = default;
};

using TypeBody = std::variant<RecordBody, EnumerationBody, AliasBody>;

struct NamedType {
    std::string name;
    std::string doc;
    std::string module;
    TypeId id;
    TypeBody body;
    bool operator==(NamedType const&) const = default;

    RecordBody const* record() const { return std::get_if<RecordBody>(&body); }
    EnumerationBody const* enumeration() const { return std::get_if<EnumerationBody>(&body); }
    AliasBody const* alias() const { return std::get_if<AliasBody>(&body); }
};

class TypeMap;

// A named type's registration step: enters its description (and those of the named types it
// uses) unless its identity is there already, and returns a reference to it.
using Registration = TypeRef (*)(TypeMap&);

class TypeMap {
public:
    // The registration step itself: a present identity (finished, or a placeholder while it is
    // being described, as for a type that refers to itself) gives its reference at once;
    // otherwise a placeholder goes in, `build` describes the body (registering what it uses)
    // and the finished description replaces the placeholder.
    TypeRef define(TypeDeclaration const&, std::function<TypeBody(TypeMap&)> const& build);

    // The finished description, or none for an unknown identity or a placeholder.
    NamedType const* find(TypeId const&) const;
    NamedType const* find(std::string_view name) const;
    NamedType const& at(TypeRef const&) const; // a named reference of this map

    std::size_t size() const { return m_types.size(); }
    // Every finished description in identity order.
    std::vector<NamedType const*> types() const;

private:
    std::map<TypeId, std::optional<NamedType>> m_types;
};

// ---- The table notation, for the descriptions ----

namespace notation {

inline TypeRef string() { return TypeRef::primitive(Primitive::String); }
inline TypeRef boolean() { return TypeRef::primitive(Primitive::Bool); }
inline TypeRef u8() { return TypeRef::primitive(Primitive::U8); }
inline TypeRef u16() { return TypeRef::primitive(Primitive::U16); }
inline TypeRef u32() { return TypeRef::primitive(Primitive::U32); }
inline TypeRef u64() { return TypeRef::primitive(Primitive::U64); }
inline TypeRef i32() { return TypeRef::primitive(Primitive::I32); }
inline TypeRef i64() { return TypeRef::primitive(Primitive::I64); }
inline TypeRef usize() { return TypeRef::primitive(Primitive::Usize); }
inline TypeRef f32() { return TypeRef::primitive(Primitive::F32); }
inline TypeRef f64() { return TypeRef::primitive(Primitive::F64); }
inline TypeRef list_of(TypeRef item) { return TypeRef::list(std::move(item)); }
inline TypeRef nullable(TypeRef inner) { return TypeRef::nullable(std::move(inner)); }
inline TypeRef map_of(TypeRef key, TypeRef value) { return TypeRef::map(std::move(key), std::move(value)); }
inline TypeRef unit() { return TypeRef::unit(); }
inline TypeRef any() { return TypeRef::any(); }

// A key that is always present.
inline FieldDescription field(std::string key, TypeRef type, std::string doc = {})
{
    return { std::move(key), std::move(type), false, std::move(doc) };
}
// A key that may be missing.
inline FieldDescription optional_field(std::string key, TypeRef type, std::string doc = {})
{
    return { std::move(key), std::move(type), true, std::move(doc) };
}

inline VariantDescription value(std::string stored, std::string doc = {}) { return { std::move(stored), std::move(doc), {} }; }
inline VariantDescription variant(std::string stored, std::vector<FieldDescription> fields, std::string doc = {})
{
    return { std::move(stored), std::move(doc), std::move(fields) };
}

inline TypeBody record(std::vector<FieldDescription> fields) { return RecordBody { std::move(fields) }; }
inline TypeBody plain_strings(std::vector<VariantDescription> variants)
{
    return EnumerationBody { Representation::PlainStrings, {}, std::move(variants) };
}
inline TypeBody externally_tagged(std::vector<VariantDescription> variants)
{
    return EnumerationBody { Representation::ExternallyTagged, {}, std::move(variants) };
}
inline TypeBody tagged_by(std::string tag, std::vector<VariantDescription> variants)
{
    return EnumerationBody { Representation::InternallyTagged, std::move(tag), std::move(variants) };
}
inline TypeBody alias_of(TypeRef type) { return AliasBody { std::move(type) }; }

}

// ---- Names ----

// "RecordingStateEvent" -> "recording-state-event": each capital begins a word.
std::string kebab_case(std::string_view type_name);
// "RecordingStateEvent" -> "recordingStateEvent"; "provider_id" -> "providerId".
std::string lower_camel_case(std::string_view name);

}
