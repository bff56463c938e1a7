/*
 * Pushes small chunks into a RecordingSink by hand and compares what it keeps, what it passes to
 * the live callback and what it offers to the detector. Fixture connects a scripted detector and
 * two collecting callbacks to the sink. The tests then push chunks and read the collected vectors,
 * without a device or a daemon.
 */
#include "managers/audio/recording_sink.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::managers::audio;
namespace vad = korvid::audio_toolkit::vad;

namespace {

// Lets every second frame through; fails every frame when told to.
class ScriptedVad final : public vad::VoiceActivityDetector {
public:
    explicit ScriptedVad(bool fail) : m_fail(fail) { }
    Result<vad::VadFrame> push_frame(std::span<float const> frame) override
    {
        // Stored before the failure check, so the tests see frames that the detector then rejects
        // with an error.
        offered.emplace_back(frame.begin(), frame.end());
        if (m_fail)
            return Error("detector broke");
        // Frames 0, 2, 4 and so on come back whole. An empty VadFrame means the frame is dropped.
        return (m_count++ % 2 == 0) ? vad::VadFrame { frame } : vad::VadFrame {};
    }
    std::size_t frame_size() const override { return 4; }
    void reset() override { }
    std::vector<std::vector<float>> offered;

private:
    bool m_fail;
    int m_count { 0 };
};

struct Fixture {
    explicit Fixture(VadMode mode, bool failing_vad = false)
    {
        auto detector = std::make_unique<ScriptedVad>(failing_vad);
        // The plain pointer is taken before the detector moves into the sink, which owns it from
        // then on. It is valid as long as the sink lives.
        vad = detector.get();
        sink = std::make_unique<RecordingSink>(RecordingVad { std::move(detector), 1, 2 }, mode,
            [this](std::vector<float> l) { levels.push_back(std::move(l)); },
            [this](std::span<float const> s) { live.insert(live.end(), s.begin(), s.end()); });
    }
    // The mute flag belongs to the process, so it is cleared here even when a failed ASSERT leaves
    // the test early.
    ~Fixture() { mic_muted() = false; }
    // frames is the number of real samples in the chunk. It is smaller than the chunk when the end
    // is zero fill.
    void push(std::vector<float> const& chunk, std::size_t frames) { sink->push(chunk, frames, 1); }

    ScriptedVad* vad;
    std::unique_ptr<RecordingSink> sink;
    std::vector<std::vector<float>> levels;
    std::vector<float> live;
};

}

TEST(RecordingSink, KeepsRealFramesAndFeedsTheLiveStream)
{
    Fixture f(VadMode::Off);
    f.push({ 0, 0, 0, 0 }, 4);
    EXPECT_FALSE(f.sink->heard_audio()) << "exact zeros are not heard";
    f.push({ 1, 2, 3, 4 }, 4);
    f.push({ 5, 6, 0, 0 }, 2); // zero-filled last chunk
    EXPECT_TRUE(f.sink->heard_audio());
    // 4 + 4 + 2 samples: with the detector off, the two fill zeros of the last chunk are cut,
    // while the real zeros of the first are kept.
    std::vector<float> const expected { 0, 0, 0, 0, 1, 2, 3, 4, 5, 6 };
    EXPECT_EQ(f.sink->samples(), expected);
    EXPECT_EQ(f.live, expected);
    EXPECT_TRUE(f.vad->offered.empty());
}

TEST(RecordingSink, MuteDropsTheChunksBetweenTwoToggles)
{
    Fixture f(VadMode::Off);
    f.push({ 1, 1, 1, 1 }, 4);
    mic_muted() = true;
    f.push({ 2, 2, 2, 2 }, 4);
    mic_muted() = false;
    f.push({ 3, 3, 3, 3 }, 4);
    EXPECT_EQ(f.sink->samples(), (std::vector<float> { 1, 1, 1, 1, 3, 3, 3, 3 }));

    // Muted throughout: nothing kept, yet the input counts as heard, and the meter sees silence.
    Fixture muted(VadMode::Short);
    mic_muted() = true;
    // 128 chunks of 4 make 512 samples, just enough for one set of levels. The loud input would
    // show in it if the mute did not reach the meter.
    for (int i = 0; i < 128; ++i)
        muted.push({ 0.5f, -0.5f, 0.5f, -0.5f }, 4);
    EXPECT_TRUE(muted.sink->samples().empty());
    EXPECT_TRUE(muted.sink->heard_audio());
    EXPECT_TRUE(muted.vad->offered.empty());
    ASSERT_EQ(muted.levels.size(), 1u);
    EXPECT_EQ(muted.levels[0], std::vector<float>(16, 0.0f));
}

TEST(RecordingSink, DetectorFiltersAndItsFailureLosesNoAudio)
{
    Fixture filtered(VadMode::Short);
    filtered.push({ 1, 1, 1, 1 }, 4);
    filtered.push({ 2, 2, 2, 2 }, 4);
    // The third frame, so the scripted detector lets it through. It is kept with all 4 samples
    // although only 1 is real, unlike with the detector off.
    filtered.push({ 3, 0, 0, 0 }, 1);
    EXPECT_EQ(filtered.sink->samples(), (std::vector<float> { 1, 1, 1, 1, 3, 0, 0, 0 }))
        << "the zero fill of the last chunk is offered to the detector and kept with its verdict";
    EXPECT_EQ(filtered.vad->offered.back(), (std::vector<float> { 3, 0, 0, 0 }));

    // When the detector fails, the frame is kept as if it held speech, and the live stream gets
    // the same samples.
    Fixture failing(VadMode::Long, true);
    failing.push({ 1, 1, 1, 1 }, 4);
    failing.push({ 2, 0, 0, 0 }, 1);
    EXPECT_EQ(failing.sink->samples(), (std::vector<float> { 1, 1, 1, 1, 2, 0, 0, 0 }));
    EXPECT_EQ(failing.live, failing.sink->samples());
}
