/*
 * Checks the GGUF reader against small files built in memory: valid ones, cut ones and ones whose
 * lengths or types lie. `GgufWriter` builds the files, and `put`, `type_tag` and `array_head`
 * encode values by hand where a test needs a malformed one. The fixture writes the bytes to a
 * temporary directory and the path goes to `read_gguf_metadata` or `gguf::read_key_values`. Two
 * outcomes are kept apart: a damaged file gives no result at all, while a sound value of the wrong
 * type leaves only its own field empty.
 */
#include "managers/model/gguf.hpp"

#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace korvid::managers::model {
namespace {

using testing::GgufType;
using testing::GgufWriter;

// Copies the value in the machine's byte order, which matches GGUF's on little-endian hosts.
// Callers spell out `T` because it sets the width: `put<std::uint64_t>(out, 7)` adds eight bytes,
// where a deduced `int` would usually add four.
template<typename T>
void put(std::string& out, T value)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

std::string type_tag(GgufType type)
{
    std::string out;
    put<std::uint32_t>(out, static_cast<std::uint32_t>(type));
    return out;
}

// An array header as stored: element type and count, without the elements.
std::string array_head(std::uint32_t element_type, std::uint64_t count)
{
    auto out = type_tag(GgufType::Array);
    // Taken as a plain number so that tests can pass element types that do not exist, such as 13
    // or 77.
    put<std::uint32_t>(out, element_type);
    put<std::uint64_t>(out, count);
    return out;
}

// GoogleTest builds a new fixture object for each test, so no directory is shared between tests.
// The leading `::` is needed because plain `testing` finds the project's own namespace here.
class GgufReader : public ::testing::Test {
protected:
    std::filesystem::path write(std::string const& bytes, std::string const& name = "model.gguf")
    {
        auto const path = m_dir / name;
        testing::write_file(path, bytes);
        return path;
    }
    std::optional<GgufMetadata> read(GgufWriter const& writer) { return read_gguf_metadata(write(writer.bytes())); }

    testing::TempDir m_dir;
};

TEST_F(GgufReader, RejectsFilesThatAreNotGgufOfVersionTwoOrThree)
{
    auto const valid = GgufWriter().add_string("general.architecture", "whisper").bytes();
    auto with_version = [&](std::uint32_t version) {
        auto bytes = valid;
        // The version is the 32-bit number right after the four-byte magic. Only a copy is changed
        // and the rest stays valid, so the version alone decides the outcome.
        std::memcpy(bytes.data() + 4, &version, 4);
        return bytes;
    };
    struct Case {
        char const* label;
        std::string bytes;
        bool readable;
    };
    Case const cases[] = {
        { "empty", "", false },
        { "three bytes", "GGU", false },
        { "other magic", "GGML" + valid.substr(4), false },
        { "version 1", with_version(1), false },
        { "version 4", with_version(4), false },
        { "version 2", with_version(2), true },
        { "version 3", with_version(3), true },
    };
    for (auto const& c : cases) {
        auto const metadata = read_gguf_metadata(write(c.bytes));
        EXPECT_EQ(metadata.has_value(), c.readable) << c.label;
        if (metadata) {
            EXPECT_EQ(metadata->architecture, "whisper") << c.label;
        }
    }
}

TEST_F(GgufReader, EveryTruncationOfAValidFileGivesNoMetadata)
{
    // Mixes kept fields with a skipped one, so the cuts fall in both kinds of value as well as in
    // keys and lengths. Nothing may follow the last pair, or the longest cuts could leave every
    // pair whole and still be readable.
    auto const bytes = GgufWriter()
                           .add_string("general.name", "Tiny")
                           .add_string_array("general.languages", { "en", "de" })
                           .add_u8("stt.capability.streaming", 1)
                           .add_f32_array("other.weights", { 1.0f, 2.0f })
                           .bytes();
    ASSERT_TRUE(read_gguf_metadata(write(bytes)).has_value());
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(read_gguf_metadata(write(bytes.substr(0, length))).has_value()) << "cut at " << length;
}

TEST_F(GgufReader, AcceptsAMillionPairsButNotOneMore)
{
    // Each pair: empty key, type u8, one byte. 13 bytes, so a million fit in the largest window.
    auto header = [](std::uint64_t pairs) {
        // The header takes 24 bytes: magic 4, version 4, tensor count 8 and pair count 8.
        std::string out = "GGUF";
        put<std::uint32_t>(out, 3);
        put<std::uint64_t>(out, 0);
        put<std::uint64_t>(out, pairs);
        return out;
    };
    std::string pair;
    put<std::uint64_t>(pair, 0);
    put<std::uint32_t>(pair, 0);
    pair.push_back('\x01');

    std::string million = header(1000000);
    million.reserve(million.size() + 1000000 * pair.size() + 64);
    // One pair fewer than the header says; the architecture pair after the loop is the millionth.
    // Being last, it is found only if all the others were stepped over.
    for (int i = 0; i < 999999; ++i)
        million += pair;
    put<std::uint64_t>(million, 20);
    million += "general.architecture";
    million += type_tag(GgufType::String);
    put<std::uint64_t>(million, 7);
    million += "whisper";

    gguf::ReadReport report;
    auto const values = gguf::read_key_values(write(million), [](std::string_view key) { return !key.empty(); }, &report);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->string("general.architecture"), "whisper");
    // The file has 24 + 999,999 * 13 + 47 = 13,000,058 bytes, the 47 being the architecture pair.
    // That is more than 8 MiB, so a window half the largest size could not hold it.
    EXPECT_EQ(report.last_window, gguf::kMaxWindowBytes);

