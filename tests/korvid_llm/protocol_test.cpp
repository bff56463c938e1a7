/*
 * Checks the text handling of korvid-llm without loading a model: request lines parsed into
 * fields, replies encoded as JSON, command-line options, decode failure texts and the clean-up of
 * raw bytes. The larger tests are tables whose rows run through one function, and the parsing ones
 * stream the input into their expectations so that a failure names its row. Messages are compared
 * as literal text, so a reworded message or a shifted column fails here. The tests share no state
 * and can run in any order.
 */
#include "bin/korvid-llm/command_line.hpp"
#include "bin/korvid-llm/protocol.hpp"
#include "bin/korvid-llm/text.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvid::llm;

// An object with its members in any order and an array read by position (id, system, user,
// max_tokens) must both give a full request. A missing max_tokens becomes DEFAULT_MAX_TOKENS,
// while an explicit 0 stays 0. Unknown object members are skipped, nested ones included.
TEST(RequestLine, ReadsObjectAndArrayForms)
{
    struct Case {
        std::string_view line;
        std::uint64_t id;
        std::string_view system;
        std::string_view user;
        std::uint64_t max_tokens;
    };
    // The id 18446744073709551615 is 2^64 - 1, the largest std::uint64_t, so reading it through a
    // double or a signed type would fail that row. The expected "a\0b" needs its explicit length
    // 3, because a view of the bare literal would end at the NUL and hold just "a".
    Case const cases[] = {
        { R"({"id":7,"system":"s","user":"u","max_tokens":9})", 7, "s", "u", 9 },
        { R"({"user":"u","max_tokens":0,"id":1,"system":"s"})", 1, "s", "u", 0 },
        { R"({"id":1,"system":"","user":""})", 1, "", "", DEFAULT_MAX_TOKENS },
        { R"({"id":18446744073709551615,"system":"s","user":"u","temperature":0.2,"x":{"a":[1,null]}})",
            18446744073709551615ull, "s", "u", DEFAULT_MAX_TOKENS },
        { R"(  [3,"s","u"]  )", 3, "s", "u", DEFAULT_MAX_TOKENS },
        { R"([3,"s","u",4])", 3, "s", "u", 4 },
        { R"({"id":2,"system":"a\u0000b","user":"\u00e4\n"})", 2, std::string_view("a\0b", 3), "\xC3\xA4\n", DEFAULT_MAX_TOKENS },
    };
    for (auto const& c : cases) {
        auto const request = read_request(c.line);
        // ASSERT leaves the test at the first refused line, so the accesses through -> below meet
        // a parsed request. The streamed error() is evaluated when the check fails, which is when
        // there is an error to read.
        ASSERT_TRUE(request.has_value()) << c.line << ": " << request.error().message();
        EXPECT_EQ(request->id, c.id) << c.line;
        EXPECT_EQ(request->system, c.system) << c.line;
        EXPECT_EQ(request->user, c.user) << c.line;
        EXPECT_EQ(request->max_tokens, c.max_tokens) << c.line;
    }
}

TEST(RequestLine, DescribesUnreadableLines)
{
    struct Case {
        std::string_view line;
        // Compared as a prefix, which leaves the position at the end of the message to the next
        // test. An empty prefix matches every message, so for the cut-off object the non-empty
        // check is the one that counts.
        std::string_view description_start;
    };
    Case const cases[] = {
        { R"({"id":1,"user":"u"})", "missing field `system`" },
        { R"({"id":1,"system":"s","user":"u","id":2})", "duplicate field `id`" },
        { R"({"id":1,"system":"s","user":"u"} {"id":2})", "trailing characters at line 1 column" },
        { R"({"id":"1","system":"s","user":"u"})", "invalid type: string \"1\", expected u64" },
        { R"({"id":-1,"system":"s","user":"u"})", "invalid value: integer `-1`, expected u64" },
        { R"({"id":1.0,"system":"s","user":"u"})", "invalid type: floating point `1.0`, expected u64" },
        { R"({"id":1,"system":"s","user":"u","max_tokens":null})", "invalid type: null, expected usize" },
        { R"({"id":null,"system":"s","user":"u"})", "invalid type: null, expected u64" },
        { R"({"id":1,"system":5,"user":"u"})", "invalid type: integer `5`, expected a string" },
        { R"([1,"s"])", "invalid length 2, expected struct Request with 4 elements" },
        { R"([1,"s","u",2,3])", "invalid length 5, expected struct Request with 4 elements" },
        { R"("hello")", "invalid type: string \"hello\", expected struct Request" },
        { R"({"id":1,)", "" },
    };
    for (auto const& c : cases) {
        auto const request = read_request(c.line);
        ASSERT_TRUE(request.is_error()) << c.line;
        EXPECT_TRUE(request.error().message().starts_with(c.description_start)) << c.line << " -> " << request.error().message();
        EXPECT_FALSE(request.error().message().empty()) << c.line;
    }
}

