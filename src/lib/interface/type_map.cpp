/*
 * Builds type references, turns them into readable notation and keeps each named type once in a
 * map keyed by name and hash. A registration step calls `define`, which enters a placeholder, lets
 * the builder register whatever the type uses, then stores the finished description. References
 * carry only an id, so reading a type's body means going back through `find` or `at` on the map
 * that defined it. Lookups and listings pass over placeholders, so they show a type only once its
 * builder has returned. The two case helpers at the end work on names alone and touch no map.
 */
#include "lib/interface/type_map.hpp"

#include <cassert>
#include <cctype>

namespace korvid::interface {

std::string_view primitive_name(Primitive primitive)
{
    switch (primitive) {
    case Primitive::String: return "string";
    case Primitive::Bool: return "bool";
    case Primitive::Char: return "char";
    case Primitive::I8: return "i8";
    case Primitive::I16: return "i16";
    case Primitive::I32: return "i32";
    case Primitive::I64: return "i64";
    case Primitive::I128: return "i128";
    case Primitive::U8: return "u8";
    case Primitive::U16: return "u16";
    case Primitive::U32: return "u32";
    case Primitive::U64: return "u64";
    case Primitive::U128: return "u128";
    case Primitive::Isize: return "isize";
    case Primitive::Usize: return "usize";
    case Primitive::F32: return "f32";
    case Primitive::F64: return "f64";
    }
    // Reached only by a value outside the enumeration. Without a default case, a compiler that
    // checks switches can report an enumerator that was added but not handled.
    return "?";
}

TypeId type_id(TypeDeclaration const& declaration)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto mix = [&](std::string_view text) {
        // Reading bytes as unsigned keeps those from 0x80 up from being sign-extended, which would
        // disturb the upper bits of the hash.
        for (unsigned char byte : text) {
            hash ^= byte;
            hash *= 0x100000001b3ULL;
        }
    };
    mix(declaration.module);
    // The separator keeps the boundary in the hash: module "ab" with name "c" and module "a" with
    // name "bc" feed in different bytes.
    mix("::");
    mix(declaration.name);
    return { std::string(declaration.name), hash };
}

TypeRef TypeRef::primitive(Primitive primitive)
{
    TypeRef ref;
    ref.m_kind = Kind::Primitive;
    ref.m_primitive = primitive;
    return ref;
}

TypeRef TypeRef::list(TypeRef item)
{
    TypeRef ref;
    ref.m_kind = Kind::List;
    ref.m_items.push_back(std::move(item));
    return ref;
}

TypeRef TypeRef::nullable(TypeRef inner)
{
    TypeRef ref;
    ref.m_kind = Kind::Nullable;
    ref.m_items.push_back(std::move(inner));
    return ref;
}

TypeRef TypeRef::map(TypeRef key, TypeRef value)
{
    TypeRef ref;
    ref.m_kind = Kind::Map;
    // The key has to go in first: `map_key` reads the front of the items and `inner` reads the
    // back.
    ref.m_items.push_back(std::move(key));
    ref.m_items.push_back(std::move(value));
    return ref;
}

TypeRef TypeRef::tuple(std::vector<TypeRef> items)
{
    TypeRef ref;
    ref.m_kind = Kind::Tuple;
    // An empty list is allowed and is what `is_unit` recognises as the unit type.
    ref.m_items = std::move(items);
    return ref;
}

TypeRef TypeRef::named(TypeId id)
{
    TypeRef ref;
    ref.m_kind = Kind::Named;
    ref.m_id = std::move(id);
    return ref;
}

TypeRef TypeRef::any()
{
    TypeRef ref;
    ref.m_kind = Kind::Any;
    return ref;
}

