#include "audio_toolkit/audio/wav_reader.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <algorithm>
#include <fstream>

using namespace korvid::audio_toolkit::audio;

namespace {

void put_le(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// A 16 kHz mono 16-bit PCM WAV holding the given integers.
std::string wav_bytes(std::vector<std::int16_t> const& samples)
{
    auto const data = std::uint32_t(samples.size() * 2);
    std::string out = "RIFF";
    put_le(out, 36 + data, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, 16000, 4);
    put_le(out, 32000, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data, 4);
    for (auto s : samples)
        put_le(out, std::uint16_t(s), 2);
    return out;
}

}

// Every 16-bit value, twice over and across several read blocks, comes back bit for bit as the
// integer divided by 32767 in double precision and rounded to float.
TEST(WavReader, EverySampleValueMatchesTheDoublePrecisionQuotient)
{
    std::vector<std::int16_t> values;
    for (int round = 0; round < 2; ++round)
        for (int v = -32768; v <= 32767; ++v)
            values.push_back(std::int16_t(v));
    values.push_back(123); // a partial last block

    korvid::testing::TempDir dir;
    auto const path = dir / "all.wav";
    std::ofstream(path, std::ios::binary) << wav_bytes(values);

    auto const read = read_speech_wav(path.string());
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read.value().size(), values.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        float const expected = float(values[i] / 32767.0);
        if (std::bit_cast<std::uint32_t>(read.value()[i]) != std::bit_cast<std::uint32_t>(expected))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(read.value().front(), -32768.0f / 32767.0f);
    EXPECT_EQ(read.value()[65535], 1.0f);
}

TEST(WavReader, AnEmptyRecordingReadsAsNoSamples)
{
    korvid::testing::TempDir dir;
    auto const path = dir / "empty.wav";
    std::ofstream(path, std::ios::binary) << wav_bytes({});
    auto const read = read_speech_wav(path.string());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read.value().empty());
}

// Reading a window at a time gives the samples of the whole read, in any window size, also across
// the reader's own blocks; a seek goes back to any sample, and the end of the file ends a window.
TEST(WavReader, WindowsAndSeeksGiveTheSamplesOfTheWholeRead)
{
    std::vector<std::int16_t> values(40000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int16_t(int(i * 7919 % 65536) - 32768);
    korvid::testing::TempDir dir;
    auto const path = dir / "long.wav";
    std::ofstream(path, std::ios::binary) << wav_bytes(values);
    auto const whole = read_speech_wav(path.string()).value();

    for (std::size_t window : { std::size_t(1), std::size_t(999), std::size_t(16384), std::size_t(16385), values.size(),
             values.size() + 1 }) {
        auto reader = SpeechWavReader::open(path.string());
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_EQ(reader.value().size(), values.size());
        std::vector<float> joined, slice;
        while (reader.value().position() < reader.value().size()) {
            ASSERT_TRUE(reader.value().read_into(window, slice));
            ASSERT_EQ(slice.size(), std::min(window, values.size() - (joined.size())));
            joined.insert(joined.end(), slice.begin(), slice.end());
        }
        EXPECT_EQ(joined, whole) << window;
        EXPECT_TRUE(reader.value().read(window).value().empty()) << window;
    }

    auto reader = SpeechWavReader::open(path.string()).value();
    ASSERT_TRUE(reader.read(30000));
    ASSERT_TRUE(reader.seek(12345));
    auto const again = reader.read(20000).value();
    EXPECT_EQ(again, std::vector<float>(whole.begin() + 12345, whole.begin() + 32345));
    EXPECT_FALSE(reader.seek(values.size() + 1));
}
