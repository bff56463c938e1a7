/*
 * Checks how long recordings are cut into chunks, from the helpers that find regions and gaps,
 * choose cuts and join texts up to the chunker itself. The first tests use constant-level audio
 * and a fake detector, so the right cuts can be worked out by hand. Later ones run the compact
 * detector on generated pseudo-speech and compare with pinned numbers or with a plain
 * recomputation over the whole recording. A chunker takes its audio through push calls, which may
 * already return chunks, and finish returns what is left. The pinned values depend on each sample
 * the generator makes, so a change to its arithmetic or its order of draws invalidates them.
 */
#include "audio_toolkit/chunking/chunking.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvid;
using namespace korvid::audio_toolkit;
using chunking::LongFormChunker;

namespace {

// Samples in a second at 16 kHz; chunk sizes, cuts and gap positions below are counted in samples.
constexpr std::size_t kSecond = 16000;

// Scores a frame as speech when it carries signal: the test audio is a constant level for speech
// and zeros for pauses, so the regions follow the audio exactly.
class LevelFrameVad final : public vad::FrameVad {
public:
    Result<vad::VadFrame> push_frame(std::span<float const> frame) override { return vad::VadFrame { frame }; }
    std::size_t frame_size() const override { return 512; }
    Result<std::vector<float>> probabilities(std::span<float const> samples) override
    {
        std::vector<float> result;
        // The middle sample decides for its frame, and a last part of a frame gets no score. A
        // pause from 29.5 s starts at sample 472000: frame 921 has its middle at 471808 and is
        // still speech, frame 922 at 472320 is quiet.
        for (std::size_t at = 0; at + 512 <= samples.size(); at += 512)
            result.push_back(samples[at + 256] != 0.0f ? 0.9f : 0.1f);
        return result;
    }
    void reset() override { }
};

struct Factory {
    int created { 0 };
    bool fail { false };
    chunking::VadFactory make()
    {
        // The callback holds a pointer to this object, so the factory must outlive the chunker;
        // the tests declare it first.
        return [this]() -> Result<std::unique_ptr<vad::FrameVad>> {
            // Counted before the failure check, so that a failed attempt shows in the count too.
            ++created;
            if (fail)
                return Error("no detector here");
            return std::unique_ptr<vad::FrameVad>(std::make_unique<LevelFrameVad>());
        };
    }
};

// Speech everywhere except the given pauses (start second, length in seconds).
std::vector<float> audio(double seconds, std::vector<std::pair<double, double>> pauses = {}, std::size_t extra = 0)
{
    std::vector<float> samples(std::size_t(seconds * kSecond) + extra, 0.3f);
    // The fill does not check bounds: a pause has to lie wholly inside the recording.
    for (auto [start, length] : pauses)
        std::fill_n(samples.begin() + std::ptrdiff_t(start * kSecond), std::size_t(length * kSecond), 0.0f);
    return samples;
}

std::vector<std::size_t> sizes(std::vector<chunking::Chunk> const& chunks)
{
    std::vector<std::size_t> result;
    for (auto const& chunk : chunks)
        result.push_back(chunk.size());
    return result;
}

}

