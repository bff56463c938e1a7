/*
 * Makes audio files at run time with ffmpeg, sox or a plain WAV writer, decodes them, and checks
 * the resulting 16 kHz mono floats or the exact error. The expected samples come by a second
 * route: an integer pattern divided by 32768, ffmpeg's own float conversion, or a computed sine.
 * Most tests use the one-call decode_audio_file; the piecewise AudioFileDecoder is held against it
 * at the end. Each test works in its own temporary folder, so they can run in any order, but
 * ffmpeg and sox must be on PATH.
 */
#include "audio_toolkit/audio/decode.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "support/log_capture.hpp"
#include "support/pcm_wav.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>
#include <filesystem>
#include <string>

using namespace korvid;
using namespace korvid::audio_toolkit::audio;

namespace {

// Looks the program up in PATH by hand, then runs it and expects exit code 0. The ASSERT macros
// need a void function and leave only this one: after a failure here the calling test still runs
// on to its own assertions.
void make_with(std::string const& program, std::vector<std::string> arguments)
{
    char const* path = std::getenv("PATH");
    std::string const search = path ? path : "/usr/bin:/bin";
    std::string found;
    // The <= lets an empty last entry count. With "/a:/b" the entries start at 0 and 3 and the
    // loop ends at 6; with "/a:" the second entry starts at 3, the size of the string, where
    // substr still gives an empty string.
    for (std::size_t at = 0; at <= search.size();) {
        // The last entry has no colon after it, so find gives npos and min brings that back to the
        // end of the string.
        auto const end = std::min(search.find(':', at), search.size());
        auto const candidate = std::filesystem::path(search.substr(at, end - at)) / program;
        // The first match wins, as in a shell; later folders are walked but not taken.
        if (found.empty() && std::filesystem::exists(candidate))
            found = candidate.string();
        at = end + 1;
    }
    ASSERT_FALSE(found.empty()) << program << " is not on PATH";
    auto const outcome = korvid::testing::run_program(found, arguments, { { "PATH", search } });
    ASSERT_EQ(outcome.exit_code, 0) << program << ": " << outcome.err;
}

// ffmpeg -f lavfi sources, so every fixture is made here and nothing is checked in.
void ffmpeg(std::vector<std::string> arguments)
{
    // These go in front because they are global options. With -y ffmpeg overwrites instead of
    // asking, and with only errors logged, the text shown by a failed assertion is the cause
    // itself.
    arguments.insert(arguments.begin(), { "-hide_banner", "-loglevel", "error", "-y" });
    make_with("ffmpeg", std::move(arguments));
}

using korvid::testing::write_pcm_wav;

// A sawtooth in steps of 37 from -10000 up to at most 9999: sample 0 is -10000, sample 1 is -9963,
// and sample 541 wraps round to -9983 (20017 % 20000 = 17). Neighbours always differ, so a
// dropped, doubled or swapped sample shows up in a comparison.
std::vector<std::int16_t> ramp(std::size_t count)
{
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = std::int16_t(int(i * 37 % 20000) - 10000);
    return out;
}

// The level of a signal, summed in double so that long inputs lose little to rounding. It tells a
// real tone from silence or a wrong gain where exact samples can't be compared.
double rms(std::vector<float> const& s)
{
    double sum = 0;
    for (float x : s)
        sum += double(x) * x;
    // No samples count as silence; the division would otherwise be 0/0.
    return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

}

// Exact comparison works here because dividing a 16-bit integer by 32768 only moves the float's
// exponent. The stereo sum and its halving are exact too: frame 0 holds -10000 and -9963, and its
// mean needs far fewer than a float's 24 bits.
TEST(Decode, PcmAt16kHzIsTakenAsIsAndStereoIsAveraged)
{
    korvid::testing::TempDir dir;
    auto const data = ramp(4000);
    write_pcm_wav(dir / "mono.wav", 16000, 1, data);
    auto const mono = decode_audio_file(dir / "mono.wav");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result. The other assertions in these tests rely on the same rule.
    ASSERT_TRUE(mono) << mono.error().message();
    // Must be an ASSERT: the loop below indexes the result by the input's size.
    ASSERT_EQ(mono.value().size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(mono.value()[i], float(data[i]) / 32768.0f) << i;

    write_pcm_wav(dir / "stereo.wav", 16000, 2, data);
    auto const stereo = decode_audio_file(dir / "stereo.wav");
    ASSERT_TRUE(stereo) << stereo.error().message();
    // The same 4000 values now make 2000 frames of two interleaved samples.
    ASSERT_EQ(stereo.value().size(), data.size() / 2);
    for (std::size_t i = 0; i < data.size() / 2; ++i)
        ASSERT_EQ(stereo.value()[i], (float(data[2 * i]) / 32768.0f + float(data[2 * i + 1]) / 32768.0f) / 2.0f);
}

// Every sample format the decoders hand out, packed and planar, with one to six channels: at
// 16 kHz the result is exactly the channels, converted by ffmpeg to floats on their own, added in
// channel order and divided by their count.
TEST(Decode, EverySampleFormatMixesToTheMeanOfItsChannels)
{
    // The extension in name picks the container, and encode picks the codec. With an empty encode,
    // as for FLAC, ffmpeg chooses the codec from the extension.
    struct Case {
        std::string name;
        int channels;
        std::vector<std::string> encode;
    };
    std::string const noise = "anoisesrc=color=pink:sample_rate=16000:amplitude=0.8:duration=0.7";
    Case const cases[] = {
        { "u8.wav", 2, { "-c:a", "pcm_u8" } },
        { "s16.wav", 1, { "-c:a", "pcm_s16le" } },
        { "s24.wav", 3, { "-c:a", "pcm_s24le" } },
        { "s32.wav", 5, { "-c:a", "pcm_s32le" } },
        { "f32be.aiff", 2, { "-c:a", "pcm_f32be" } },
        { "f64.wav", 6, { "-c:a", "pcm_f64le" } },
        { "s16.flac", 3, {} },
        { "fltp.mp3", 2, { "-c:a", "libmp3lame" } },
        { "fltp.ogg", 2, { "-c:a", "libvorbis" } },
        { "s8.aiff", 1, { "-c:a", "pcm_s8" } },
    };
    korvid::testing::TempDir dir;
    for (auto const& c : cases) {
        auto const file = dir / c.name;
        std::vector<std::string> arguments = { "-f", "lavfi", "-i", noise, "-ac", std::to_string(c.channels) };
        arguments.insert(arguments.end(), c.encode.begin(), c.encode.end());
        arguments.push_back(file.string());
        ffmpeg(arguments);
        auto const raw = dir / (c.name + ".f32");
        // The reference is made from the encoded file, not from the noise, so losses and padding
        // of the lossy codecs are in both sides of the comparison. The raw output has no header,
        // just interleaved 4-byte floats.
        ffmpeg({ "-i", file.string(), "-f", "f32le", "-c:a", "pcm_f32le", raw.string() });
        auto const bytes = korvid::testing::read_file(raw);
        std::vector<float> interleaved(bytes.size() / 4);
        // Copied rather than cast, since a byte string need not be aligned for floats. The bytes
        // are little-endian, so this takes a little-endian host.
        std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * 4);

        auto const decoded = decode_audio_file(file);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
        auto const& mono = decoded.value();
        // One output sample per frame: 16 kHz input is not resampled, so the count has to match
        // without any tolerance.
        ASSERT_EQ(mono.size(), interleaved.size() / std::size_t(c.channels)) << c.name;
        for (std::size_t i = 0; i < mono.size(); ++i) {
            // Negative zero is the neutral start of a float sum: -0.0 + -0.0 stays -0.0, while a
            // start at +0.0 would turn it into +0.0.
            float sum = -0.0f;
            // Float addition rounds at each step, so another order of the channels could differ in
            // the last bit and break the exact comparison below.
            for (int k = 0; k < c.channels; ++k)
                sum += interleaved[i * std::size_t(c.channels) + std::size_t(k)];
            ASSERT_EQ(mono[i], sum / float(c.channels)) << c.name << " at " << i;
        }
    }
}

// The length is frames * 16000 / rate. 441000 frames at 44100 Hz give exactly 160000, but 12345
// give 4478.9 and must come out as 4479, and 1000 at 22050 Hz give 725.6 and must come out as 726;
// cutting off the fraction would fail.
TEST(Decode, ResampledLengthsAreExact)
{
    struct Case {
        int rate;
        int channels;
        std::size_t frames;
        std::size_t expected;
    };
    Case const cases[] = { { 44100, 2, 441000, 160000 }, { 44100, 1, 12345, 4479 }, { 8000, 1, 8000, 16000 },
        { 48000, 1, 4800, 1600 }, { 22050, 2, 1000, 726 } };
    korvid::testing::TempDir dir;
    for (auto const& c : cases) {
        // The frame count is in the name because 44100 Hz occurs twice.
        auto const path = dir / fmt::format("{}-{}.wav", c.rate, c.frames);
        // ramp counts samples, not frames, so the frame count is multiplied by the channels.
        write_pcm_wav(path, c.rate, c.channels, ramp(c.frames * std::size_t(c.channels)));
        auto const decoded = decode_audio_file(path);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded.value().size(), c.expected) << c.rate << " Hz, " << c.frames << " frames";
        // The predicted length has to agree with what the decoder really produced above. It takes
        // frames, so the channel count plays no part.
        EXPECT_EQ(resampled_length(c.frames, std::uint32_t(c.rate)), c.expected);
    }
}

