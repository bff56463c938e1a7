// Recordings through the real capture stack.

#include "recording_fixture.hpp"

#include "audio_feedback/output_mute.hpp"
#include "support/log_capture.hpp"

using namespace korvid;
using namespace korvid::managers::audio;
using namespace korvid::testing;
using namespace std::chrono_literals;

TEST_F(Recording, StopReturnsExactlyTheFedSamplesIncludingTheExtraBuffer)
{
    m_server->start_feeding(distinct);
    // 300 ms are 4800 samples at 16 kHz. The size check below asks for 4000, which leaves 50 ms of
    // room between the counter and the stop request.
    auto& audio = manager([](auto& s) { s.extra_recording_buffer_ms = 300; });
    record(16000);
    // Taken before the stop, so whatever the recording holds beyond it arrived during the extra
    // buffer.
    auto const live_at_stop = m_live_samples.load();
    auto const started = std::chrono::steady_clock::now();
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    // stop_recording blocks until the extra buffer has passed, so its caller waits at least that
    // long.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(samples);
    // The extra buffer kept recording: about 300 ms more than at the stop request.
    EXPECT_GE(samples->size(), live_at_stop + 4000);
    // The live callback and the returned recording must have seen the same samples, the extra
    // buffer included.
    EXPECT_EQ(samples->size(), m_live_samples.load());
    auto const fed = m_server->fed();
    EXPECT_TRUE(place(fed, *samples).has_value()) << "the recording is not a contiguous run of the fed samples";
    EXPECT_FALSE(audio.is_recording());
    EXPECT_FALSE(audio.last_recording_silent());
    // On demand without the lazy close: the stream closes after the recording.
    EXPECT_FALSE(audio.stream_is_open());
}

TEST_F(Recording, LevelsOfAToneLandInItsBand)
{
    // 1406 Hz is bin 45, amid band 8 (bins 41 to 48); quiet enough that no band saturates.
    m_server->start_feeding([](std::uint64_t n) { return tone(n, 1406.0); });
    auto& audio = manager();
    record(8000);
    (void)audio.stop_recording("ptt", audio.cancel_generation());
    std::lock_guard lock(m_levels_mutex);
    // One set of levels covers 512 samples, so the 8000 recorded ones give about 15 sets, and 10
    // leave a margin.
    ASSERT_GE(m_levels.size(), 10u);
    auto const& levels = m_levels.back();
    ASSERT_EQ(levels.size(), 16u);
    // The distance from the beginning is the band number, counted from 0.
    auto const loudest = std::max_element(levels.begin(), levels.end()) - levels.begin();
    EXPECT_EQ(loudest, 8);
    EXPECT_GT(levels[8], 0.3f);
    EXPECT_LT(levels[0], 0.2f);
    EXPECT_LT(levels[15], 0.2f);
}

TEST_F(Recording, ShortRecordingsArePaddedAndSilenceIsReported)
{
    // Exact zeros, since that is what counts as silence: even a faint signal would be audio that
    // was heard.
    m_server->start_feeding([](std::uint64_t) { return 0.0f; });
    auto& audio = manager();
    record(1600);
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    // 1600 samples are a tenth of a second, and the result is filled up to the fixed length. The
    // filling is zeros like the feed, so the whole result can be checked as one.
    ASSERT_EQ(samples->size(), kPaddedRecordingLength);
    EXPECT_TRUE(std::all_of(samples->begin(), samples->end(), [](float s) { return s == 0.0f; }));
    EXPECT_TRUE(audio.last_recording_silent());
}

TEST_F(Recording, StartStopAndCancelRules)
{
    m_server->start_feeding(distinct);
    auto& audio = manager([](auto& s) { s.lazy_stream_close = true; });
    record(1600);
    // The refusal comes from the recording in progress and holds for a different binding too.
    auto second = audio.try_start_recording("other", VadMode::Off);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Already recording");
    EXPECT_FALSE(audio.stop_recording("other", audio.cancel_generation())) << "another binding stops nothing";
    EXPECT_TRUE(audio.is_recording());

    // Noted before the cancel, as a caller would do when it asks for the stop. The cancel makes
    // this value outdated, and stop_recording then returns nothing for it.
    auto const noted = audio.cancel_generation();
    auto const epoch = audio.recording_epoch();
    EXPECT_TRUE(audio.cancel_recording());
    EXPECT_FALSE(audio.is_recording());
    // A cancel also moves the epoch on, so work started for the old recording can tell that it is
    // outdated.
    EXPECT_GT(audio.recording_epoch(), epoch);
    EXPECT_FALSE(audio.stop_recording("ptt", noted)) << "a cancelled recording returns nothing";
    EXPECT_FALSE(audio.cancel_recording()) << "nothing left to cancel";

    // The lazy close keeps the stream for the next recording, then closes it when idle.
    EXPECT_TRUE(audio.stream_is_open());
    // The count from the cancelled recording already reaches 1600, so without this reset record()
    // would not wait for new samples.
    m_live_samples = 0;
    record(1600);
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_TRUE(audio.stream_is_open());
    // The manager closes an idle stream after 300 ms here. The 10 s are just the limit of the
    // wait.
    EXPECT_TRUE(eventually([&] { return !audio.stream_is_open(); }, 10s));
}