TEST(Chunking, FinishedRecordings)
{
    struct Case {
        char const* name;
        std::vector<float> samples;
        std::vector<std::size_t> push_chunks;
        std::vector<std::size_t> finish_chunks;
        int detectors;
    };
    // A chunk may be 40 s long, 640000 samples; one sample more brings in the detector and a cut
    // at half, 320000 and 320001. In the last case the quiet frames are 922 to 952. With 480
    // samples of padding on the speech at both sides the gap runs from 472544 to 487456, and its
    // middle is 480000. The 640000 samples after it fit in one chunk, so they wait for finish.
    Case const cases[] = {
        { "40 s is one chunk, no detector", audio(40), {}, { 640000 }, 0 },
        { "just over 40 s of speech is halved", audio(40, {}, 1), {}, { 320000, 320001 }, 1 },
        { "100 s of speech: cuts at 40 s and 80 s", audio(100), { 640000, 640000 }, { 320000 }, 1 },
        { "a pause at 30 s takes the cut", audio(70, { { 29.5, 1.0 } }), { 480000 }, { 640000 }, 1 },
    };
    // A new factory and chunker for each case, so the detector count starts from zero.
    for (auto const& c : cases) {
        Factory factory;
        LongFormChunker chunker(factory.make());
        EXPECT_EQ(sizes(chunker.push(std::span<float const>(c.samples))), c.push_chunks) << c.name;
        EXPECT_EQ(sizes(chunker.finish()), c.finish_chunks) << c.name;
        EXPECT_EQ(factory.created, c.detectors) << c.name;
    }
}

TEST(Chunking, LiveRecordingCutsOnlyWhileSpeechRunsToTheEdge)
{
    Factory factory;
    LongFormChunker chunker(factory.make());
    // 48 s ending in a 2 s pause: the analysed audio ends in silence, nothing is cut yet.
    EXPECT_TRUE(chunker.push(audio(48, { { 29.5, 1 }, { 46, 2 } })).empty());
    // Speech resumes: the cut goes into the pause at 30 s.
    auto const chunks = chunker.push(audio(2));
    // Of the 50 s pushed so far, 30 s come out here and the other 20 s stay until finish.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.front().size(), 30 * kSecond);
    EXPECT_EQ(sizes(chunker.finish()), std::vector<std::size_t> { 20 * kSecond });
}

TEST(Chunking, DetectorFailureDecodesTheRestInOnePiece)
{
    Factory factory;
    factory.fail = true;
    LongFormChunker chunker(factory.make());
    // The detector is asked for on this push, as 50 s is too long for one chunk. Its failure is
    // not an error for the caller: the push returns no chunks and the flag is set.
    EXPECT_TRUE(chunker.push(audio(50)).empty());
    EXPECT_TRUE(chunker.vad_failed());
    EXPECT_TRUE(chunker.push(audio(50)).empty());
    // The whole 100 s come out together, far over the usual 40 s, and the count of one below shows
    // that the second push did not try the factory again.
    EXPECT_EQ(sizes(chunker.finish()), std::vector<std::size_t> { 100 * kSecond });
    EXPECT_EQ(factory.created, 1);
}

TEST(Chunking, ChooseCutsScoresPauses)
{
    auto at = [](double seconds) { return std::size_t(seconds * kSecond); };
    struct Case {
        char const* name;
        std::vector<chunking::SilenceGap> gaps;
        std::size_t end;
        std::vector<std::size_t> cuts;
    };
    // Positions are in samples, pause lengths in seconds. With the end at 42 s, a cut at 38 s
    // would leave 4 s, so the 0.2 s pause at 20 s beats the 1 s pause there; alone, the pause at
    // 38 s is still taken. Without a usable pause, 60 s is cut at 40 s, but 44 s is halved at 22
    // s, which avoids a 4 s remainder.
    Case const cases[] = {
        { "longer pause later wins", { { at(28), 0.4 }, { at(35), 1.0 } }, at(60), { at(35) } },
        { "pause within 5 s of the start is never a cut", { { at(4), 1.0 } }, at(60), { at(40) } },
        { "pause leaving under 5 s is only a last resort", { { at(20), 0.2 }, { at(38), 1.0 } }, at(42), { at(20) } },
        { "unpreferred pause used when alone", { { at(38), 1.0 } }, at(42), { at(38) } },
        { "no pause under 45 s halves the rest", {}, at(44), { at(22) } },
    };
    // The last argument is where the uncut audio starts, here the start of the recording.
    for (auto const& c : cases)
        EXPECT_EQ(chunking::choose_cuts(c.gaps, c.end, 0), c.cuts) << c.name;
}

