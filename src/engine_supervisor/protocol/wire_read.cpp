#include "engine_supervisor/protocol/wire_read.hpp"

#include <cmath>
#include <limits>

namespace korvid::engine_supervisor::protocol::wire {

Error invalid_type(Json const& found, std::string_view expected)
{
    return Error::format("invalid type: {}, expected {}", json::describe(found), expected);
}

Error invalid_type_text(std::string_view found, std::string_view expected)
{
    return Error::format("invalid type: {}, expected {}", found, expected);
}

std::string one_of(std::span<std::string_view const> names)
{
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += fmt::format("{}`{}`", i > 0 ? ", " : "", names[i]);
    return names.size() > 2 ? "one of " + text : text;
}

Result<bool> read_bool(Json const& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::string> read_string(Json const& value, std::string_view expected)
{
    if (!value.is_string())
        return invalid_type(value, expected);
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(Json const& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(value)));
}

Result<std::vector<std::string>> read_string_list(Json const& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (auto const& item : value)
        list.push_back(TRY(read_string(item)));
    return list;
}

namespace {

template<typename T>
Result<T> read_integer(Json const& value, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return Error::format("invalid value: integer `{}`, expected {}", number, expected);
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0)
                return Error::format("invalid value: integer `{}`, expected {}", number, expected);
            if (static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max())
                return Error::format("invalid value: integer `{}`, expected {}", number, expected);
        } else {
            if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
                return Error::format("invalid value: integer `{}`, expected {}", number, expected);
        }
        return static_cast<T>(number);
    }
    return invalid_type(value, expected);
}

}

Result<std::int32_t> read_i32(Json const& value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::int64_t> read_i64(Json const& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint32_t> read_u32(Json const& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(Json const& value, std::string_view expected)
{
    return read_integer<std::uint64_t>(value, expected);
}

Result<float> read_f32(Json const& value)
{
    if (!value.is_number())
        return invalid_type(value, "f32");
    return static_cast<float>(value.get<double>());
}

Result<std::size_t> read_unit_enum(Json const& value, std::span<std::string_view const> names)
{
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        if (!value.begin().value().is_null())
            return invalid_type(value.begin().value(), "unit variant");
    } else {
        return invalid_type(value, "variant identifier");
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return Error::format("unknown variant `{}`, expected {}", name, one_of(names));
}

Result<void> read_record(Json const& value, std::string_view expecting, std::span<Field const> fields, ShortArray short_array)
{
    if (value.is_array()) {
        if (value.size() > fields.size())
            return Error("trailing characters");
        if (value.size() < fields.size() && short_array == ShortArray::Refused)
            return Error::format("invalid length {}, expected {} with {} element{}", value.size(), expecting, fields.size(),
                fields.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < value.size(); ++i)
            TRY(fields[i].read(value[i]));
        return {};
    }
    if (!value.is_object())
        return invalid_type(value, expecting);
    std::vector<bool> seen(fields.size(), false);
    for (auto const& [key, member] : value.items()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key)
                continue;
            TRY(fields[i].read(member));
            seen[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].required)
            return Error::format("missing field `{}`", fields[i].name);
    return {};
}

Result<Tagged> read_single_member(Json const& value, std::string_view expecting)
{
    if (!value.is_object())
        return invalid_type(value, expecting);
    if (value.size() != 1)
        return Error(value.empty() ? "invalid length 0, expected a map with a single variant" : "expected value");
    return Tagged { value.begin().key(), &value.begin().value() };
}

}