// The description of an unreadable line ends with where the reader found the fault.
TEST(RequestLine, DescriptionsCarryTheLineAndColumn)
{
    struct Case {
        std::string_view line;
        std::string_view description;
    };
    // Columns count bytes from 1 and name the last byte read when the fault was noticed. A missing
    // field shows at the closing brace (19 in the first row), a repeated one at the closing quote
    // of its second key (36). The first object of the third row ends at column 32 and a space
    // follows, so the trailing brace is column 34. The last row passes its length, 33, to keep the
    // NUL as a trailing character.
    Case const cases[] = {
        { R"({"id":1,"user":"u"})", "missing field `system` at line 1 column 19" },
        { R"({"id":1,"system":"s","user":"u","id":2})", "duplicate field `id` at line 1 column 36" },
        { R"({"id":1,"system":"s","user":"u"} {"id":2})", "trailing characters at line 1 column 34" },
        { R"([1,"s"])", "invalid length 2, expected struct Request with 4 elements at line 1 column 7" },
        { R"({"id":"1","system":"s","user":"u"})", "invalid type: string \"1\", expected u64 at line 1 column 9" },
        { R"({"id":1,"system":"s","user":"u","max_tokens":-1})", "invalid value: integer `-1`, expected usize at line 1 column 47" },
        { R"({"id":1,)", "EOF while parsing an object at line 1 column 8" },
        { std::string_view("{\"id\":1,\"system\":\"s\",\"user\":\"u\"}\0", 33), "trailing characters at line 1 column 33" },
    };
    for (auto const& c : cases) {
        auto const request = read_request(c.line);
        ASSERT_TRUE(request.is_error()) << c.line;
        EXPECT_EQ(request.error().message(), c.description) << c.line;
    }
    // Unknown members may repeat; only the request's own members may not.
    EXPECT_TRUE(read_request(R"({"id":1,"system":"s","user":"u","x":1,"x":2})").has_value());
}