TEST(Decode, ResamplingKeepsTheSignalInPlace)
{
    // A 1 kHz tone at 44.1 kHz becomes the same tone at 16 kHz, not shifted by the filter delay.
    korvid::testing::TempDir dir;
    // One second of tone, which makes the 16000 samples expected below.
    std::vector<std::int16_t> data(44100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::int16_t(16000 * std::sin(2 * M_PI * 1000 * double(i) / 44100));
    write_pcm_wav(dir / "tone.wav", 44100, 1, data);
    auto const decoded = decode_audio_file(dir / "tone.wav");
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded.value().size(), 16000u);
    double worst = 0;
    // The first and last 200 samples (12.5 ms) are left out, because near the ends the filter
    // reaches past the signal. The reference takes its phase from the output index k, so a delay
    // left in the output shows as an error.
    for (std::size_t k = 200; k < 15800; ++k)
        worst = std::max(worst, std::fabs(decoded.value()[k] - 16000.0 / 32768 * std::sin(2 * M_PI * 1000 * double(k) / 16000)));
    // At 1 kHz a shift by one output sample would give an error of about 0.19 on this amplitude of
    // 0.49, so 0.01 allows only about a twentieth of a sample.
    EXPECT_LT(worst, 0.01);
}

// Lossy codecs change the samples and may pad the ends, so only duration and level are checked.
// They still reveal a wrong rate, a missing part, silence or a wrong mix.
TEST(Decode, CompressedFormatsAndVideoFiles)
{
    struct Case {
        std::string name;
        std::vector<std::string> encode;
        double seconds;
    };
    std::string const tone = "sine=frequency=440:sample_rate=44100:duration=3";
    // In the two clips the -map options put the video first and the audio second, so the decoder
    // has to find the audio behind another stream.
    Case const cases[] = {
        { "tone.mp3", { "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libmp3lame" }, 3 },
        { "tone.opus", { "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a", "libopus" }, 3 },
        { "tone.flac", { "-f", "lavfi", "-i", tone, "-ac", "2" }, 3 },
        { "tone.m4a", { "-f", "lavfi", "-i", tone, "-c:a", "aac" }, 3 },
        { "tone.ogg", { "-f", "lavfi", "-i", tone, "-c:a", "libvorbis" }, 3 },
        { "low.flac", { "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3" }, 3 },
        { "clip.mp4",
            { "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100:duration=2", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4",
                "-c:a", "aac", "-shortest" },
            2 },
        { "clip.webm",
            { "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=2", "-map", "0:v", "-map", "1:a", "-c:v", "libvpx",
                "-c:a", "libopus", "-shortest" },
            2 },
    };
    korvid::testing::TempDir dir;
    for (auto const& c : cases) {
        // A copy, because the table is const and the output path is appended.
        auto arguments = c.encode;
        arguments.push_back((dir / c.name).string());
        ffmpeg(arguments);
        auto const decoded = decode_audio_file(dir / c.name);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
        double const seconds = double(decoded.value().size()) / 16000;
        // The tolerance of 0.1 s is 1600 samples, room for the padding that encoders add.
        EXPECT_NEAR(seconds, c.seconds, 0.1) << c.name;
        // lavfi's sine has amplitude 1/8, an RMS of 0.088 (0.0625 after ffmpeg's upmix to stereo).
        EXPECT_GT(rms(decoded.value()), 0.055) << c.name;
        // The upper bound catches channels that are added but not averaged: two at 0.0625 would
        // give 0.125.
        EXPECT_LT(rms(decoded.value()), 0.095) << c.name;
    }
}

