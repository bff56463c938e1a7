/*
 * Pins down the bytes save_wav_file leaves on disk, how wav_sample turns a float into 16 bits, and
 * which errors a failed save returns. The byte check spells out its expected file as hex text, so
 * it does not lean on the reader. The overwrite test instead loads its result through
 * read_speech_wav.
 */
#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace korvid;
using namespace korvid::audio_toolkit::audio;

namespace {

[[maybe_unused]] std::string hex(std::string const& bytes)
{
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive, so each gives exactly two digits.
    for (unsigned char c : bytes)
        out += fmt::format("{:02X}", c);
    return out;
}

// Numbers stand low byte first: 803E0000 is 0x3E80, or 16000. The %s marks the RIFF size and is
// filled by a text replace in expected_header, not by a format call.
constexpr char kHeaderHex[] = "52494646" "%s" "57415645" "666D7420" "10000000" "0100" "0100" "803E0000" "007D0000"
                              "0200" "1000" "64617461";

// Both sizes come as eight hex digits in file order. 2A000000 is 42: 36 header bytes after the
// size field plus 6 for three samples.
std::string expected_header(std::string const& riff_size, std::string const& data_size)
{
    std::string header = kHeaderHex;
    header.replace(header.find("%s"), 2, riff_size);
    return header + data_size;
}

}

TEST(WavWriter, WritesTheExactBytes)
{
    korvid::testing::TempDir dir;
    auto const empty = dir / "empty.wav";
    ASSERT_TRUE(save_wav_file(empty, {}));
    EXPECT_EQ(hex(korvid::testing::read_file(empty)), expected_header("24000000", "00000000"));

    auto const three = dir / "three.wav";
    float const samples[] = { 0.5f, -1.0f, 2.0f };
    ASSERT_TRUE(save_wav_file(three, samples));
    // 0.5 scales to 16383.5 and is cut to 0x3FFF, -1.0 gives -32767 (0x8001), and 2.0 is held at
    // 0x7FFF.
    EXPECT_EQ(hex(korvid::testing::read_file(three)), expected_header("2A000000", "06000000") + "FF3F" "0180" "FF7F");
}

TEST(WavWriter, ConvertsEachSampleByTruncation)
{
    struct Case {
        float in;
        std::int16_t out;
    };
    float const inf = std::numeric_limits<float>::infinity();
    // The scale is 32767 on both sides, so -1.0 stops one short of the minimum and -32768 comes
    // from clamping. 3.0e-5 scales to about 0.98: rounding would give 1, truncation gives 0.
    Case const cases[] = { { 1.0f, 32767 }, { -1.0f, -32767 }, { 0.5f, 16383 }, { -0.5f, -16383 }, { 1.5f, 32767 },
        { -1.5f, -32768 }, { inf, 32767 }, { -inf, -32768 }, { std::nanf(""), 0 }, { 3.0e-5f, 0 }, { -3.0e-5f, 0 } };
    for (auto const& c : cases)
        EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
}

TEST(WavWriter, ReplacesAnExistingFileAndReadsBack)
{
    korvid::testing::TempDir dir;
    auto const path = dir / "korvid-1.wav";
    std::vector<float> long_recording(1000, 0.25f);
    ASSERT_TRUE(save_wav_file(path, long_recording));
    std::vector<float> const short_recording = { 0.5f, -1.5f, 0.0f };
    korvid::testing::LogCapture logs;
    ASSERT_TRUE(save_wav_file(path, short_recording));
    // 44 header bytes plus 3 × 2. The first file had 2044 bytes, so a leftover tail would show
    // here.
    EXPECT_EQ(korvid::testing::read_file(path).size(), 50u);
    EXPECT_TRUE(logs.contains_text(fmt::format("Saved WAV file: \"{}\"", path.string())));

    auto const back = read_speech_wav(path.string());
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back.value().size(), 3u);
    EXPECT_FLOAT_EQ(back.value()[0], 16383.0f / 32767.0f);
    EXPECT_FLOAT_EQ(back.value()[1], -32768.0f / 32767.0f);
    EXPECT_EQ(back.value()[2], 0.0f);
}

TEST(WavWriter, ReportsTheSystemErrorsAndNeverWrapsTheSizes)
{
    korvid::testing::TempDir dir;
    auto const missing = save_wav_file(dir / "no-such-folder" / "a.wav", std::vector<float>(4));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    // A full disk mid-way: the error comes back and the partial file stays.
    auto const full = save_wav_file("/dev/full", std::vector<float>(100000, 0.1f));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "No space left on device");

    // One sample more than the size fields hold is refused before a file is created; the span
    // is never read, so it need not point at real memory.
    auto const path = dir / "huge.wav";
    float const one = 0.0f;
    std::span<float const> const huge(&one, kMaxWavSamples + 1);
    auto const refused = save_wav_file(path, huge);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("does not fit a WAV file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}
