/*
 * Walks a JSON value and its described type side by side and gathers every mismatch met on the way
 * as a line of text, instead of stopping at the first. The walk starts at `$` and branches on the
 * kind of the type. List items, map values and record fields come back to the same entry point
 * with a longer path, while named types are first looked up in the type map. Enumeration variants
 * with fields share the field check that records use, so order and required keys follow one rule
 * for both.
 */
#include "interface/conformance.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace korvid::interface::testing {

namespace {

// Holds the type map by reference, so the map must outlive the checker. Faults pile up in the
// order of the walk, and a method that returns early gives up only its own part of the value.
struct Checker {
    TypeMap const& types;
    std::vector<std::string> faults;

    void fault(std::string const& path, std::string const& text) { faults.push_back(path + ": " + text); }

    // Integers may be held signed or unsigned inside the Json value, whatever their described
    // type, so the sign and the upper limit are tested separately.
    void check_integer(Json const& value, std::string const& path, Primitive kind)
    {
        // Leaves at once, because the reads below expect an integer and a range fault for a string
        // or a fraction would only add noise.
        if (!value.is_number_integer()) {
            fault(path, fmt::format("{} is not an integer ({})", value.dump(), primitive_name(kind)));
            return;
        }
        bool const is_unsigned = kind == Primitive::U8 || kind == Primitive::U16 || kind == Primitive::U32
            || kind == Primitive::U64 || kind == Primitive::U128 || kind == Primitive::Usize;
        // A value held as unsigned cannot be below zero, so only the signed form is read here. For
        // example, -1 against U8 is reported as negative.
        if (is_unsigned && value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            fault(path, fmt::format("{} is negative for {}", value.dump(), primitive_name(kind)));
        // Largest value each kind can hold. U64, U128 and Usize fall to the default, the largest
        // uint64_t, which no held number can exceed, so the comparison below never reports them.
        auto const limit = [&]() -> std::uint64_t {
            switch (kind) {
            case Primitive::U8: return 0xFF;
            case Primitive::U16: return 0xFFFF;
            case Primitive::U32: return 0xFFFFFFFF;
            case Primitive::I8: return 0x7F;
            case Primitive::I16: return 0x7FFF;
            case Primitive::I32: return 0x7FFFFFFF;
            case Primitive::I64: return std::uint64_t(std::numeric_limits<std::int64_t>::max());
            default: return std::numeric_limits<std::uint64_t>::max();
            }
        }();
        // The form is tested first because reading a negative number as uint64_t would wrap to a
        // huge one. Held as unsigned, 255 passes for U8 and 256 is a fault.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > limit)
            fault(path, fmt::format("{} is out of range for {}", value.dump(), primitive_name(kind)));
    }

    // The kinds that are not text, truth values or floating point fall through to the integer
    // check, so a new kind that is no integer needs its own case here.
    void check_primitive(Json const& value, std::string const& path, Primitive kind)
    {
        switch (kind) {
        case Primitive::String:
            if (!value.is_string())
                fault(path, value.dump() + " is not a string");
            return;
        case Primitive::Char:
            if (!value.is_string() || value.get<std::string>().empty())
                fault(path, value.dump() + " is not a character");
            return;
        case Primitive::Bool:
            if (!value.is_boolean())
                fault(path, value.dump() + " is not a bool");
            return;
        case Primitive::F32:
        case Primitive::F64:
            // Whole numbers count too: 10 conforms as well as 10.0.
            if (!value.is_number())
                fault(path, value.dump() + " is not a number");
            return;
        default:
            check_integer(value, path, kind);
        }
    }

    // Passes over the object once, with `next` moving forward through the described fields. With
    // fields a, b (optional) and c, the keys a, c conform, since b is merely skipped. The keys c,
    // a give two faults when a is required: a is missing when c is met, and then a is out of
    // order. `tag` names a key that the caller has already checked.
    void check_fields(Json const& object, std::vector<FieldDescription> const& fields, std::string const& path,
        std::string const& tag = {})
    {
        if (!object.is_object()) {
            fault(path, object.dump() + " is not an object");
            return;
        }
        std::size_t next = 0; // the index of the next described field a key may be
        for (auto const& [key, member] : object.items()) {
            if (!tag.empty() && key == tag)
                continue;
            // The search begins at `next`, not at 0, so a key belonging before the last matched
            // field is not found and counts as out of order.
            std::size_t found = next;
            while (found < fields.size() && fields[found].key != key)
                ++found;
            if (found == fields.size()) {
                // Searching the whole list tells a misplaced key from an unknown one. The cursor
                // stays where it is, so later keys are still judged against the same position.
                bool const described = std::any_of(fields.begin(), fields.end(), [&name = key](auto const& f) { return f.key == name; });
                fault(path, described ? "key `" + key + "` is out of the described order" : "key `" + key + "` is not described");
                continue;
            }
            // Jumping from `next` to `found` passes over the fields between them, and since the
            // cursor never goes back, the required ones are reported now.
            for (std::size_t skipped = next; skipped < found; ++skipped) {
                if (!fields[skipped].optional)
                    fault(path, "required key `" + fields[skipped].key + "` is missing");
            }
            check(member, fields[found].type, path + "." + key);
            next = found + 1;
        }
        // Fields after the last matched key were never jumped over in the loop, so they are
        // settled here. For an empty object this reports every required field.
        for (; next < fields.size(); ++next) {
            if (!fields[next].optional)
                fault(path, "required key `" + fields[next].key + "` is missing");
        }
    }

    // The representation decides how a variant is written: as a bare string, as an object whose
    // one key is the variant, or as an object with the variant's name in a tag field.
    void check_enumeration(Json const& value, EnumerationBody const& body, std::string const& path)
    {
        // Gives a pointer into `body.variants`, or null when no variant has that stored value.
        auto const find = [&](std::string const& stored) -> VariantDescription const* {
            for (auto const& variant : body.variants) {
                if (variant.value == stored)
                    return &variant;
            }
            return nullptr;
        };
        switch (body.representation) {
        case Representation::PlainStrings:
        case Representation::ExternallyTagged: {
            // Both representations write a variant without fields as a bare string, so a variant
            // that has fields is a fault in this form.
            if (value.is_string()) {
                auto const* variant = find(value.get<std::string>());
                if (!variant) {
                    fault(path, value.dump() + " is not a described value");
                } else if (!variant->fields.empty()) {
                    fault(path, value.dump() + " needs its fields");
                }
                return;
            }
            // Only the externally tagged form may go on as an object. Requiring exactly one key
            // also makes the begin() below valid.
            if (body.representation == Representation::PlainStrings || !value.is_object() || value.size() != 1) {
                fault(path, value.dump() + " is not a described value");
                return;
            }
            auto const only = value.begin();
            auto const key = only.key();
            auto const& inner = only.value();
            auto const* variant = find(key);
            if (!variant || variant->fields.empty()) {
                fault(path, "`" + key + "` is not a described variant with fields");
                return;
            }
            check_fields(inner, variant->fields, path + "." + key);
            return;
        }
        case Representation::InternallyTagged: {
            // The order of these tests matters: reading a missing key from a const Json object is
            // not allowed, so contains() must come before the subscript.
            if (!value.is_object() || !value.contains(body.tag) || !value[body.tag].is_string()) {
                fault(path, value.dump() + " lacks the tag `" + body.tag + "`");
                return;
            }
            // No return here, so a misplaced tag does not hide faults in the variant's own fields.
            if (value.begin().key() != body.tag)
                fault(path, "the tag `" + body.tag + "` is not the first key");
            auto const* variant = find(value[body.tag].get<std::string>());
            if (!variant) {
                fault(path, value[body.tag].dump() + " is not a described variant");
                return;
            }
            // The tag sits among the fields in the same object, so its name is passed on.
            // Otherwise it would be reported as a key that is not described.
            check_fields(value, variant->fields, path, body.tag);
            return;
        }
        }
    }

    // Recursion goes down with the value, not with the type, so a record holding a list of itself
    // ends where the data ends.
    void check(Json const& value, TypeRef const& type, std::string const& path)
    {
        switch (type.kind()) {
        case TypeRef::Kind::Primitive:
            check_primitive(value, path, type.primitive_kind());
            return;
        case TypeRef::Kind::Nullable:
            // Null is accepted without a look at the inner type; another value is judged as if the
            // type were not nullable.
            if (!value.is_null())
                check(value, type.inner(), path);
            return;
        case TypeRef::Kind::List:
            if (!value.is_array()) {
                fault(path, value.dump() + " is not a list");
                return;
            }
            for (std::size_t i = 0; i < value.size(); ++i)
                check(value[i], type.inner(), fmt::format("{}[{}]", path, i));
            return;
        case TypeRef::Kind::Map:
            if (!value.is_object()) {
                fault(path, value.dump() + " is not a map");
                return;
            }
            for (auto const& [key, member] : value.items())
                check(member, type.inner(), path + "[" + key + "]");
            return;
        case TypeRef::Kind::Tuple:
            // Unit is the tuple written as null. Another tuple must be an array of the described
            // length, and only that length is compared.
            if (type.is_unit() ? !value.is_null() : !value.is_array() || value.size() != type.tuple_items().size())
                fault(path, value.dump() + " is not " + type_notation(type));
            return;
        case TypeRef::Kind::Any:
            return;
        case TypeRef::Kind::Named: {
            // A reference the map cannot resolve becomes a fault of its own, so a gap in the
            // description shows up in the result.
            auto const* named = types.find(type.id());
            if (!named) {
                fault(path, "`" + type.id().name + "` is not in the type map");
                return;
            }
            // What is neither a record nor an enumeration is taken as an alias. It is checked
            // under the same path, since an alias adds no level to the JSON.
            if (auto const* record = named->record())
                check_fields(value, record->fields, path);
            else if (auto const* enumeration = named->enumeration())
                check_enumeration(value, *enumeration, path);
            else
                check(value, named->alias()->type, path);
            return;
        }
        }
    }
};

}

std::vector<std::string> conformance_faults(Json const& value, TypeRef const& type, TypeMap const& types)
{
    Checker checker { types, {} };
    checker.check(value, type, "$");
    return checker.faults;
}

// `record` must refer to a record type held in `types`, because the result of record() is used
// without a test.
std::vector<std::string> record_keys(TypeMap const& types, TypeRef const& record)
{
    std::vector<std::string> keys;
    for (auto const& field : types.at(record).record()->fields)
        keys.push_back(field.key);
    return keys;
}

}