// Files from a second tool, so the decoder is not tested on ffmpeg's own output alone. 1.5 s at
// 22050 Hz are 33075 frames in each of the two channels, which make 24000 samples at 16 kHz.
TEST(Decode, SoxMadeFilesDecode)
{
    korvid::testing::TempDir dir;
    auto const path = dir / "sox.aiff";
    make_with("sox", { "-n", "-r", "22050", "-c", "2", "-b", "16", path.string(), "synth", "1.5", "sine", "300" });
    auto const decoded = decode_audio_file(path);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.value().size(), resampled_length(33075, 22050));
}

// Each file fails at a different stage: it can't be opened, its container is unknown or not
// accepted, its codec is not accepted, it has no audio stream, or its audio stream holds no
// samples.
TEST(Decode, RefusalsNameTheirCause)
{
    korvid::testing::TempDir dir;
    // The extension promises MP3, but the content is plain text and decides.
    korvid::testing::write_file(dir / "notes.mp3", "This is a shopping list, not an MP3 file.\nMilk\nBread\n");
    korvid::testing::write_file(dir / "empty.wav", "");
    // MPEG layer 2 gets past the container check and is refused for its codec, hence another
    // message than for the .au file below, whose plain PCM sits in a container that is not
    // accepted.
    ffmpeg({ "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "mp2", (dir / "old.mp2").string() });
    ffmpeg({ "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16be", (dir / "other.au").string() });
    ffmpeg({ "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", (dir / "silent.mp4").string() });
    // An empty sample list: the WAV has an audio track with nothing in it, which is reported
    // differently from a video without a track.
    write_pcm_wav(dir / "headerless.wav", 16000, 1, {});
    struct Case {
        std::string name;
        std::string prefix;
    };
    Case const cases[] = {
        { "missing.wav", "Failed to open " + (dir / "missing.wav").string() },
        { "notes.mp3", "Not a supported audio or video file: " },
        { "empty.wav", "Not a supported audio or video file: " },
        { "other.au", "Not a supported audio or video file: " },
        { "old.mp2", "The file's audio format is not supported: " },
        { "silent.mp4", "The file has no audio track" },
        { "headerless.wav", "The file has no audio" },
    };
    for (auto const& c : cases) {
        auto const decoded = decode_audio_file(dir / c.name);
        ASSERT_FALSE(decoded) << c.name;
        // rfind from position 0 can match only at the start, so this is a "starts with" test. What
        // follows the prefix is left open.
        EXPECT_EQ(decoded.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << decoded.error().message();
    }
    // The system's reason is the cause, apart from the message.
    auto const missing = decode_audio_file(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to open " + (dir / "missing.wav").string());
    EXPECT_EQ(missing.error().causes(), std::vector<std::string> { "No such file or directory" });
    // chain_text joins the message and its causes with a colon, while message() above stays free
    // of the system's text.
    EXPECT_EQ(missing.error().chain_text(), "Failed to open " + (dir / "missing.wav").string() + ": No such file or directory");
}

TEST(Decode, FilesThatLieOrAreCutShortNeverCrash)
{
    korvid::testing::TempDir dir;
    // A WAV header that claims ten times the data it holds gives what is there.
    auto const data = ramp(1600);
    // 1600 samples are 3200 bytes; the last argument puts 32000 in the header instead.
    write_pcm_wav(dir / "liar.wav", 16000, 1, data, 32000);
    auto const liar = decode_audio_file(dir / "liar.wav");
    ASSERT_TRUE(liar) << liar.error().message();
    EXPECT_EQ(liar.value().size(), data.size());

    // Compressed files cut at many points: each gives samples or one of the errors.
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-c:a", "libmp3lame",
        (dir / "whole.mp3").string() });
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-c:a", "aac",
        (dir / "whole.m4a").string() });
    // The string type turns each literal into a std::string, which the concatenation with "cut-"
    // needs.
    for (std::string const name : { "whole.mp3", "whole.m4a" }) {
        auto const whole = korvid::testing::read_file(dir / name);
        // The cuts fall within the first bytes, at a third, at half and just before the end, so
        // headers, frames and any index at the end of the file get damaged in turn.
        for (std::size_t cut : { std::size_t(10), whole.size() / 3, whole.size() / 2, whole.size() - 7 }) {
            auto const path = dir / ("cut-" + name);
            korvid::testing::write_file(path, whole.substr(0, cut));
            auto const decoded = decode_audio_file(path);
            if (decoded)
                EXPECT_LE(decoded.value().size(), 2u * 16000 + 1600) << name << " cut at " << cut;
            else
                EXPECT_FALSE(decoded.error().message().empty());
        }
    }
}