TEST_F(Recording, AnUnloadedSourceKeepsTheSamplesSoFar)
{
    m_server->start_feeding(distinct);
    korvid::testing::LogCapture logs;
    auto& audio = manager([](auto& s) { s.always_on_microphone = true; });
    EXPECT_TRUE(audio.stream_is_open());
    // Over a second, so the result is not padded.
    record(17600);
    // Removes the microphone from the running daemon in the middle of the recording. Zero is the
    // exit status of a successful pactl.
    ASSERT_EQ(m_server->pactl({ "unload-module", "module-pipe-source" }), 0);
    // The recording ends at the failure; nothing arrives after it.
    ASSERT_TRUE(eventually([&] {
        // Each try compares the counter over 400 ms and succeeds once it stands still, so kept is
        // read when no more samples arrive.
        auto const before = m_live_samples.load();
        std::this_thread::sleep_for(400ms);
        return m_live_samples.load() == before;
    }));
    auto const kept = m_live_samples.load();
    // The failure ended the capture but not the binding's claim, so the normal stop still hands
    // over what was recorded.
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GE(samples->size(), 17600u);
    EXPECT_EQ(samples->size(), kept);
    EXPECT_TRUE(place(m_server->fed(), *samples).has_value());
    EXPECT_FALSE(logs.matching("Recording cut short by a microphone failure").empty());
}

TEST_F(Recording, OutputMuteIsRestoredUnlessItWasMutedBefore)
{
    auto& audio = manager([](auto& s) { s.always_on_microphone = true; });
    ASSERT_TRUE(audio.stream_is_open());
    // Both starting states are needed: after the recording the output must return to what it was,
    // not simply to unmuted.
    for (bool before : { false, true }) {
        SCOPED_TRACE(before);
        korvid::testing::LogCapture logs;
        ASSERT_TRUE(audio_feedback::set_output_mute(before));
        // The mute is tied to a generation, and one step ahead stands for a recording that is not
        // the current one.
        auto const generation = audio.recording_generation();
        // A recording that is no longer current mutes nothing.
        EXPECT_FALSE(audio.mute_output_for_recording(generation + 1));
        EXPECT_EQ(*audio_feedback::output_muted(), before);
        ASSERT_TRUE(audio.mute_output_for_recording(generation));
        EXPECT_EQ(*audio_feedback::output_muted(), true);
        // Muted once: a second ask keeps the state found first.
        EXPECT_FALSE(audio.mute_output_for_recording(generation));
        // The second restore below finds nothing left to undo, which the single log line counted
        // further down confirms.
        audio.restore_output_mute();
        EXPECT_EQ(*audio_feedback::output_muted(), before);
        audio.restore_output_mute();
        auto const prev = before ? "Some(true)" : "Some(false)";
        EXPECT_EQ(logs.matching(fmt::format("Mute applied (prev_muted={})", prev)).size(), 1u);
        // The shorter text also matches the longer line checked next, so a count of one for both
        // means a single removal in all.
        EXPECT_EQ(logs.matching("Mute removed").size(), 1u);
        EXPECT_EQ(logs.matching(fmt::format("Mute removed (restored prev_muted={})", prev)).size(), 1u);
    }
    // Without an open stream the mute is refused even for the current generation.
    audio.stop_microphone_stream();
    EXPECT_FALSE(audio.mute_output_for_recording(audio.recording_generation()));
    // Still muted from the last round of the loop, which began and ended in that state.
    EXPECT_EQ(*audio_feedback::output_muted(), true);
}

TEST_F(Recording, UnreachableServerIsAnErrorNotAWait)
{
    // Replaces the address from SetUp with a socket path that does not exist. TearDown removes the
    // variable again.
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto const started = std::chrono::steady_clock::now();
    auto muted = audio_feedback::output_muted();
    EXPECT_FALSE(muted);
    // An upper limit on the whole call, so a client that keeps waiting for the server fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