// Members that were not set are left out instead of being written as null. The order is fixed by
// the encoder, which matters because the whole line is compared as text.
TEST(ReplyLine, WritesMembersInOrderAndLeavesAbsentOnesOut)
{
    LlmReply ready;
    ready.ms = 12;
    ready.ready = true;
    ready.gpu = false;
    LlmReply answer;
    answer.id = 3;
    answer.text = "a\"b\\c\nd\te/\x7F\x01\xC3\xA4";
    answer.ms = 5;
    answer.truncated = true;
    LlmReply failure;
    failure.id = 4;
    failure.error = "leere Eingabe";
    // A zero that was set is still written, as "ms":0; being set decides, not the value.
    failure.ms = 0;
    LlmReply fatal;
    fatal.fatal = "--model fehlt";
    LlmReply unreadable;
    unreadable.error = "Anfrage unlesbar: x";

    struct Case {
        LlmReply const& reply;
        std::string_view line;
    };
    Case const cases[] = {
        { ready, R"({"ms":12,"ready":true,"gpu":false})" },
        { answer, "{\"id\":3,\"text\":\"a\\\"b\\\\c\\nd\\te/\x7F\\u0001\xC3\xA4\",\"ms\":5,\"truncated\":true}" },
        { failure, R"({"id":4,"error":"leere Eingabe","ms":0})" },
        { fatal, R"({"fatal":"--model fehlt"})" },
        { unreadable, R"({"error":"Anfrage unlesbar: x"})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(encode_reply(c.reply), c.line);
}

// The number stays in the text even when the result has no name, as with -3.
TEST(DecodeFailure, NamesTheKnownResults)
{
    EXPECT_EQ(decode_failure_text(1), "Decode Error 1: NoKvCacheSlot");
    EXPECT_EQ(decode_failure_text(-1), "Decode Error -1: n_tokens == 0");
    EXPECT_EQ(decode_failure_text(-3), "Decode Error -3: unknown");
}

TEST(CommandLine, ReadsOptionsAndRefusesEverythingElse)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string_view error; // empty: accepted
        std::string_view model;
        std::uint32_t gpu_layers;
        std::uint32_t ctx;
    };
    // An option takes the next argument as its value even when that looks like an option, so in
    // "--model --ctx 512" the model is "--ctx" and 512 is left over as unknown. The last of two
    // equal options wins, and the first fault from the left is reported, before a missing --model
    // is. Numbers are 32-bit: 4294967295 fits, 4294967296 is too large. A leading plus is
    // accepted, but not a plus alone, a space or a minus.
    Case const cases[] = {
        { { "--model", "m.gguf" }, "", "m.gguf", DEFAULT_GPU_LAYERS, DEFAULT_CTX },
        { { "--ctx", "+2048", "--gpu-layers", "0", "--model", "m" }, "", "m", 0, 2048 },
        { { "--model", "a", "--model", "b" }, "", "b", DEFAULT_GPU_LAYERS, DEFAULT_CTX },
        { { "--model", "--ctx" }, "", "--ctx", DEFAULT_GPU_LAYERS, DEFAULT_CTX },
        { { "--model", "m", "--ctx", "4294967295" }, "", "m", DEFAULT_GPU_LAYERS, 4294967295u },
        { {}, "--model fehlt", "", 0, 0 },
        { { "--ctx", "512" }, "--model fehlt", "", 0, 0 },
        { { "--model", "m", "--ctx" }, "--ctx ohne Wert", "", 0, 0 },
        { { "--model", "m", "--ctx", "4k" }, "invalid digit found in string", "", 0, 0 },
        { { "--model", "m", "--gpu-layers", "-1" }, "invalid digit found in string", "", 0, 0 },
        { { "--model", "m", "--gpu-layers", "+" }, "invalid digit found in string", "", 0, 0 },
        { { "--model", "m", "--gpu-layers", " 1" }, "invalid digit found in string", "", 0, 0 },
        { { "--model", "m", "--gpu-layers", "4294967296" }, "number too large to fit in target type", "", 0, 0 },
        { { "--model", "m", "--ctx", "" }, "cannot parse integer from empty string", "", 0, 0 },
        { { "--model=m" }, "unbekanntes Argument --model=m", "", 0, 0 },
        { { "--model", "--ctx", "512" }, "unbekanntes Argument 512", "", 0, 0 },
        { { "-m", "x", "--ctx", "oops" }, "unbekanntes Argument -m", "", 0, 0 },
    };
    for (auto const& c : cases) {
        auto const options = parse_command_line(c.arguments);
        auto const shown = ::testing::PrintToString(c.arguments);
        // Refused rows stop after the message, so the model, gpu_layers and ctx they list are
        // fillers.
        if (!c.error.empty()) {
            ASSERT_TRUE(options.is_error()) << shown;
            EXPECT_EQ(options.error().message(), c.error) << shown;
            continue;
        }
        ASSERT_TRUE(options.has_value()) << shown << ": " << options.error().message();
        EXPECT_EQ(options->model_path, c.model) << shown;
        EXPECT_EQ(options->gpu_layers, c.gpu_layers) << shown;
        EXPECT_EQ(options->ctx, c.ctx) << shown;
    }
}

TEST(LineText, TrimsUnicodeWhiteSpaceAndReadsBrokenUtf8Lossily)
{
    // U+00A0, U+3000 and U+202F count as white space at both ends, while the space between a and b
    // stays. The literal is split before "a b" because a is a hex digit and would extend the
    // escape \x80.
    EXPECT_EQ(trim_white_space(" \t\n\xC2\xA0\xE3\x80\x80" "a b\xE2\x80\xAF\r\n"), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a"); // U+200B is not White_Space
    // Repeated marks at the start all go; the one after the braces is content and stays.
    EXPECT_EQ(strip_leading_byte_order_marks("\xEF\xBB\xBF\xEF\xBB\xBF{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");

    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x"); // a cut-off sequence is one replacement
    // After 0xED a valid second byte ends at 0x9F, so 0xA0 does not continue the sequence and each
    // of the three bytes is replaced by itself.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // no surrogates
    EXPECT_EQ(utf8_lossy("\xC3\xA4"), "\xC3\xA4");
    // "Incomplete" means that the text ends inside a sequence which more bytes could finish;
    // "invalid" means that a wrong byte follows. Here a and b are indexes 0 and 1, so the lone
    // lead byte is at 2.
    EXPECT_EQ(utf8_fault("ab\xC3"), "incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(utf8_fault("a\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80")); // overlong
}