// The token is cancelled before the call, so even a one-second file must end in the error and not
// in samples.
TEST(Decode, ACancelledTokenStopsTheDecoding)
{
    korvid::testing::TempDir dir;
    write_pcm_wav(dir / "a.wav", 16000, 1, ramp(16000));
    utils::CancelToken cancel;
    cancel.cancel();
    auto const decoded = decode_audio_file(dir / "a.wav", cancel);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "Decoding was cancelled");
}

// Anyone can hand a user a file to import: rates no recording uses are refused at once, before
// the converter is set up (a 1 Hz header turned kilobytes into gigabytes of output, and hundreds
// of megahertz took seconds of filter set-up), while the rates real recordings use decode.
TEST(Decode, RatesNoRecordingUsesAreRefused)
{
    korvid::testing::TempDir dir;
    struct Case {
        int rate;
        std::size_t frames;
        std::optional<std::size_t> expected; // none: refused
    };
    // 3999 and 768001 lie one beyond the accepted range, 4000 and 768000 on its ends. The accepted
    // lengths follow from the duration: 8000 frames at 4000 Hz are 2 s, so 32000 samples; 76800 at
    // 768000 Hz are 0.1 s, so 1600.
    Case const cases[] = {
        { 1, 8000, std::nullopt },
        { 3999, 8000, std::nullopt },
        { 4000, 8000, 32000 },
        { 11025, 11025, 16000 },
        { 768000, 76800, 1600 },
        { 768001, 8000, std::nullopt },
        { 500000000, 200, std::nullopt },
        { 900000000, 200, std::nullopt },
    };
    for (auto const& c : cases) {
        auto const path = dir / fmt::format("rate-{}.wav", c.rate);
        write_pcm_wav(path, c.rate, 1, ramp(c.frames));
        auto const decoded = decode_audio_file(path);
        if (c.expected) {
            ASSERT_TRUE(decoded) << c.rate << ": " << decoded.error().message();
            EXPECT_EQ(decoded.value().size(), *c.expected) << c.rate;
        } else {
            ASSERT_FALSE(decoded) << c.rate << " Hz was decoded into " << decoded.value().size() << " samples";
            EXPECT_EQ(decoded.error().message(),
                fmt::format("The file's sample rate of {} Hz is not one that recordings use (4000 to 768000 Hz)", c.rate));
        }
    }
}

