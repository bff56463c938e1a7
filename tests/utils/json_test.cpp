/*
 * Turns JSON text into values or into errors with exact wording and position, and turns values
 * back into text. Plain parsing rejects a repeated name at once, whereas a parsed document keeps
 * repeats and remembers where each name and value ended. Typed readers then run over that document
 * and add those positions to their messages. Nesting depth and name comparisons are bounded, so
 * large or deep input cannot make parsing recurse or work without limit.
 */
#include "utils/json.hpp"
#include "utils/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvid {
namespace {

TEST(JsonParse, IsStrictAboutDuplicatesAndTrailingText)
{
    struct Case {
        std::string_view text;
        std::string_view error_prefix; // empty: parses
    };
    // A name may recur in separate objects, as in the array case, but not within one object at any
    // depth.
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
            // Accepted texts must come back byte for byte, which holds because they contain no
            // spaces and members keep their order.
            EXPECT_EQ(json::dump(parsed.value()), c.text);
        } else {
            ASSERT_TRUE(parsed.is_error()) << c.text;
            EXPECT_TRUE(parsed.error().message().starts_with(c.error_prefix)) << c.text << ": " << parsed.error().message();
        }
    }
}

TEST(JsonParse, AllowsOnlyTheFourWhiteSpaceCharactersAroundTheValue)
{
    using namespace std::string_literals;
    // The text is an owning string because some cases contain NUL characters: the "s" literals
    // keep the full length, where a plain literal would end at the first NUL.
    struct Case {
        std::string text;
        std::string error; // empty: parses
    };
    // Lines and columns count from 1, and the column starts over after a newline. In "{\"a\":\n
    // tru}" the second line has two spaces and "tru", so the brace that breaks the word is at
    // column 6. A repeated name is reported at its closing quote, and input that ends early at its
    // last character.
    Case const cases[] = {
        { " \t\r\n{\"a\" :\n [1 , 2]}\r\n", "" },
        { "{}\0"s, "trailing characters at line 1 column 3" },
        { "\"Feed\"\0\0"s, "trailing characters at line 1 column 7" },
        { "\xEF\xBB\xBF{}", "expected value at line 1 column 1" },
        { "\f{}", "expected value at line 1 column 1" },
        { "{}\v", "trailing characters at line 1 column 3" },
        { "{\"a\":1}\n x", "trailing characters at line 2 column 2" },
        { "{\"a\":\n  tru}", "expected ident at line 2 column 6" },
        { "[1,]", "trailing comma at line 1 column 4" },
        { "{\"a\" 1}", "expected `:` at line 1 column 6" },
        { "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
        { "[01]", "invalid number at line 1 column 3" },
        { "1e400", "number out of range at line 1 column 5" },
        { "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "\"\xC3\"", "invalid unicode code point at line 1 column 2" },
        { "\"\\q\"", "invalid escape at line 1 column 3" },
        { "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8" },
        { "[\"abc", "EOF while parsing a string at line 1 column 5" },
        { "{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3" },
    };
    for (auto const& c : cases) {
        auto const parsed = json::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
            continue;
        }
        ASSERT_TRUE(parsed.is_error()) << c.text;
        EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
    auto const escapes = json::parse(R"("\u00e4\ud83d\ude00\n\/")");
    ASSERT_TRUE(escapes.has_value());
    // The surrogate pair d83d, de00 joins into one character of four UTF-8 bytes; a lone half is
    // an error in the table above.
    EXPECT_EQ(escapes->get<std::string>(), "\xC3\xA4\xF0\x9F\x98\x80\n/");
    // Covers both ends of the integer range: 2^64 - 1 still fits unsigned and -2^63 fits signed,
    // while 2^64 fits neither and becomes a floating-point number instead of wrapping or failing.
    auto const numbers = json::parse("[0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,2.5e-3]");
    ASSERT_TRUE(numbers.has_value());
    EXPECT_TRUE((*numbers)[2].is_number_unsigned());
    EXPECT_EQ((*numbers)[2].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*numbers)[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE((*numbers)[4].is_number_float());
    EXPECT_DOUBLE_EQ((*numbers)[5].get<double>(), 0.0025);
}

// Copying and writing a value recurse per level: nesting beyond the limit never gets that far.
TEST(JsonParse, RefusesNestingBeyondTheLimit)
{
    auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    auto const deepest = nested(json::kMaxDepth, "[", "]");
    auto const accepted = json::parse(deepest);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    // The extra Json(...) makes a copy, so both copying and writing are exercised at the greatest
    // depth allowed.
    EXPECT_EQ(json::dump(Json(accepted.value())), deepest);

    struct Case {
        std::string text;
        std::string error;
    };
    // Parsing stops at the first opening beyond the limit, so depth 50000 gives the same message
    // as one level too many. With "[" that is the 129th byte. Each "{\"a\":" takes 5 bytes, so 128
    // levels fill 640 and the next brace is at column 641.
    Case const cases[] = {
        { nested(json::kMaxDepth + 1, "[", "]"), "recursion limit exceeded at line 1 column 129" },
        { nested(50000, "[", "]"), "recursion limit exceeded at line 1 column 129" },
        { nested(50000, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 641" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json::parse(c.text).error().message(), c.error) << c.text.substr(0, 20);
        // The document parser must keep the same limit and wording as the plain one.
        EXPECT_EQ(json::parse_document(c.text).error().message(), c.error) << c.text.substr(0, 20);
    }
}

// Building an object checks each name against the others: the work grows with the member count,
// not with its square.
TEST(JsonParse, MemberNamesAreCheckedInLinearWork)
{
    for (std::size_t const members : { 1000u, 20000u }) {
        // The closing brace is left off so that the same text can be finished twice, once as it is
        // and once with a repeated name.
        std::string text = "{";
        for (std::size_t i = 0; i < members; ++i)
            text += fmt::format("{}\"member{}\":{}", i == 0 ? "" : ",", i, i);
        json::ParseWork work;
        auto const parsed = json::parse(text + "}", work);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(parsed->size(), members);
        EXPECT_EQ(parsed->back().get<std::size_t>(), members - 1);
        // For 20000 members the bound is 400000 comparisons; comparing each pair would take
        // 199990000.
        EXPECT_LE(work.name_comparisons, 20 * members) << members;

        json::ParseWork repeated_work;
        // The repeat is of the first name and comes last, so it has to be found across the whole
        // object; the bound grows by just one member's share.
        auto const repeated = json::parse(text + ",\"member0\":0}", repeated_work);
        ASSERT_TRUE(repeated.is_error());
        EXPECT_TRUE(repeated.error().message().starts_with("duplicate field `member0`")) << repeated.error().message();
        EXPECT_LE(repeated_work.name_comparisons, 20 * members + 20) << members;
    }
}

TEST(JsonDocument, KeepsRepeatedNamesAndWhereEachValueEnded)
{
    auto const document = json::parse_document("{\"a\": [true, \"x\"],\n \"a\": null}");
    ASSERT_TRUE(document.has_value()) << document.error().message();
    auto const& root = document->root();
    // Viewing the object as its underlying container gives access by index, so both members named
    // "a" can be reached.
    auto const& members = static_cast<Json::object_t::Container const&>(root.get_ref<Json::object_t const&>());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(document->position_of(root), (json::Position { 2, 11 }));
    EXPECT_EQ(document->position_of(members[0].second), (json::Position { 1, 17 }));
    EXPECT_EQ(document->position_of(members[0].second[1]), (json::Position { 1, 16 }));
    EXPECT_EQ(document->position_of_name(members[1].first), (json::Position { 2, 4 }));
    EXPECT_EQ(document->position_of(members[1].second), (json::Position { 2, 10 }));
    // Equal to the first array element but not part of the document: positions belong to the
    // document's own values, not to equal content.
    Json const elsewhere = true;
    EXPECT_EQ(document->position_of(elsewhere), std::nullopt);
}

TEST(JsonDocument, ReadingErrorsSayWhereTheFaultIs)
{
    struct Point {
        std::int32_t x { 0 };
        std::int32_t y { 0 };
    };
    auto read_point = [](Json const& value) -> Result<Point> {
        Point point;
        json::FieldReader const fields[] = {
            { "x", json::into(point.x, json::read_i32) },
            { "y", json::into(point.y, json::read_i32), false },
        };
        TRY(json::read_record(value, "Point", fields, { true, false, true }));
        return point;
    };
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        { "{\"x\": \"1\"}", "invalid type: string \"1\", expected i32 at line 1 column 9" },
        { "{\"y\": 1,\n \"z\": 2\n}", "missing field `x` at line 3 column 1" },
        { "{\"x\": 1, \"q\": 0, \"q\": 0, \"x\": 2}", "duplicate field `x` at line 1 column 28" },
        { "[1, 2, 3]", "trailing characters at line 1 column 8" },
        { "[]", "invalid length 0, expected struct Point with 2 elements at line 1 column 2" },
        { "[4294967296]", "invalid value: integer `4294967296`, expected i32 at line 1 column 11" },
    };
    for (auto const& c : cases) {
        // This must succeed even for the repeated names, since it is the reader that judges them.
        auto const document = json::parse_document(c.text);
        ASSERT_TRUE(document.has_value()) << c.text;
        auto const read = json::read_document(*document, read_point);
        ASSERT_TRUE(read.is_error()) << c.text;
        EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
    // Outside a document being read, the texts carry no position.
    auto const plain = json::parse(R"({"x":"1"})");
    EXPECT_EQ(read_point(*plain).error().message(), "invalid type: string \"1\", expected i32");
}

TEST(JsonNumbers, FloatsUseTheirShortestText)
{
    Json value = { { "p", json::from_f32(0.1f) }, { "q", json::from_f32(-1.25e-7f) }, { "r", json::from_f32(3.0f) } };
    // Widening 0.1f to double directly would print 0.10000000149011612. The shortest text that
    // identifies the float is used instead, and a whole number keeps its ".0".
    EXPECT_EQ(json::dump(value), R"({"p":0.1,"q":-1.25e-07,"r":3.0})");
    EXPECT_EQ(static_cast<float>(json::parse("0.1").value().get<double>()), 0.1f);
    // JSON has no way to write NaN, so it becomes null.
    EXPECT_EQ(json::dump(Json(json::from_f32(std::numeric_limits<float>::quiet_NaN()))), "null");
}

TEST(JsonDescribe, NamesValuesAsReadingErrorsDo)
{
    struct Case {
        Json value;
        std::string_view expected;
    };
    // A fraction is kept even when it is zero, so 2.0 is not taken for an integer. Maps and
    // sequences are named without their contents, and quotes inside a string are escaped.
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
