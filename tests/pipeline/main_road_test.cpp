// One dictation from a key press to pasted text, through every real part.

#include "pipeline_fixture.hpp"
#include "utils/json.hpp"

#include "audio_toolkit/audio/wav_reader.hpp"

#include <ctime>
#include <fstream>

namespace korvid::testing {
namespace {

using A = ShortcutActivation;

// Reads a text file into its lines, without their line ends. A file that cannot be opened gives an
// empty list, so a caller's check on the count fails plainly before it looks at the first line.
std::vector<std::string> lines_of(fs::path const& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Push-to-talk records from the key's press to its release, so both are sent here, with the words
// spoken in between. The release alone ends the recording.
TEST_F(PipelineTest, PushToTalkWithPostProcessingPastesTheProvidersAnswer)
{
    ProviderServer provider;
    provider.replies({ Reply { 200, chat_answer("Hello, world.") } });
    use_provider(provider);
    auto target = focused_target();

    key("transcribe_with_post_process", true, A::PushToTalk);
    speak("hello world");
    key("transcribe_with_post_process", false, A::PushToTalk);
    auto const complete = wait_for_completion();

    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_GT(complete["audio_seconds"].get<double>(), 0.5);
    EXPECT_GE(complete["wait_seconds"].get<double>(), 0.0);
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "Hello, world." });
    // The whole list can be compared because pipeline_events() folds a run of stream-text events
    // into one, however many partial texts arrive. There is no "state:locked" here, since a held
    // key never locks the recording on.
    EXPECT_EQ(pipeline_events(), (std::vector<std::string> { "state:started", "stream-text", "state:stopped", "complete:typed" }));

    // The provider saw the recognised text; the history keeps both texts and the recording.
    auto const requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("hello world"), std::string::npos) << requests[0].body;
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].transcription_text, "hello world");
    EXPECT_NEAR(double(entries[0].timestamp), double(std::time(nullptr)), 120.0) << "stamped when it was stored";
    EXPECT_EQ(entries[0].post_processed_text, "Hello, world.");
    EXPECT_TRUE(entries[0].post_process_requested);
    auto const wav = m_app->history->recording_path(entries[0].file_name);
    EXPECT_TRUE(entries[0].file_name.starts_with("korvid-")) << entries[0].file_name;
    auto const samples = audio_toolkit::audio::read_speech_wav(wav.string());
    ASSERT_TRUE(samples) << samples.error().message();
    // The recording holds 16000 samples a second, so 24000 samples are 1.5 seconds. The tolerance
    // covers only rounding: the stored file and the completion event must agree to the sample.
    EXPECT_NEAR(double(samples->size()) / 16000.0, complete["audio_seconds"].get<double>(), 1e-9);
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);
}

// Toggle with the product's clean-up on: the clean-up pipeline asks the same provider and the
// paste writes the latency line.
TEST_F(PipelineTest, ToggleWithCleanUpWritesTheLatencyLine)
{
    ProviderServer provider;
    // A handler in place of a fixed list of replies, because this test makes no claim about how
    // many requests the clean-up sends.
    provider.handler([](RecordedRequest const&) { return Reply { 200, chat_answer("Die Katze sitzt auf der Matte.") }; });
    use_provider(provider);
    change_settings([](settings::AppSettings& s) {
        s.korvid.enabled = true;
        // With a minimum of one word, the six words spoken below are enough for the language model
        // to be asked.
        s.korvid.min_words_for_llm = 1;
    });
    auto target = focused_target();

    key("transcribe", true, A::Toggle);
    speak("the cat sat on the mat");
    key("transcribe", true, A::Toggle);
    auto const complete = wait_for_completion();

    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_EQ(pipeline_events(), (std::vector<std::string> { "state:started", "state:locked", "stream-text", "state:stopped", "complete:typed" }));
    // The log is read only after the text has arrived in the window. Reading it right after the
    // completion event could come too early for a line that is written with the paste.
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    auto const lines = lines_of(m_data / actions::kLatencyLogFile);
    ASSERT_EQ(lines.size(), 1u);
    auto const line = Json::parse(lines[0]);
    // These two checks work on the raw text because the order of the keys matters: "zeit" opens
    // the line and "app" follows directly on "modus". The lookups by name below would pass in any
    // order.
    EXPECT_TRUE(lines[0].starts_with("{\"zeit\":\"")) << lines[0];
    EXPECT_NE(lines[0].find("\",\"modus\":\"diktat\",\"app\":"), std::string::npos) << lines[0];
    EXPECT_EQ(line["modus"], "diktat");
    // The spoken sentence and the provider's answer both have six words, so the count is the same
    // for either text.
    EXPECT_EQ(line["woerter"], 6);
    EXPECT_TRUE(line["einfuegen_ms"].is_number_unsigned()) << lines[0];
    EXPECT_TRUE(line["gesamt_ms"].is_number_unsigned()) << lines[0];
    EXPECT_TRUE(line["asr_ms"].is_number_unsigned()) << lines[0];
    EXPECT_NEAR(line["audio_s"].get<double>(), complete["audio_seconds"].get<double>(), 1e-9);
    EXPECT_EQ(line["llm_ok"], true);
}

// Hold-or-toggle: a short tap locks the recording on, the next press ends it.
TEST_F(PipelineTest, HoldOrToggleTapLocksAndTheNextPressStops)
{
    // The release comes about 100 ms after the press, under the threshold of 300 ms, and so counts
    // as a tap. A release stamped after the threshold would be the end of a hold and would stop
    // the recording before the words are spoken.
    auto target = focused_target();
    key("transcribe", true, A::HoldOrToggle, 300ms);
    std::this_thread::sleep_for(100ms);
    key("transcribe", false, A::HoldOrToggle, 300ms);
    speak("one two three");
    // The key has been up since before the words were played, so only the lock can still be
    // keeping the recording on.
    EXPECT_TRUE(m_app->recording->is_recording());
    key("transcribe", true, A::HoldOrToggle, 300ms);
    auto const complete = wait_for_completion();
    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "one two three" });
    auto const events = pipeline_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "state:started");
    EXPECT_EQ(events[1], "state:locked");
    EXPECT_EQ(events.back(), "complete:typed");
}

}
}