TEST(Chunking, RegionsAndGaps)
{
    // Frames of 512 samples: speech in frames 10..29, a short burst at 40..43 (under 4000 samples).
    std::vector<float> probabilities(60, 0.1f);
    std::fill(probabilities.begin() + 10, probabilities.begin() + 30, 0.9f);
    std::fill(probabilities.begin() + 40, probabilities.begin() + 44, 0.9f);
    // The long run is 20 frames, 10240 samples, and is kept with 480 samples added at each end:
    // 4640 to 15840. The burst is 4 frames, 2048 samples, and is dropped.
    auto const regions = chunking::speech_regions(probabilities, 512, 60 * 512);
    ASSERT_EQ(regions, (std::vector<chunking::SpeechRegion> { { 10 * 512 - 480, 30 * 512 + 480 } }));
    auto const gaps = chunking::silence_gaps(regions, 60 * 512);
    // Silence before the first region and after the last one counts as a gap. The middles are 4640
    // / 2 = 2320 and (15840 + 30720) / 2 = 23280.
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].mid, (10 * 512 - 480) / 2);
    EXPECT_EQ(gaps[1].mid, (30 * 512 + 480 + 60 * 512) / 2);
}

TEST(Chunking, JoinTexts)
{
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    };
    // Outer blanks are trimmed and blank texts dropped. One space joins the rest, unless a
    // character at the seam belongs to a script written without spaces; one such side is enough,
    // as in the third case. Korean does use spaces and gets one.
    Case const cases[] = {
        { { "Hello ", "  world" }, "Hello world" },
        { { "你好", "世界" }, "你好世界" },
        { { "你好", "world" }, "你好world" },
        { { "one", "   ", "two" }, "one two" },
        { { "안녕", "하세요" }, "안녕 하세요" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chunking::join_texts(c.texts), c.joined) << c.joined;

    // Thai and full-width punctuation count here as well, Hangul does not, in line with the joins
    // above.
    for (char32_t c : { U'中', U'ひ', U'カ', U'ก', U'\u3002', U'\uFF01' })
        EXPECT_TRUE(chunking::is_cjk_char(c)) << std::uint32_t(c);
    for (char32_t c : { U'a', U'é', U'한', U' ' })
        EXPECT_FALSE(chunking::is_cjk_char(c)) << std::uint32_t(c);
}

namespace {

// Portable pseudo-speech: bursts of a 16-bit triangle wave under a syllable envelope, pauses of
// faint noise, one stretch of digital silence and one of over-range float samples. Integers
// only, so every machine builds the same samples.
std::vector<float> pseudo_speech(double seconds)
{
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t range) {
        // Unsigned arithmetic wraps the same way everywhere. The shift drops the low bits, which
        // in a generator of this kind repeat after short cycles.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % range;
    };
    std::vector<float> out;
    std::size_t const total = std::size_t(seconds * kSecond);
    auto push = [&](int value) { out.push_back(float(std::clamp(value, -32768, 32767)) / 32767.0f); };
    for (int segment = 0; out.size() < total; ++segment) {
        // Each draw moves the shared state on, so these three stay separate statements: as
        // arguments of one call their order would be unspecified.
        std::size_t const burst = 24000 + next(120000);
        int const amplitude = 800 + int(next(19000));
        int const period = 40 + int(next(120));
        for (std::size_t i = 0; i < burst; ++i) {
            int const phase = int(i % std::size_t(period));
            // For a period of 40 the wave goes from -40 at phase 0 through 0 at phase 10 to 40 at
            // phase 20, then back down.
            int const triangle = phase < period / 2 ? 4 * phase - period : 3 * period - 4 * phase;
            int const syllable = int(i % 3200);
            // Over 3200 samples, 0.2 s, the level climbs to 1200, falls back to 0 at sample 2400
            // and stays there for the last 800.
            int const envelope = syllable < 2400 ? std::min(syllable, 2400 - syllable) : 0;
            // Evaluated from left to right, with each division truncating, so regrouping changes
            // the samples. Period 40, triangle 40, amplitude 1000 and envelope 600 give 1000 and
            // then 500, plus noise from -20 to 20.
            push(triangle * amplitude / period * envelope / 1200 + int(next(41)) - 20);
        }
        std::size_t const pause = 2400 + next(24000);
        // Segments 3, 10, 17 and so on get the louder noise and skip the draw, which shifts the
        // random numbers that follow.
        int const noise = segment % 7 == 3 ? 400 : 1 + int(next(60));
        for (std::size_t i = 0; i < pause; ++i) {
            if (segment % 11 == 5)
                out.push_back(0.0f);
            else
                push(int(next(std::uint32_t(2 * noise + 1))) - noise);
        }
        // Inserted directly, because push would clamp the 1.25 down to 1. This is half a second
        // after segments 8, 21 and so on.
        if (segment % 13 == 8)
            out.insert(out.end(), 8000, 1.25f);
    }
    // The loop stops after a whole segment, so the surplus is cut off here.
    out.resize(total);
    return out;
}

