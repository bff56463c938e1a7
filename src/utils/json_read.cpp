/*
 * Turns parsed JSON values into typed ones and words each mismatch as an error. The scalar readers
 * check the kind first and the integer ones then the range, before converting. While a reading
 * scope is open on the thread, errors about a node look up its line and column in the scoped
 * document, so the readers need no document parameter. Records are read through a table of named
 * field readers, from an object by name or, where allowed, from an array by position.
 */
#include "utils/json_read.hpp"

#include <algorithm>

namespace korvid::json {

namespace {

// Null outside any scope, and errors then carry no position. One pointer per thread keeps readings
// on different threads apart.
thread_local Document const* t_reading = nullptr;

Error with_position(Error error, std::optional<Position> position)
{
    if (!position)
        return error;
    return Error::format("{} {}", error.message(), position_text(*position));
}

}

namespace detail {

// Only the address is kept, so the document must outlive the scope. Remembering the previous one
// lets scopes nest, provided they end in reverse order.
ReadingScope::ReadingScope(Document const& document) : m_previous(t_reading) { t_reading = &document; }
ReadingScope::~ReadingScope() { t_reading = m_previous; }

}

Error located(Error error, Json const& at)
{
    // Inside a scope, a node that is not part of the scoped document still gets its error, only
    // without a position.
    if (!t_reading)
        return error;
    return with_position(std::move(error), t_reading->position_of(at));
}

// `name` must view the key inside the document, because the lookup goes by address.
Error located_at_name(Error error, std::string_view name)
{
    if (!t_reading)
        return error;
    return with_position(std::move(error), t_reading->position_of_name(name));
}

Error invalid_type(Json const& found, std::string_view expected)
{
    return located(Error::format("invalid type: {}, expected {}", describe(found), expected), found);
}

Error invalid_type_of(std::string_view found, std::string_view expected, Json const& at)
{
    return located(Error::format("invalid type: {}, expected {}", found, expected), at);
}

Error invalid_value(Json const& found, std::string_view expected)
{
    return located(Error::format("invalid value: {}, expected {}", describe(found), expected), found);
}

// A bare count belongs to no node, so this form has no position; the overload taking the sequence
// adds one.
Error invalid_length(std::size_t length, std::string_view expected)
{
    return Error::format("invalid length {}, expected {}", length, expected);
}

Error invalid_length(Json const& sequence, std::string_view expected)
{
    return located(invalid_length(sequence.size(), expected), sequence);
}

Error missing_field(std::string_view name)
{
    return Error::format("missing field `{}`", name);
}

Error missing_field(std::string_view name, Json const& object)
{
    return located(missing_field(name), object);
}

// Pass the key from the tree, not the equal text from a field table, or the position is lost.
Error duplicate_field(std::string_view name)
{
    return located_at_name(Error::format("duplicate field `{}`", name), name);
}

Error trailing_characters(Json const& at)
{
    return located(Error("trailing characters"), at);
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<std::string_view const> names)
{
    switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
    }
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

Error unknown_variant(std::string_view name, std::span<std::string_view const> accepted)
{
    return Error::format("unknown variant `{}`, expected {}", name, expected_one_of(accepted));
}

Result<bool> read_bool(Json const& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::string> read_string(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::uint64_t> read_unsigned(Json const& value, std::uint64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > max)
            return invalid_value(value, expected);
        return number;
    }
    if (value.is_number_integer()) {
        // A negative number (the codec keeps non-negative integers unsigned).
        auto const number = value.get<std::int64_t>();
        // The sign is tested first, since the cast would turn -1 into a huge number.
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return invalid_value(value, expected);
        return static_cast<std::uint64_t>(number);
    }
    return invalid_type(value, expected);
}

Result<std::uint8_t> read_u8(Json const& value)
{
    // The limit has been enforced by now, so narrowing loses nothing.
    return static_cast<std::uint8_t>(TRY(read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8")));
}

Result<std::uint16_t> read_u16(Json const& value)
{
    return static_cast<std::uint16_t>(TRY(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16")));
}

Result<std::uint32_t> read_u32(Json const& value)
{
    return static_cast<std::uint32_t>(TRY(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::uint64_t> read_u64(Json const& value, std::string_view expected)
{
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), expected);
}

// `max` must not be negative: it is cast to unsigned below, where -1 would become the largest
// limit of all.
Result<std::int64_t> read_signed(Json const& value, std::int64_t min, std::int64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        // Compared as unsigned, so 9223372036854775808 is refused for i64 before the cast could
        // change it.
        if (number > static_cast<std::uint64_t>(max))
            return invalid_value(value, expected);
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if (number < min || number > max)
            return invalid_value(value, expected);
        return number;
    }
    return invalid_type(value, expected);
}

Result<std::int32_t> read_i32(Json const& value)
{
    return static_cast<std::int32_t>(TRY(read_signed(value, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(), "i32")));
}

Result<std::int64_t> read_i64(Json const& value)
{
    return read_signed(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<float> read_f32(Json const& value)
{
    if (!value.is_number())
        return invalid_type(value, "f32");
    // Integers are accepted too, so `1` reads as 1.0.
    return static_cast<float>(value.get<double>());
}

Result<double> read_f64(Json const& value)
{
    if (!value.is_number())
        return invalid_type(value, "f64");
    return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(Json const& value)
{
    return read_list<std::string>(value, read_string);
}

// The views and pointers refer into `object`, which must stay alive and unchanged while they are
// used. The sort is stable, so repeated names keep their written order. Anything but an object
// gives an empty list.
std::vector<std::pair<std::string_view, Json const*>> sorted_members(Json const& object)
{
    std::vector<std::pair<std::string_view, Json const*>> members;
    if (!object.is_object())
        return members;
    members.reserve(object.size());
    for (auto const& [name, member] : object.items())
        members.emplace_back(std::string_view(name), &member);
    // std::string_view compares as unsigned bytes.
    std::stable_sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return members;
}

// A variant is either a bare string, with a null member pointer, or an object whose single key
// names it. The pointer refers into `value`.
Result<EnumForm> enum_form(Json const& value)
{
    if (value.is_string())
        return EnumForm { value.get_ref<std::string const&>(), nullptr };
    if (value.is_object()) {
        if (value.size() != 1)
            return invalid_value(value, "map with a single key");
        auto const member = value.begin();
        return EnumForm { member.key(), &member.value() };
    }
    return invalid_type(value, "string or map");
}

// For a variant without data: both `"A"` and `{"A":null}` pass, and any other content is refused.
Result<void> check_unit(Json const* member_value)
{
    if (member_value && !member_value->is_null())
        return invalid_type(*member_value, "unit");
    return {};
}

// For an object, errors come in a fixed order: repeated known names, then bad values, then missing
// fields. Field readers run as the walk proceeds, so a failure can leave earlier fields already
// stored.
Result<void> read_record(Json const& value, std::string_view struct_name, std::span<FieldReader const> fields,
    RecordForms forms)
{
    if (value.is_object()) {
        // A known member given twice fails whatever its values; a document keeps both.
        std::vector<bool> seen(fields.size(), false);
        // Names not in the table match nothing and are ignored, even when repeated.
        for (auto const& [name, member] : value.get_ref<Json::object_t const&>()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != name)
                    continue;
                // `name` is the key of the second occurrence inside the tree, so the error points
                // there.
                if (seen[i])
                    return duplicate_field(name);
                seen[i] = true;
                break;
            }
        }
        // Values are read in byte order of their names, not as written: with both `b` and `a`
        // faulty, `a` is reported whichever comes first in the text.
        for (auto const& [name, member] : sorted_members(value)) {
            for (auto const& field : fields) {
                if (field.name != name)
                    continue;
                TRY(field.read(*member));
                break;
            }
        }
        // Reports the first absent required field in table order.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].required)
                return missing_field(fields[i].name, value);
        }
        return {};
    }
    if (value.is_array() && forms.array) {
        std::size_t const length = value.size();
        auto const too_short = [&] {
            return invalid_length(value, fmt::format("struct {} with {} element{}", struct_name, fields.size(),
                fields.size() == 1 ? "" : "s"));
        };
        // Under this form even optional fields must have an element.
        if (forms.short_array_refused && length < fields.size())
            return too_short();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= length) {
                // Past the end of the array, an optional field is skipped without calling its
                // reader.
                if (fields[i].required)
                    return too_short();
                continue;
            }
            TRY(fields[i].read(value[i]));
        }
        // Tested after the fields are read, so a bad element is reported before a surplus one.
        // With two fields and `[1,2,3]`, the trailing form points at element 2, the first extra.
        if (length > fields.size()) {
            if (forms.surplus_is_trailing)
                return trailing_characters(value[fields.size()]);
            return invalid_length(value, "fewer elements in array");
        }
        return {};
    }
    return invalid_type(value, fmt::format("struct {}", struct_name));
}

}
