#include "audio_toolkit/vad/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace korvid;
using namespace korvid::audio_toolkit::vad;

namespace {

// Says "voiced" for frames whose first sample is positive.
class SignDetector final : public VoiceActivityDetector {
public:
    Result<VadFrame> push_frame(std::span<float const> frame) override
    {
        if (frame.front() > 0)
            return VadFrame { frame };
        return VadFrame {};
    }
    std::size_t frame_size() const override { return 256; }
    void reset() override { }
};

std::vector<float> frame(float value) { return std::vector<float>(256, value); }

}

TEST(Vad, SensitivityMapping)
{
    struct Case {
        int sensitivity;
        float threshold;
        std::optional<float> gate;
    };
    Case const cases[] = {
        { 0, 0.9f, -33.0f }, { 50, 0.5f, -54.0f }, { 75, 0.3f, -64.5f }, { 84, 0.228f, -68.28f },
        { 85, 0.22f, std::nullopt }, { 100, 0.1f, std::nullopt }, { 200, 0.1f, std::nullopt },
    };
    for (auto const& c : cases) {
        auto const s = Sensitivity::from(std::uint8_t(std::min(c.sensitivity, 255)));
        EXPECT_NEAR(s.silero_threshold, c.threshold, 1e-4) << c.sensitivity;
        ASSERT_EQ(s.gate_db.has_value(), c.gate.has_value()) << c.sensitivity;
        if (c.gate) {
            EXPECT_NEAR(*s.gate_db, *c.gate, 1e-3) << c.sensitivity;
        }
    }
}

TEST(Vad, SmoothedOnsetPrerollAndHangover)
{
    SmoothedVad vad(std::make_unique<SignDetector>(), 29, 29, 4);
    // A lone voiced frame never starts speech.
    for (float v : { -1.f, -1.f, 1.f, -1.f })
        EXPECT_FALSE(vad.push_frame(frame(v * 0.1f)).value().is_speech());
    // The 4th voiced frame in a row releases everything withheld: 4 before plus 4 voiced.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(vad.push_frame(frame(0.1f)).value().is_speech());
    auto onset = vad.push_frame(frame(0.1f)).value();
    ASSERT_TRUE(onset.is_speech());
    EXPECT_EQ(onset.speech->size(), 8u * 256);
    // 29 unvoiced frames pass as hangover; the 30th ends the segment and is held back.
    for (int i = 0; i < 29; ++i)
        EXPECT_TRUE(vad.push_frame(frame(-0.1f)).value().is_speech()) << i;
    EXPECT_FALSE(vad.push_frame(frame(-0.1f)).value().is_speech());
    EXPECT_FALSE(vad.state()->in_speech);
}

TEST(Vad, LevelGateAndCompactDetector)
{
    LevelGatedVad gated(std::make_unique<SignDetector>(), -64.5f);
    EXPECT_TRUE(gated.push_frame(frame(0.1f)).value().is_speech());
    EXPECT_FALSE(gated.push_frame(frame(0.0001f)).value().is_speech());

    CompactVad compact;
    EXPECT_FALSE(compact.push_frame(std::vector<float>(100, 0.f)));
    EXPECT_FALSE(compact.push_frame(frame(INFINITY)));
    EXPECT_FALSE(compact.probabilities(std::vector<float>(1000, 0.f)));
    EXPECT_TRUE(compact.probabilities({}).value().empty());

    // Quiet room, then a loud tone: silence scores low, the tone high.
    std::vector<float> audio(256 * 20, 0.0005f);
    for (std::size_t i = 256 * 10; i < audio.size(); ++i)
        audio[i] = 0.4f * float(std::sin(double(i) * 0.2));
    auto const p = compact.probabilities(audio).value();
    EXPECT_LT(p[5], 0.5f);
    EXPECT_GE(p[15], 0.5f);
    // Over-range samples score the clamped copy, but the frame handed back is the input.
    std::vector<float> loud(256, 1.5f);
    auto const result = compact.push_frame(loud).value();
    ASSERT_TRUE(result.is_speech());
    EXPECT_EQ(result.speech->front(), 1.5f);
}

TEST(Vad, SileroWithoutItsModelFallsBackAndABrokenModelFails)
{
    auto result = create_frame_vad(false, VadEnvironment { 75, std::nullopt });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("Failed to resolve VAD path"), std::string::npos);

    // Not installed: the compact detector answers instead.
    auto missing = create_frame_vad(false, VadEnvironment { 75, std::filesystem::path("/nonexistent") });
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ((*missing)->frame_size(), create_frame_vad(true, {}).value()->frame_size());

    // Installed but unreadable: the dictation that needs it fails with the reason.
    auto const root = std::filesystem::temp_directory_path() / ("vad-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories((root / kSileroModelFile).parent_path());
    std::ofstream(root / kSileroModelFile) << "not a model";
    auto broken = create_frame_vad(false, VadEnvironment { 75, root });
    std::filesystem::remove_all(root);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("Failed to create SileroVad: Failed to load VAD model"), std::string::npos);
}
