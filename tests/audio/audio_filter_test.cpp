#include "korvid/audio_filter/audio_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace korvid::audio_filter;

namespace {

// A tone of constant amplitude: every full block has the level 20 log10(a / sqrt 2).
std::vector<float> tone(std::size_t n, float amplitude, float hz = 500.0f)
{
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * std::sin(2.0f * float(M_PI) * hz * float(i) / 16000.0f);
    return out;
}

float amplitude_for_db(float db) { return std::pow(10.0f, db / 20.0f) * std::sqrt(2.0f); }

float rms_db(std::span<float const> s)
{
    double sum = 0;
    for (float x : s)
        sum += double(x) * x;
    return float(10 * std::log10(std::max(sum / double(s.size()), 1e-12)));
}

}

TEST(AudioFilterLevels, BlocksAndReference)
{
    EXPECT_TRUE(block_levels_db({}).empty());
    std::vector<float> signal(700, 0.0f);
    auto const levels = block_levels_db(signal);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_FLOAT_EQ(levels[0], -120.0f);

    // Four usable blocks are not enough; the 90th percentile ignores blocks at -70 and below.
    std::vector<float> few = { -10, -20, -30, -40, -70, -80 };
    EXPECT_FALSE(reference_level_db(few));
    std::vector<float> enough = { -5, -50, -40, -30, -20, -10, -70, -90, -45, -35, -25 };
    ASSERT_TRUE(reference_level_db(enough));
    EXPECT_FLOAT_EQ(*reference_level_db(enough), -5.0f); // n = 10, index 9
}

TEST(AudioFilterNormalise, LiftsLowersAndLimits)
{
    struct Case {
        float reference_db;
        float expected_gain_db;
    };
    Case const cases[] = { { -40, 22 }, { -50, 24 }, { 0 - 3.0103f, -12 } };
    for (auto const& c : cases) {
        auto const in = tone(16000, amplitude_for_db(c.reference_db));
        DelayOnlySuppressor unused;
        auto const out = process(in, 0.0f, 0.0f, unused);
        ASSERT_EQ(out.size(), in.size());
        // Samples that stay at or below 0.8 after the gain scale linearly.
        float const gain = std::pow(10.0f, c.expected_gain_db / 20.0f);
        for (std::size_t i = 0; i < in.size(); ++i) {
            float const u = in[i] * gain;
            if (std::fabs(u) <= 0.8f) {
                ASSERT_NEAR(out[i], u, 1e-4f * std::fabs(u) + 1e-7f) << c.reference_db << " at " << i;
            }
            ASSERT_LE(std::fabs(out[i]), 1.0f);
        }
    }

    // Already at -18 dBFS: returned sample for sample.
    auto const settled = tone(16000, amplitude_for_db(-18.0f));
    DelayOnlySuppressor unused;
    EXPECT_EQ(process(settled, 0.0f, 0.0f, unused), settled);
    // Too short for a reference: unchanged even with focus on.
    auto const short_one = tone(1280, 0.01f);
    EXPECT_EQ(process(short_one, 0.0f, 1.0f, unused), short_one);
    EXPECT_TRUE(process({}, 1.0f, 1.0f).empty());
}

TEST(AudioFilterSuppression, DelayIsCompensatedAndMixedByStrength)
{
    // With a pass-through suppressor the filtered share reproduces the input; the padded end,
    // whose delayed window lies beyond the 48 kHz signal, comes out as 0.
    auto const in = tone(16000, amplitude_for_db(-18.0f), 300.0f);
    {
        DelayOnlySuppressor identity;
        auto const out = process(in, 1.0f, 0.0f, identity);
        for (std::size_t k = 0; k + 160 < in.size(); ++k) {
            float const next = k + 1 < in.size() ? in[k + 1] : in[k];
            float const expected = (in[k] * 3 + (next - in[k]) * (1.0f / 3 + 2.0f / 3)) / 3;
            ASSERT_NEAR(out[k], expected, 1e-5f) << k;
        }
        for (std::size_t k = in.size() - 160; k < in.size(); ++k)
            ASSERT_EQ(out[k], 0.0f) << k;
    }
    {
        DelayOnlySuppressor identity;
        auto const out = process(in, 0.5f, 0.0f, identity);
        EXPECT_NEAR(out.back(), in.back() * 0.5f, 1e-6f);
    }
}

TEST(AudioFilterFocus, AttenuatesQuietBlocksAfterTheHold)
{
    // 40 loud blocks at -20 dBFS (the reference), then 40 blocks at -40 dBFS.
    auto loud = tone(40 * 320, amplitude_for_db(-20.0f));
    auto quiet = tone(40 * 320, amplitude_for_db(-40.0f));
    std::vector<float> in = loud;
    in.insert(in.end(), quiet.begin(), quiet.end());
    // Focus only: compare before normalisation by undoing its known gain of 2 dB.
    DelayOnlySuppressor unused;
    auto const out = process(in, 0.0f, 1.0f, unused);
    float const normalise = std::pow(10.0f, 2.0f / 20.0f);
    float const a = std::pow(10.0f, -26.0f / 20.0f);
    // The 10 blocks after the last loud one stay open (the 10th ramps towards the attenuation).
    for (std::size_t k = 40 * 320; k < 49 * 320; ++k)
        ASSERT_NEAR(out[k], in[k] * normalise, 1e-5f) << k;
    for (std::size_t k = 50 * 320; k < in.size(); ++k)
        ASSERT_NEAR(out[k], in[k] * a * normalise, 1e-5f) << k;
    // Halfway through the ramping block the gain is the mean of the two.
    std::size_t const mid = 49 * 320 + 160;
    ASSERT_NEAR(out[mid], in[mid] * (1.0f + a) / 2 * normalise, 1e-5f);
}

TEST(AudioFilterSuppression, RealSuppressorLowersNoiseBetweenSpeech)
{
    // Steady white noise at -40 dBFS with a loud tone in the middle second.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, std::pow(10.0f, -40.0f / 20.0f));
    std::vector<float> in(48000);
    for (auto& x : in)
        x = noise(random);
    auto const voice = tone(16000, 0.3f, 220.0f);
    for (std::size_t i = 0; i < voice.size(); ++i)
        in[16000 + i] += voice[i];
    auto suppressor = make_noise_suppressor();
    auto const out = process(in, 1.0f, 0.0f, *suppressor);
    ASSERT_EQ(out.size(), in.size());
    // Compare the noise-only tail to the voiced middle, which normalisation scales alike.
    std::span<float const> o(out);
    std::span<float const> i(in);
    float const before = rms_db(i.subspan(40000, 6000)) - rms_db(i.subspan(20000, 8000));
    float const after = rms_db(o.subspan(40000, 6000)) - rms_db(o.subspan(20000, 8000));
    EXPECT_LT(after, before - 6.0f) << "noise to voice: " << before << " dB before, " << after << " dB after";
}
