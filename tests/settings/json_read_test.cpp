/*
 * Pins the values and the exact error texts of the JSON readers: integers by width, unknown
 * variants, duplicate fields, and records described by a list of fields. Table cases go from JSON
 * text through a reader into a single string, so successes and failures can stand in the same
 * table.
 */
#include "utils/json_read.hpp"

#include <gtest/gtest.h>

using namespace korvid;

namespace {

// Needs well-formed text, since the parse result is unwrapped without looking at its error.
Json parse(std::string_view text) { return json::parse(text).value(); }

// The "ok " prefix keeps a value apart from an error message. T must be a type that fmt can
// format.
template<typename T>
std::string outcome(Result<T> const& result)
{
    if (result.is_error())
        return result.error().message();
    return fmt::format("ok {}", result.value());
}

}

TEST(JsonRead, IntegerWidthsAndKinds)
{
    // Limits are tested from both sides, such as 255 and 256 for u8. An integer out of range is an
    // invalid value, while another kind of JSON value is an invalid type, and that includes 2.0
    // although it is whole. 9223372036854775808 fits u64 but not i64, and the message must show it
    // unwrapped, not as a negative number.
    struct Case { char const* value; std::function<std::string(Json const&)> read; char const* expected; };
    auto u8 = [](Json const& v) { return outcome(json::read_u8(v)); };
    auto u16 = [](Json const& v) { return outcome(json::read_u16(v)); };
    auto i32 = [](Json const& v) { return outcome(json::read_i32(v)); };
    auto i64 = [](Json const& v) { return outcome(json::read_i64(v)); };
    auto u64 = [](Json const& v) { return outcome(json::read_u64(v)); };
    Case const cases[] = {
        { "255", u8, "ok 255" },
        { "256", u8, "invalid value: integer `256`, expected u8" },
        { "-1", u8, "invalid value: integer `-1`, expected u8" },
        { "65535", u16, "ok 65535" },
        { "2.0", u16, "invalid type: floating point `2.0`, expected u16" },
        { "-2147483648", i32, "ok -2147483648" },
        { "2147483648", i32, "invalid value: integer `2147483648`, expected i32" },
        { "-2147483649", i32, "invalid value: integer `-2147483649`, expected i32" },
        { "9223372036854775807", i64, "ok 9223372036854775807" },
        { "9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64" },
        { "\"5\"", i64, "invalid type: string \"5\", expected i64" },
        { "18446744073709551615", u64, "ok 18446744073709551615" },
        { "true", u64, "invalid type: boolean `true`, expected u64" },
        { "[]", u64, "invalid type: sequence, expected u64" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.read(parse(c.value)), c.expected) << c.value;
}

TEST(JsonRead, NamesInTheUnknownVariantText)
{
    // The wording depends on the number of names: none, one, two joined by "or", and a list after
    // "one of" for three.
    std::string_view const one[] = { "a" };
    std::string_view const two[] = { "a", "b" };
    std::string_view const three[] = { "a", "b", "c" };
    EXPECT_EQ(json::unknown_variant("x", {}).message(), "unknown variant `x`, expected there are no variants");
    EXPECT_EQ(json::unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", two).message(), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_variant("x", three).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(json::duplicate_field("id").message(), "duplicate field `id`");
}

TEST(JsonRead, RecordWithOptionalTrailingFields)
{
    struct Point { std::int32_t x { 0 }; std::int32_t y { 0 }; bool flag { true }; };
    auto read_point = [](Json const& value) -> Result<Point> {
        Point point;
        // Each entry binds a name to a member of point, which therefore has to be declared first.
        // The order of entries gives the positions in the array form. The last entry's false makes
        // flag optional, so it keeps its initial true when absent.
        json::FieldReader const fields[] = {
            { "x", json::into(point.x, json::read_i32) },
            { "y", json::into(point.y, json::read_i32) },
            { "flag", json::into(point.flag, json::read_bool), false },
        };
        TRY(json::read_record(value, "Point", fields));
        return point;
    };
    // Objects are matched by name, in free order and ignoring unknown members; arrays by position.
    // So [1,2] may leave out the optional flag, while [1] is too short and four elements are too
    // many. With two bad members the error is about x, first in the field list though second in
    // the text.
    struct Case { char const* value; char const* expected; };
    Case const cases[] = {
        { R"({"y":2,"x":1,"other":{"deep":[1]}})", "1 2 true" },
        { R"([1,2,false])", "1 2 false" },
        { R"([1,2])", "1 2 true" },
        { R"([1])", "invalid length 1, expected struct Point with 3 elements" },
        { R"([1,2,true,4])", "invalid length 4, expected fewer elements in array" },
        { R"({"x":1})", "missing field `y`" },
        { R"({"y":"b","x":"a"})", "invalid type: string \"a\", expected i32" },
        { "7", "invalid type: integer `7`, expected struct Point" },
    };
    for (auto const& c : cases) {
        auto const point = read_point(parse(c.value));
        auto const text = point ? fmt::format("{} {} {}", point->x, point->y, point->flag) : point.error().message();
        EXPECT_EQ(text, c.expected) << c.value;
    }
}