// Recurses through the inner types, so a tuple of string and u8 gives "(string, u8)". A named type
// prints just its name, which ends the recursion even for a type that refers to itself.
std::string type_notation(TypeRef const& type)
{
    switch (type.kind()) {
    case TypeRef::Kind::Primitive:
        return std::string(primitive_name(type.primitive_kind()));
    case TypeRef::Kind::List:
        return "list of " + type_notation(type.inner());
    case TypeRef::Kind::Nullable:
        return "nullable " + type_notation(type.inner());
    case TypeRef::Kind::Map:
        return "map of " + type_notation(type.map_key()) + " to " + type_notation(type.inner());
    case TypeRef::Kind::Tuple: {
        if (type.is_unit())
            return "unit";
        std::string text = "(";
        for (std::size_t i = 0; i < type.tuple_items().size(); ++i)
            text += (i ? ", " : "") + type_notation(type.tuple_items()[i]);
        return text + ")";
    }
    case TypeRef::Kind::Named:
        return "`" + type.id().name + "`";
    case TypeRef::Kind::Any:
        return "any";
    }
    return "?";
}

TypeRef TypeMap::define(TypeDeclaration const& declaration, std::function<TypeBody(TypeMap&)> const& build)
{
    auto id = type_id(declaration);
    auto const reference = TypeRef::named(id);
    if (m_types.contains(id))
        return reference;
    // The placeholder must be in before `build` runs; otherwise a type that reaches itself through
    // its fields would call `define` without end.
    m_types.emplace(id, std::nullopt);
    // The body may register further types, which inserts into the map: look the slot up again.
    auto body = build(*this);
    m_types[id] = NamedType {
        std::string(declaration.name),
        std::string(declaration.doc),
        std::string(declaration.module),
        id,
        std::move(body),
    };
    return reference;
}

// The pointer stays valid while further types are defined, because `std::map` does not move its
// elements on insertion.
NamedType const* TypeMap::find(TypeId const& id) const
{
    auto const found = m_types.find(id);
    if (found == m_types.end() || !found->second)
        return nullptr;
    return &*found->second;
}

// Walks the map in identity order, so of two finished types sharing a name the one with the lower
// hash is returned.
NamedType const* TypeMap::find(std::string_view name) const
{
    for (auto const& [id, type] : m_types) {
        if (id.name == name && type)
            return &*type;
    }
    return nullptr;
}

// The caller must pass a named reference whose type is finished in this map. Both conditions are
// checked by asserts, which NDEBUG removes.
NamedType const& TypeMap::at(TypeRef const& reference) const
{
    assert(reference.kind() == TypeRef::Kind::Named);
    auto const* type = find(reference.id());
    assert(type && "a reference of this map to a finished type");
    return *type;
}

// The order comes from the map's keys, so it does not depend on which type was registered first.
std::vector<NamedType const*> TypeMap::types() const
{
    std::vector<NamedType const*> out;
    for (auto const& [id, type] : m_types) {
        if (type)
            out.push_back(&*type);
    }
    return out;
}

std::string kebab_case(std::string_view type_name)
{
    std::string out;
    for (std::size_t i = 0; i < type_name.size(); ++i) {
        unsigned char const c = type_name[i];
        // Every capital after the first character gets its own hyphen, so a run is split up:
        // "APIKey" becomes "a-p-i-key".
        if (std::isupper(c)) {
            if (i > 0)
                out += '-';
            out += char(std::tolower(c));
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string lower_camel_case(std::string_view name)
{
    std::string out;
    bool upper_next = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char const c = name[i];
        if (c == '_') {
            // A leading underscore is dropped without raising the next letter, so "_provider_id"
            // also gives "providerId". Repeated underscores act as one and a trailing one
            // vanishes.
            upper_next = !out.empty();
            continue;
        }
        // Only the first character kept is lowered; later capitals stay, so "APIKey" becomes
        // "aPIKey".
        if (out.empty())
            out += char(std::tolower(c));
        else
            out += upper_next ? char(std::toupper(c)) : char(c);
        upper_next = false;
    }
    return out;
}

}