// The three classes the region finder tells apart, as one hash over all frames.
std::uint64_t decision_hash(std::vector<float> const& probabilities, std::size_t& speech, std::size_t& quiet)
{
    std::uint64_t hash = 1469598103934665603ull;
    speech = quiet = 0;
    for (float p : probabilities) {
        // 0.5 and above is speech, below 0.35 is quiet, and a score such as 0.4 lies between and
        // shows in neither count.
        int const kind = p >= 0.5f ? 2 : p < 0.35f ? 0 : 1;
        speech += kind == 2;
        quiet += kind == 0;
        // Multiplying after each XOR makes the result depend on the order of the frames, which the
        // two counts alone would miss.
        hash = (hash ^ std::uint64_t(kind)) * 1099511628211ull;
    }
    return hash;
}

}

// The compact detector's decisions and the cuts they lead to on a fixed recording, pinned to the
// values of the straightforward double-precision scoring.
TEST(Chunking, CompactDetectorDecisionsAndCutsArePinned)
{
    auto const samples = pseudo_speech(150);
    vad::CompactVad detector;
    // Rounded down to whole frames. 150 s are 2400000 samples, exactly 9375 frames of 256, so
    // nothing is left over here.
    auto const whole = samples.size() / vad::CompactVad::kFrameSize * vad::CompactVad::kFrameSize;
    auto const probabilities = detector.probabilities(std::span<float const>(samples).first(whole)).value();
    std::size_t speech = 0, quiet = 0;
    auto const hash = decision_hash(probabilities, speech, quiet);
    auto const regions = chunking::speech_regions(probabilities, vad::CompactVad::kFrameSize, whole);
    std::vector<std::size_t> bounds;
    for (auto const& region : regions) {
        bounds.push_back(region.start);
        bounds.push_back(region.end);
    }

    LongFormChunker chunker([]() -> Result<std::unique_ptr<vad::FrameVad>> { return std::make_unique<vad::CompactVad>(); });
    std::vector<std::size_t> chunk_sizes;
    // Slices of 60, 60 and 30 s; the minimum keeps the last one inside the recording.
    for (std::size_t at = 0; at < samples.size(); at += 60 * kSecond) {
        auto const end = std::min(samples.size(), at + 60 * kSecond);
        for (auto const& chunk : chunker.push(std::span<float const>(samples).subspan(at, end - at)))
            chunk_sizes.push_back(chunk.size());
    }
    for (auto const& chunk : chunker.finish())
        chunk_sizes.push_back(chunk.size());

    EXPECT_EQ(probabilities.size(), 9375u);
    EXPECT_EQ(speech, 8410u);
    // Together with the speech frames this leaves 126 frames between the two thresholds.
    EXPECT_EQ(quiet, 839u);
    EXPECT_EQ(hash, 18360046099787413571ull);
    std::vector<std::size_t> const expected_bounds = { 0, 127968, 144416, 273888, 298272, 442848, 446496, 540896, 543264,
        658144, 671008, 754144, 755744, 849888, 864288, 950240, 961824, 1091040, 1106976, 1243360, 1262880, 1362400,
        1365280, 1459168, 1480736, 1582048, 1588256, 1729760, 1734176, 1811680, 1820960, 2031072, 2035232, 2165472,
        2179872, 2213088, 2220576, 2287840, 2291232, 2400000 };
    EXPECT_EQ(bounds, expected_bounds);
    // The sizes add up to 2400000. The first cut, 286080, is the middle of the gap between the
    // bounds 273888 and 298272.
    EXPECT_EQ(chunk_sizes, (std::vector<std::size_t> { 286080, 378496, 434432, 370944, 346368, 583680 }));
}

