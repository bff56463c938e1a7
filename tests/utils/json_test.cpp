#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvid {
namespace {

TEST(JsonParse, IsStrictAboutDuplicatesAndTrailingText)
{
    struct Case {
        std::string_view text;
        std::string_view error_prefix; // empty: parses
    };
    Case const cases[] = {
        { R"({"a":1,"b":[1,2,{"c":null}]})", "" },
        { R"({"a":1,"a":2})", "duplicate field `a`" },
        { R"({"outer":{"x":1,"x":1}})", "duplicate field `x`" },
        { R"([{"a":1},{"a":2}])", "" },
        { R"({"a":1} x)", "trailing characters" },
        { R"({"a":)", "EOF while parsing" },
        { "", "EOF while parsing" },
    };
    for (auto const& c : cases) {
        auto const parsed = json::parse(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
            EXPECT_EQ(json::dump(parsed.value()), c.text);
        } else {
            ASSERT_TRUE(parsed.is_error()) << c.text;
            EXPECT_TRUE(parsed.error().message().starts_with(c.error_prefix)) << c.text << ": " << parsed.error().message();
        }
    }
}

TEST(JsonNumbers, FloatsUseTheirShortestText)
{
    Json value = { { "p", json::from_f32(0.1f) }, { "q", json::from_f32(-1.25e-7f) }, { "r", json::from_f32(3.0f) } };
    EXPECT_EQ(json::dump(value), R"({"p":0.1,"q":-1.25e-07,"r":3.0})");
    EXPECT_EQ(static_cast<float>(json::parse("0.1").value().get<double>()), 0.1f);
    EXPECT_EQ(json::dump(Json(json::from_f32(std::numeric_limits<float>::quiet_NaN()))), "null");
}

TEST(JsonDescribe, NamesValuesAsReadingErrorsDo)
{
    struct Case {
        Json value;
        std::string_view expected;
    };
    Case const cases[] = {
        { Json("x\"y"), R"(string "x\"y")" },
        { Json(5), "integer `5`" },
        { Json(-3), "integer `-3`" },
        { Json(1.5), "floating point `1.5`" },
        { Json(2.0), "floating point `2.0`" },
        { Json(true), "boolean `true`" },
        { Json(nullptr), "null" },
        { Json::object(), "map" },
        { Json::array(), "sequence" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::describe(c.value), c.expected) << c.value.dump();
}

}
}
