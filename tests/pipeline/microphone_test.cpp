// The microphone and the sound output around a dictation: a mute that ends with its dictation,
// a microphone that sends only digital silence, the output mute against a stop that lands
// while it is being applied, and words spoken at the press while the start is slow.

#include "pipeline_fixture.hpp"

#include "audio_feedback/output_mute.hpp"

namespace korvid::testing {
namespace {

using A = ShortcutActivation;
using notices::NoticeCode;

class Microphone : public PipelineTest {
protected:
    void TearDown() override
    {
        PipelineTest::TearDown();
        managers::audio::mic_muted() = false;
    }

    // A toggle press; the coordinator takes a press that follows the last one within its
    // debounce window for a bounce, so the press is stamped past that window.
    void press()
    {
        std::this_thread::sleep_until(m_last_press + transcription_coordinator::kDebounce + 1ms);
        key("transcribe", true, A::Toggle);
        m_last_press = std::chrono::steady_clock::now();
    }

    void dictate(std::string const& words)
    {
        press();
        speak(words);
        press();
    }

    std::chrono::steady_clock::time_point m_last_press {};

    // Whether a notice of that code was raised after the first `skip` ones.
    bool raised(NoticeCode code, std::size_t skip = 0) const
    {
        auto const all = m_notices->raised();
        return std::any_of(all.begin() + std::ptrdiff_t(std::min(skip, all.size())), all.end(),
            [&](auto const& notice) { return notice.code == code; });
    }
};

TEST_F(Microphone, MuteOfAnEarlierDictationDoesNotCarryIntoTheNext)
{
    auto target = focused_target();
    // The overlay's mute button was left on when the last dictation ended.
    managers::audio::mic_muted() = true;
    dictate("hello world");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello world" });
    EXPECT_FALSE(managers::audio::mic_muted().load());
}

TEST_F(Microphone, OnlyDigitalSilencePastesNothingAndSaysSo)
{
    for (bool detector : { false, true }) {
        SCOPED_TRACE(detector ? "compact detector" : "no detector");
        auto const notices_before = m_notices->raised().size();
        change_settings([&](settings::AppSettings& s) { s.vad_enabled = detector; });
        m_app->recording->clear_vad();
        LogCapture log;
        auto target = focused_target();
        auto const completions = m_events->count("transcription-complete-event");
        press();
        ASSERT_TRUE(eventually([&] { return m_app->recording->is_recording(); }, 60s)) << log.all_text();
        // Two seconds of the source's zeros reach the recording.
        auto const fed = m_pulse->fed().size();
        ASSERT_TRUE(eventually([&] { return m_pulse->fed().size() > fed + 32000; }, 60s));
        press();
        auto const complete = wait_for_completion(completions + 1);

        EXPECT_EQ(complete["outcome"], "silent");
        EXPECT_TRUE(raised(NoticeCode::MicrophoneSilent, notices_before));
        EXPECT_FALSE(log.matching("The microphone sent only digital silence; nothing was transcribed").empty());
        EXPECT_TRUE(target->pasted().empty()) << ::testing::PrintToString(target->pasted());
        EXPECT_TRUE(history_entries().empty());
        if (detector) {
            // The detector let none of the zeros through.
            EXPECT_FALSE(log.matching("Recording produced no audio samples").empty()) << log.all_text();
        }
    }
}

TEST_F(Microphone, StopWhileTheOutputIsBeingMutedLeavesItAsItWas)
{
    change_settings([](settings::AppSettings& s) {
        s.mute_while_recording = true;
        s.always_on_microphone = true;
    });
    ASSERT_TRUE(m_app->recording->update_microphone_mode_task(managers::audio::MicrophoneMode::AlwaysOn));
    ASSERT_TRUE(m_app->recording->stream_is_open());
    ASSERT_TRUE(audio_feedback::set_output_mute(false));

    LogCapture log;
    std::atomic<bool> in_step { false };
    // The stop is pressed while the mute step runs; the step goes on once the stop has
    // returned, or after a bound when the stop waits for it.
    m_in_output_mute_step = [&] {
        in_step = true;
        eventually([&] { return log.contains_text("TranscribeAction::stop completed"); }, 2s);
    };
    auto target = focused_target();
    press();
    ASSERT_TRUE(eventually([&] { return in_step.load(); }, 60s));
    press();
    wait_for_completion();

    EXPECT_FALSE(log.matching("Mute applied (prev_muted=Some(false))").empty()) << log.all_text();
    EXPECT_FALSE(log.matching("Mute removed (restored prev_muted=Some(false))").empty()) << log.all_text();
    auto const muted = audio_feedback::output_muted();
    ASSERT_TRUE(muted) << muted.error().message();
    EXPECT_FALSE(*muted) << "the output stays muted after the dictation";
}

// The user speaks at once after the press while a step of the start stalls: the words are in
// the recording, whether the stream was open already or opens with this dictation.
TEST_F(Microphone, WordsSpokenWhileASlowStartRunsAreRecorded)
{
    using managers::audio::MicrophoneMode;
    for (auto mode : { MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand }) {
        SCOPED_TRACE(mode == MicrophoneMode::AlwaysOn ? "stream open before the press" : "stream opened by the press");
        ASSERT_TRUE(m_app->recording->update_microphone_mode_task(mode));
        ASSERT_EQ(m_app->recording->stream_is_open(), mode == MicrophoneMode::AlwaysOn);
        LogCapture log;
        std::atomic<bool> spoken { false };
        m_in_tray = [&](actions::TrayState state) {
            if (state != actions::TrayState::Recording)
                return;
            // The microphone is opening while the start goes on; the words go in once it is
            // open, and only then does this step of the start end.
            EXPECT_TRUE(eventually([&] { return m_app->recording->stream_is_open(); }, 20s)) << "the start did not open the microphone";
            spoken = m_microphone.play(*m_pulse, transcribe::fixtures::tone_audio("hello world"));
        };
        auto target = focused_target();
        auto const completions = m_events->count("transcription-complete-event");
        press();
        ASSERT_TRUE(eventually([&] { return m_app->recording->is_recording(); }, 60s)) << log.all_text();
        EXPECT_TRUE(spoken.load());
        m_in_tray = {};
        std::this_thread::sleep_for(200ms);
        press();
        EXPECT_EQ(wait_for_completion(completions + 1)["outcome"], "typed") << log.all_text();
        EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
        EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello world" }) << log.all_text();
    }
}

}
}
