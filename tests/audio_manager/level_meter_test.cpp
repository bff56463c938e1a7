/*
 * Checks the path from raw samples to the overlay's level display in two halves. AudioVisualizer
 * gathers 16 kHz samples into windows of 512 and turns each full window into 16 band levels.
 * MicLevelEmitter then decides whether a set of levels is sent as an event, depending on the
 * overlay switch and on a clock the test moves by hand.
 */
#include "managers/audio/level_meter.hpp"
#include "events/event_names.hpp"
#include "utils/json.hpp"

#include "support/recording_sinks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace korvid;
using namespace korvid::managers::audio;

namespace {

std::vector<float> tone(double hz, std::size_t count, float amplitude = 0.5f)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / 16000.0));
    return samples;
}

}

TEST(LevelMeter, BandTableFollowsTheSquareLaw)
{
    // Half-open ranges of transform bins, each starting where the previous one ends, so no bin is
    // skipped or counted twice.
    std::array<std::pair<std::size_t, std::size_t>, 16> const expected { { { 12, 13 }, { 13, 14 }, { 14, 16 }, { 16, 20 },
        { 20, 24 }, { 24, 29 }, { 29, 34 }, { 34, 41 }, { 41, 49 }, { 49, 57 }, { 57, 67 }, { 67, 77 }, { 77, 88 },
        { 88, 101 }, { 101, 114 }, { 114, 128 } } };
    EXPECT_EQ(AudioVisualizer::band_ranges(), expected);
}

TEST(LevelMeter, SilenceAndTones)
{
    AudioVisualizer meter;
    auto silent = meter.compute_level_bands(std::vector<float>(512, 0.0f));
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, std::vector<float>(16, 0.0f));

    // A constant offset is removed before the transform.
    auto offset = meter.compute_level_bands(std::vector<float>(512, 0.3f));
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, std::vector<float>(16, 0.0f));

    struct Case {
        double hz;
        long band;
    };
    // With 512 samples at 16 kHz a bin is 31.25 Hz wide. 547 Hz falls at bin 17.5, inside { 16, 20
    // }, which is band 3; 1406 Hz is near bin 45 in band 8, and 3750 Hz is bin 120 in band 15.
    for (auto const c : { Case { 547.0, 3 }, Case { 1406.0, 8 }, Case { 3750.0, 15 } }) {
        SCOPED_TRACE(c.hz);
        // Quiet enough that no band saturates at 1.
        auto levels = meter.compute_level_bands(tone(c.hz, 512, 0.02f));
        ASSERT_TRUE(levels);
        EXPECT_EQ(std::max_element(levels->begin(), levels->end()) - levels->begin(), c.band);
        for (float level : *levels) {
            EXPECT_GE(level, 0.0f);
            EXPECT_LE(level, 1.0f);
        }
    }
}

TEST(LevelMeter, GathersWholeWindowsAndDropsTheRest)
{
    AudioVisualizer meter;
    auto const chunk = tone(1000.0, 480);
    int results = 0;
    // Two chunks make 960 samples: one window of 512 is used and the other 448 are discarded.
    // Carrying them over would give 5 results from the 2880 samples instead of 3.
    for (int i = 0; i < 6; ++i)
        results += meter.compute_level_bands(chunk).has_value();
    EXPECT_EQ(results, 3) << "480-sample chunks give one result every second chunk";
    // The 448 samples beyond the window were dropped: 64 more do not complete a window.
    EXPECT_FALSE(meter.compute_level_bands(std::vector<float>(64, 0.1f)));
}

TEST(MicLevel, GateThenThrottleOnTheWallClock)
{
    auto events = std::make_shared<korvid::testing::RecordingEvents>();
    auto clock = std::make_shared<utils::ManualClock>(1'000'000);
    MicLevelEmitter emit(events, clock);
    std::vector<float> const levels { 0.25f, 0.1f };

    // The switch is set through a free function and not on the emitter, so the test sets it
    // explicitly. The blocked call must not start the throttle: the next one, at the same instant,
    // has to send.
    set_overlay_enabled(false);
    emit(levels);
    EXPECT_EQ(events->count(::korvid::events::MicLevel::name), 0u);

    set_overlay_enabled(true);
    emit(levels);
    clock->advance(std::chrono::milliseconds(20));
    emit(levels);
    EXPECT_EQ(events->count(::korvid::events::MicLevel::name), 1u) << "two results 20 ms apart send one event";
    // 20 + 13 ms reaches the 33 ms interval exactly, which is enough. The call suppressed at 20 ms
    // did not restart the interval.
    clock->advance(std::chrono::milliseconds(13));
    emit(levels);
    EXPECT_EQ(events->count(::korvid::events::MicLevel::name), 2u);
    EXPECT_EQ(json::dump(events->events(::korvid::events::MicLevel::name).back()), "[0.25,0.1]");
    for (auto const& event : events->events())
        EXPECT_EQ(event.window, std::optional<std::string>("recording_overlay")) << "the levels go to the overlay alone";

    // A clock set back suppresses levels until it has caught up.
    clock->set_unix_ms(1'000'033 - 5000);
    emit(levels);
    // The last event went out at 1'000'033. Neither the call at the earlier time nor this one, 32
    // ms after that event, sends or moves the reference, so 33 ms is again the first moment that
    // passes.
    clock->set_unix_ms(1'000'033 + 32);
    emit(levels);
    EXPECT_EQ(events->count(::korvid::events::MicLevel::name), 2u);
    clock->set_unix_ms(1'000'033 + 33);
    emit(levels);
    EXPECT_EQ(events->count(::korvid::events::MicLevel::name), 3u);
}