// A decoding stops between blocks when its token is cancelled partway: here the file comes
// through a pipe, so the decoder has begun before the cancellation and the rest arrives after it.
TEST(Decode, ADecodingUnderWayStopsWhenCancelled)
{
    // With the signal ignored, a write to the closed pipe returns an error, which ends write_part,
    // instead of killing the test process. The setting holds for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN); // the decoder closes the pipe while the feeder still writes
    korvid::testing::TempDir dir;
    auto const fifo = dir / "slow.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    utils::CancelToken cancel;
    // 20 s of 16-bit mono at 44100 Hz are about 1.76 MB, so the cancellation after 512 KiB comes
    // roughly 6 s into the audio, with most of the file still to come.
    auto const seconds = 20;
    std::string whole;
    {
        write_pcm_wav(dir / "whole.wav", 44100, 1, ramp(std::size_t(seconds) * 44100));
        whole = korvid::testing::read_file(dir / "whole.wav");
    }
    // A thread is needed because opening a FIFO blocks until the other end is opened too. It
    // captures by reference, so it must be joined before the token, the path and the bytes go out
    // of scope.
    std::thread feeder([&] {
        int const fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // A pipe holds 64 KiB: once the first 512 KiB are written, the decoder has read most of them.
        auto write_part = [&](std::size_t from, std::size_t to) {
            // write may take fewer bytes than asked for, so the loop goes on from where it
            // stopped.
            for (std::size_t at = from; at < to;) {
                auto const written = ::write(fd, whole.data() + at, to - at);
                if (written <= 0)
                    return;
                at += std::size_t(written);
            }
        };
        // The order matters: the first part gets the decoder going, then comes the cancellation,
        // and the second part wakes a decoder that is waiting for bytes so that it can notice.
        write_part(0, 512 * 1024);
        cancel.cancel();
        write_part(512 * 1024, whole.size());
        ::close(fd);
    });
    auto const decoded = decode_audio_file(fifo, cancel);
    // Joined before any assertion: an ASSERT that returned with the thread still joinable would
    // end the process through std::terminate.
    feeder.join();
    ASSERT_FALSE(decoded) << "decoded " << decoded.value().size() << " samples after the cancellation";
    EXPECT_EQ(decoded.error().message(), "Decoding was cancelled");
}