    EXPECT_FALSE(read_gguf_metadata(write(header(1000001) + pair)).has_value());
}

TEST_F(GgufReader, GrowsItsWindowOnlyAsFarAsTheSectionNeeds)
{
    // The two pairs end near byte 70,100, past 64 KiB but well within 128 KiB.
    auto const bytes = GgufWriter()
                           .add_string("other.blob", std::string(70000, 'x'))
                           .add_string("general.architecture", "parakeet")
                           .bytes();
    gguf::ReadReport report;
    // The zeros bring the file to about 170,100 bytes. A last window of 131072 therefore shows
    // that the reader stopped at what the section needs and not at the end of the file.
    auto const values = gguf::read_key_values(write(bytes + std::string(100000, '\0')),
        [](std::string_view key) { return key == "general.architecture"; }, &report);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->string("general.architecture"), "parakeet");
    EXPECT_EQ(report.passes, 2);
    EXPECT_EQ(report.last_window, 131072u);
}

TEST_F(GgufReader, GivesUpOnASectionBeyondSixteenMebibytes)
{
    // A sparse file longer than the largest window, whose first value alone is 17 MiB long.
    std::string head = GgufWriter().add_raw("other.blob", [] {
        auto out = type_tag(GgufType::String);
        put<std::uint64_t>(out, 17 * 1024 * 1024);
        return out;
    }()).bytes();
    auto const path = write(head);
    // 18 MiB leaves room for the whole string, so the result comes from the window limit and not
    // from a short file.
    std::filesystem::resize_file(path, 18 * 1024 * 1024);
    gguf::ReadReport report;
    EXPECT_FALSE(gguf::read_key_values(path, {}, &report).has_value());
    EXPECT_EQ(report.last_window, gguf::kMaxWindowBytes);
}