namespace {

// Lets each frame through as speech, so a frame the gated detector rejects was rejected by the
// level gate.
class AlwaysSpeech final : public vad::VoiceActivityDetector {
public:
    Result<vad::VadFrame> push_frame(std::span<float const> frame) override { return vad::VadFrame { frame }; }
    std::size_t frame_size() const override { return vad::CompactVad::kFrameSize; }
    void reset() override { }
};

}

// The level gate on the same recording decides every frame as the plain running double sum of
// squares did, at each sensitivity's gate.
TEST(Chunking, LevelGateDecisionsMatchThePlainSumOnTheFixture)
{
    auto const samples = pseudo_speech(150);
    std::size_t const frame = vad::CompactVad::kFrameSize;
    for (std::uint8_t sensitivity : { 0, 50, 75, 84 }) {
        // The gate is optional and read without a check, so the sensitivities listed must be ones
        // that have a gate.
        float const gate = *vad::Sensitivity::from(sensitivity).gate_db;
        vad::LevelGatedVad gated(std::make_unique<AlwaysSpeech>(), gate);
        std::size_t differing = 0, passed = 0;
        for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
            auto const frame_samples = std::span<float const>(samples).subspan(at, frame);
            double sum = 0;
            for (float s : frame_samples)
                sum += double(s) * s;
            // The floor stands for -120 dB and keeps digital silence away from the logarithm of
            // zero. The level is rounded to float before it is compared with the float gate, since
            // a frame right at the gate could otherwise be decided differently.
            float const level = float(10.0 * std::log10(std::max(sum / double(frame), 1e-12)));
            bool const expected = level >= gate;
            bool const got = gated.push_frame(frame_samples).value().is_speech();
            differing += expected != got;
            passed += got;
        }
        EXPECT_EQ(differing, 0u) << int(sensitivity);
        // Keeps the comparison meaningful: a gate that let nothing through would make a poor test
        // of agreement.
        EXPECT_GT(passed, 0u) << int(sensitivity);
    }
}