TEST(Decode, ARateChangePartwayIsRefused)
{
    // Two MP3 streams back to back: 48 kHz frames, then 44.1 kHz frames.
    korvid::testing::TempDir dir;
    // Without a Xing frame and an ID3v2 tag both files are bare MP3 frames, so the joined bytes
    // read as one stream whose rate changes in the middle.
    ffmpeg({ "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:a", "libmp3lame", "-write_xing", "0",
        "-id3v2_version", "0", (dir / "a.mp3").string() });
    ffmpeg({ "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=1", "-c:a", "libmp3lame", "-write_xing", "0",
        "-id3v2_version", "0", (dir / "b.mp3").string() });
    korvid::testing::write_file(dir / "both.mp3",
        korvid::testing::read_file(dir / "a.mp3") + korvid::testing::read_file(dir / "b.mp3"));
    auto const decoded = decode_audio_file(dir / "both.mp3");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "The file's sample rate changes partway through");
}

// A long file read a piece at a time gives exactly the whole decoding, in pieces no larger than
// asked for plus one packet's worth, and a cancellation between pieces ends the next read.
TEST(Decode, PiecesAddUpToTheWholeFileAndStopWhenCancelled)
{
    korvid::testing::TempDir dir;
    // Both files need resampling, one from 48 kHz and one from 44.1 kHz, so the filter's state has
    // to carry over from one piece to the next.
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=150", "-ac", "2", "-c:a", "libopus",
        (dir / "long.opus").string() });
    write_pcm_wav(dir / "long.wav", 44100, 2, ramp(44100 * 2 * 150));
    for (auto const* name : { "long.opus", "long.wav" }) {
        auto const whole = decode_audio_file(dir / name);
        ASSERT_TRUE(whole) << name << ": " << whole.error().message();
        auto decoder = AudioFileDecoder::open(dir / name);
        ASSERT_TRUE(decoder) << name;
        std::vector<float> joined, piece;
        double progress = 0;
        // 150 s are about 2.4 million samples, so the loop makes many reads of about 16000. A read
        // replaces the contents of piece, and joined collects them.
        while (!decoder.value().finished()) {
            ASSERT_TRUE(decoder.value().read_into(16000, piece)) << name;
            EXPECT_LE(piece.size(), 16000u + 8192u) << name;
            // Progress may stand still between two reads but must not go back; after the last read
            // it is exactly 1.
            EXPECT_GE(decoder.value().progress(), progress) << name;
            progress = decoder.value().progress();
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(progress, 1.0) << name;
        // Compared float by float without tolerance: a filter restarted at a piece boundary would
        // differ here.
        EXPECT_EQ(joined, whole.value()) << name;

        utils::CancelToken cancel;
        auto cancelled = AudioFileDecoder::open(dir / name, cancel);
        // The first read must succeed, so that the cancellation hits a decoder already under way.
        // The && keeps value() from being called when opening failed.
        ASSERT_TRUE(cancelled && cancelled.value().read_into(16000, piece)) << name;
        cancel.cancel();
        auto const after = cancelled.value().read_into(16000, piece);
        ASSERT_FALSE(after) << name;
        EXPECT_EQ(after.error().message(), "Decoding was cancelled") << name;
        // piece still held samples from the first read; the failed read must clear it, so a caller
        // can't take old audio for new.
        EXPECT_TRUE(piece.empty()) << name;
    }
}