TEST_F(GgufReader, HostileLengthsAndTypesGiveNoMetadata)
{
    auto string_of_length = [](std::uint64_t length) {
        auto out = type_tag(GgufType::String);
        put<std::uint64_t>(out, length);
        return out;
    };
    auto padding = std::string(64, '\0');
    struct Case {
        char const* label;
        std::string key;
        std::string encoded;
    };
    // The metadata has no use for `other.x`, so that value is only stepped over, while the
    // `general.` values are decoded; both routes must reject bad input. Some numbers sit just past
    // a round limit: 16777217 is 2^24 + 1, 67108865 is 64 MiB + 1, and 4097 is one more than the
    // 4096 languages that `LanguagesMustBeAnArrayOfStrings` accepts.
    Case const cases[] = {
        { "skipped nested array", "other.x", array_head(9, 1) + array_head(0, 0) },
        { "skipped array of 16777217", "other.x", array_head(0, 16777217) + padding },
        { "skipped array of unknown element type", "other.x", array_head(13, 0) },
        { "skipped string over 64 MiB", "other.x", string_of_length(67108865) + padding },
        { "skipped value of unknown type", "other.x", type_tag(static_cast<GgufType>(13)) + padding },
        { "kept array of 4097 strings", "general.languages", array_head(8, 4097) + padding },
        { "kept nested array", "general.languages", array_head(9, 0) },
        { "kept string claiming 60 MiB", "general.name", string_of_length(60 * 1024 * 1024) + padding },
        { "kept value of unknown type", "general.name", type_tag(static_cast<GgufType>(200)) + padding },
        { "kept array with unknown element type", "general.languages", array_head(77, 1) + padding },
    };
    for (auto const& c : cases) {
        // A good architecture comes first, so a reader that kept partial results would return it;
        // the file must be rejected as a whole.
        auto const bytes = GgufWriter().add_string("general.architecture", "whisper").add_raw(c.key, c.encoded).bytes();
        EXPECT_FALSE(read_gguf_metadata(write(bytes)).has_value()) << c.label;
    }

    // An empty kept array of an unknown element type has no element to fail on.
    auto const empty = GgufWriter().add_raw("general.languages", array_head(77, 0)).bytes();
    auto const metadata = read_gguf_metadata(write(empty));
    ASSERT_TRUE(metadata.has_value());
    // An empty list, which differs from no value: the key was there.
    EXPECT_EQ(metadata->languages, std::vector<std::string>());
}

TEST_F(GgufReader, ArchitectureIsKnownOnlyByExactName)
{
    struct Case {
        char const* label;
        GgufWriter writer;
        std::optional<std::string> architecture;
        bool known;
    };
    // A string is reported as it stands, and only an exact, case-sensitive match sets the flag. An
    // integer or a missing key gives no architecture, yet the metadata is still readable.
    Case const cases[] = {
        { "whisper", GgufWriter().add_string("general.architecture", "whisper"), "whisper", true },
        { "moonshine_streaming", GgufWriter().add_string("general.architecture", "moonshine_streaming"),
            "moonshine_streaming", true },
        { "capitalised", GgufWriter().add_string("general.architecture", "Whisper"), "Whisper", false },
        { "extra character", GgufWriter().add_string("general.architecture", "whisperx"), "whisperx", false },
        { "vad family", GgufWriter().add_string("general.architecture", "silero_vad"), "silero_vad", false },
        { "integer", GgufWriter().add_u32("general.architecture", 7), std::nullopt, false },
        { "missing", GgufWriter().add_string("general.name", "x"), std::nullopt, false },
    };
    for (auto const& c : cases) {
        auto const metadata = read(c.writer);
        ASSERT_TRUE(metadata.has_value()) << c.label;
        EXPECT_EQ(metadata->architecture, c.architecture) << c.label;
        EXPECT_EQ(metadata->known_architecture, c.known) << c.label;
    }
}

TEST_F(GgufReader, LanguagesMustBeAnArrayOfStrings)
{
    std::vector<std::string> many(4096, "en");
    struct Case {
        char const* label;
        GgufWriter writer;
        std::optional<std::vector<std::string>> languages;
    };
    // A wrong type drops only this field, unlike an array that is too long, which loses the whole
    // file.
    Case const cases[] = {
        { "two", GgufWriter().add_string_array("general.languages", { "en", "de" }),
            std::vector<std::string> { "en", "de" } },
        { "4096", GgufWriter().add_string_array("general.languages", many), many },
        { "empty", GgufWriter().add_string_array("general.languages", {}), std::vector<std::string>() },
        { "integers", GgufWriter().add_i32_array("general.languages", { 1, 2 }), std::nullopt },
        { "a string", GgufWriter().add_string("general.languages", "en"), std::nullopt },
    };
    for (auto const& c : cases) {
        auto const metadata = read(c.writer);
        ASSERT_TRUE(metadata.has_value()) << c.label;
        EXPECT_EQ(metadata->languages, c.languages) << c.label;
    }
}