namespace {

// The chunk sizes of a recording pushed `slice` samples at a time, worked out the plain way: every
// push scores the new frames, and the regions come from the scores of the whole recording so far.
std::vector<std::size_t> whole_recording_chunk_sizes(std::vector<float> const& samples, std::size_t slice)
{
    vad::CompactVad detector;
    std::size_t const frame = vad::CompactVad::kFrameSize;
    std::vector<float> probabilities;
    auto score = [&](std::size_t upto) {
        // Goes on from the first frame without a score, so frames reach the detector once and in
        // order, even after pushes that scored nothing.
        std::size_t const from = probabilities.size() * frame;
        auto scored = detector.probabilities(std::span<float const>(samples).subspan(from, upto - from)).value();
        probabilities.insert(probabilities.end(), scored.begin(), scored.end());
    };
    std::vector<std::size_t> sizes;
    std::size_t base = 0, total = 0;
    auto take = [&](std::size_t c, std::size_t limit) {
        // The cuts are chosen once, from the old start of the uncut audio. The loop then moves
        // that start along and stops when what is left fits the limit. A limit of 0 takes the
        // whole list.
        for (auto cut : chunking::choose_cuts(chunking::silence_gaps(chunking::speech_regions(probabilities, frame, c), c), c, base)) {
            if (c - base <= limit)
                break;
            sizes.push_back(cut - base);
            base = cut;
        }
    };
    for (std::size_t at = 0; at < samples.size(); at += slice) {
        total = std::min(samples.size(), at + slice);
        // Too little uncut audio to act on; the frames are scored by a later push or at the end.
        if (total - base <= chunking::kPushCutSamples)
            continue;
        // The end rounded down to a whole frame: 784861 samples become 784640, and the other 221
        // wait for the next slice.
        std::size_t const c = total / frame * frame;
        score(c);
        auto const regions = chunking::speech_regions(probabilities, frame, c);
        // Cuts are made only while speech reaches the end of the scored audio. A recording that
        // ends in a pause waits, because the pause may still grow and move its middle.
        if (!regions.empty() && regions.back().end == c)
            take(c, chunking::kPushCutSamples);
    }
    if (total - base > chunking::kMaxChunkSamples) {
        score(total / frame * frame);
        if (total % frame != 0) {
            // The last part of a frame is filled up with zeros to get a score, while the regions
            // are still bounded by the true length.
            std::vector<float> last(samples.end() - std::ptrdiff_t(total % frame), samples.end());
            last.resize(frame, 0.0f);
            auto scored = detector.probabilities(last).value();
            probabilities.insert(probabilities.end(), scored.begin(), scored.end());
        }
        take(total, 0);
    }
    if (base < total)
        sizes.push_back(total - base);
    return sizes;
}

}

// A long recording cut as it comes keeps only the speech regions it still needs and the audio in
// the pieces it came in: its chunks are those of the scores of the whole recording, with every
// sample in its place, pushed in a job's minute slices and in a live recording's small ones.
TEST(Chunking, LongRecordingsCutAsTheWholeRecordingsScoresSay)
{
    // The extra 0.3 s makes the recording end inside a frame, which exercises the padded last
    // score.
    auto const samples = pseudo_speech(20 * 60 + 0.3);
    // A minute is exactly 3750 frames, while 112123 samples end inside a frame, so the second size
    // also covers frames split between two pushes.
    for (std::size_t const slice : { 60 * kSecond, 7 * kSecond + 123 }) {
        LongFormChunker chunker([]() -> Result<std::unique_ptr<vad::FrameVad>> { return std::make_unique<vad::CompactVad>(); });
        std::vector<std::size_t> chunk_sizes;
        std::vector<float> joined;
        auto keep = [&](std::vector<chunking::Chunk> const& chunks) {
            for (auto const& chunk : chunks) {
                chunk_sizes.push_back(chunk.size());
                joined.insert(joined.end(), chunk.begin(), chunk.end());
            }
        };
        for (std::size_t at = 0; at < samples.size(); at += slice) {
            auto const end = std::min(samples.size(), at + slice);
            // The job hands its slices over, a live recording lends them.
            if (slice == 60 * kSecond)
                keep(chunker.push(std::vector<float>(samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(end))));
            else
                keep(chunker.push(std::span<float const>(samples).subspan(at, end - at)));
        }
        keep(chunker.finish());
        auto const expected = whole_recording_chunk_sizes(samples, slice);
        // At 40 s or less a chunk, just over 20 minutes must give more than 30 of them.
        EXPECT_GT(expected.size(), 30u) << slice;
        EXPECT_EQ(chunk_sizes, expected) << slice;
        // Equal sizes would not show samples lost, repeated or out of place inside the chunks; the
        // joined audio does.
        EXPECT_TRUE(joined == samples) << slice;
    }
}
