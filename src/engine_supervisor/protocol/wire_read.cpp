/*
 * Turns parsed JSON into C++ values or an Error, testing the shape of a value before taking its
 * content. The scalar readers forward to the shared json readers, while the enum, record and
 * tagged readers add rules of their own and report most mismatches through the same json helpers.
 * No state is kept between calls.
 */
#include "engine_supervisor/protocol/wire_read.hpp"

#include "utils/json_read.hpp"

namespace korvid::engine_supervisor::protocol::wire {

Error invalid_type(Json const& found, std::string_view expected) { return json::invalid_type(found, expected); }

Error invalid_type_text(std::string_view found, std::string_view expected)
{
    return Error::format("invalid type: {}, expected {}", found, expected);
}

std::string one_of(std::span<std::string_view const> names) { return json::expected_one_of(names); }

Result<bool> read_bool(Json const& value) { return json::read_bool(value); }

Result<std::string> read_string(Json const& value, std::string_view expected)
{
    if (!value.is_string())
        return json::invalid_type(value, expected);
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(Json const& value) { return json::read_optional_string(value); }
Result<std::vector<std::string>> read_string_list(Json const& value) { return json::read_string_list(value); }
Result<std::int32_t> read_i32(Json const& value) { return json::read_i32(value); }
Result<std::int64_t> read_i64(Json const& value) { return json::read_i64(value); }
Result<std::uint32_t> read_u32(Json const& value) { return json::read_u32(value); }
Result<std::uint64_t> read_u64(Json const& value, std::string_view expected) { return json::read_u64(value, expected); }
Result<float> read_f32(Json const& value) { return json::read_f32(value); }

Result<std::size_t> read_unit_enum(Json const& value, std::span<std::string_view const> names)
{
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        // The size test above makes this the sole member. Its payload is checked before the name
        // is looked up, so {"x": 1} fails on the payload's type even when x is not a listed name.
        name = value.begin().key();
        if (!value.begin().value().is_null())
            return json::invalid_type(value.begin().value(), "unit variant");
    } else {
        return json::invalid_type(value, "variant identifier");
    }
    // The result is a position in `names`, so reordering that list changes what callers receive.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return json::unknown_variant(name, names);
}

// With three fields, an array of two values is refused here under ShortArray::Refused; objects and
// longer arrays go on to json::read_record.
Result<void> read_record(Json const& value, std::string_view expecting, std::span<Field const> fields, ShortArray short_array)
{
    // Payload records and the device, capability and model records hold every field.
    if (value.is_array() && value.size() < fields.size() && short_array == ShortArray::Refused)
        return json::invalid_length(value.size(), fmt::format("{} with {} element{}", expecting, fields.size(),
            fields.size() == 1 ? "" : "s"));
    std::vector<json::FieldReader> readers;
    readers.reserve(fields.size());
    for (auto const& field : fields)
        readers.push_back({ field.name, field.read, field.required });
    // "struct RunOptions" is passed on as "RunOptions"; text without the prefix goes unchanged.
    // The length error above keeps the full text.
    auto const name = expecting.starts_with("struct ") ? expecting.substr(7) : expecting;
    return json::read_record(value, name, readers);
}

Result<Tagged> read_single_member(Json const& value, std::string_view expecting)
{
    if (!value.is_object())
        return json::invalid_type(value, expecting);
    if (value.size() != 1)
        return Error(value.empty() ? "invalid length 0, expected a map with a single variant" : "expected value");
    // The payload points into `value` and the name is a non-owning view, so a Tagged must not
    // outlive the document it came from.
    return Tagged { value.begin().key(), &value.begin().value() };
}

}