TEST_F(GgufReader, CapabilitiesFollowTheBooleanRule)
{
    auto const key = "stt.capability.streaming";
    struct Case {
        char const* label;
        GgufWriter writer;
        std::optional<bool> streaming;
    };
    // The type decides before the value does. For bool, u8, i8, u32 and i32, nonzero means true,
    // so 2 and -1 both count. The types u16, u64, f32 and string give no value, even when they
    // hold 1 or "true".
    Case const cases[] = {
        { "bool true", GgufWriter().add_bool(key, true), true },
        { "bool false", GgufWriter().add_bool(key, false), false },
        { "u8 2", GgufWriter().add_u8(key, 2), true },
        { "i8 -1", GgufWriter().add_i8(key, -1), true },
        { "u32 0", GgufWriter().add_u32(key, 0), false },
        { "i32 5", GgufWriter().add_i32(key, 5), true },
        { "u16 1", GgufWriter().add_u16(key, 1), std::nullopt },
        { "u64 1", GgufWriter().add_u64(key, 1), std::nullopt },
        { "f32 1", GgufWriter().add_f32(key, 1.0f), std::nullopt },
        { "string", GgufWriter().add_string(key, "true"), std::nullopt },
        { "missing", GgufWriter().add_bool("stt.capability.translate", true), std::nullopt },
    };
    for (auto const& c : cases) {
        auto const metadata = read(c.writer);
        ASSERT_TRUE(metadata.has_value()) << c.label;
        EXPECT_EQ(metadata->streaming, c.streaming) << c.label;
    }
}

TEST_F(GgufReader, ReadsEveryKeptFieldAndTheLaterOfTwoValues)
{
    auto const metadata = read(GgufWriter()
                                   .add_string("general.name", "First")
                                   .add_string("stt.variant", "ctc")
                                   .add_bool("stt.capability.translate", true)
                                   .add_u8("stt.capability.lang_detect", 0)
                                   .add_string("general.name", "Second"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->name, "Second");
    EXPECT_EQ(metadata->variant, "ctc");
    // An empty optional equals no plain value, so these checks also require the fields to be
    // present; `lang_detect` must be false, not unset.
    EXPECT_EQ(metadata->translate, true);
    EXPECT_EQ(metadata->lang_detect, false);
}

TEST_F(GgufReader, InvalidUtf8IsReplacedAndMatchesNoKey)
{
    // The byte FF never occurs in UTF-8, and E2 82 begins a three-byte character whose last byte
    // is missing. In the source, the escape for FF ends before `m` because that is not a hex
    // digit.
    auto const path = write(GgufWriter()
                                .add_string("general.na\xFFme", "hidden")
                                .add_string("general.name", "caf\xC3\xA9 \xE2\x82")
                                .bytes());
    auto const metadata = read_gguf_metadata(path);
    ASSERT_TRUE(metadata.has_value());
    // The cut character becomes one U+FFFD (EF BF BD), not one for each byte, and the valid C3 A9
    // stays. The damaged key did not overwrite this name.
    EXPECT_EQ(metadata->name, "caf\xC3\xA9 \xEF\xBF\xBD");

    auto const all = gguf::read_key_values(path, [](std::string_view) { return true; });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->string("general.na\xEF\xBF\xBDme"), "hidden");
}

TEST_F(GgufReader, GeneralKeyAccessReadsAnyKey)
{
    auto const path = write(GgufWriter()
                                .add_u32("whisper.encoder.layer_count", 4)
                                .add_u64("huge", ~std::uint64_t(0))
                                .add_string("tokenizer.model", "bpe")
                                .add_string_array("tokenizer.tokens", { "a", "b" })
                                .add_f32_tensor("t", { 2 }, { 1.0f, 2.0f })
                                .bytes());
    auto const values = gguf::read_key_values(path, [](std::string_view) { return true; });
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->integer("whisper.encoder.layer_count"), 4);
    // 2^64 - 1 does not fit a signed 64-bit integer, so no value is given rather than a wrapped
    // -1.
    EXPECT_EQ(values->integer("huge"), std::nullopt);
    EXPECT_EQ(values->integer("tokenizer.model"), std::nullopt);
    EXPECT_EQ(values->string("tokenizer.model"), "bpe");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(values->string_array("tokenizer.tokens"), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(values->find("missing"), nullptr);

    EXPECT_FALSE(gguf::read_key_values(m_dir / "absent.gguf", {}).has_value());
}

}
}
