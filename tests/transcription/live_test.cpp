// Live transcription through the real worker and the reference engine: a streaming model's text
// arrives as "stream-text-event" while the audio is fed, a model that cannot stream is decoded in
// chunks while recording, and every failure of the live path falls back to batch.

#include "manager_fixture.hpp"
#include "events/event_names.hpp"
#include "utils/json.hpp"

#include "managers/transcription/live/live_transcription.hpp"
#include "support/eventually.hpp"

using namespace korvid;
using namespace korvid::managers::transcription;
using namespace korvid::managers::transcription::testing_support;
using transcribe::fixtures::tone_audio;

namespace {

[[maybe_unused]] int const g_engine_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

// Feeds the audio as a capture would, in 100 ms chunks.
void feed(TranscriptionManager& manager, std::vector<float> const& audio, std::size_t chunk = 1600)
{
    auto sink = manager.live_sample_sink();
    for (std::size_t at = 0; at < audio.size(); at += chunk)
        sink(std::span<float const>(audio).subspan(at, std::min(chunk, audio.size() - at)));
}

std::string outcome_text(LiveOutcome const& outcome)
{
    if (auto* finished = std::get_if<LiveOutcome::Finished>(&outcome.value))
        return finished->raw.text;
    if (auto* stopped = std::get_if<LiveOutcome::Stopped>(&outcome.value))
        return "stopped: " + run_error_text(stopped->error);
    return "fallback";
}

class LiveTest : public ManagerTest {
protected:
    struct Model {
        bool streaming { true };
        bool long_form { false };
        std::string faults {};
    };
    TranscriptionManager& start_with(std::string const& id, Model const& model, bool long_form_chunking = true)
    {
        transcribe::fixtures::ModelOptions options;
        options.streaming = model.streaming;
        options.long_form = model.long_form;
        options.faults = model.faults;
        add_model(id, options);
        change_settings([&](settings::AppSettings& s) {
            s.selected_model = id;
            s.selected_language = "en";
            s.long_form_chunking = long_form_chunking;
            s.vad_backend = settings::VadBackend::Earshot;
        });
        auto& manager = start();
        EXPECT_TRUE(manager.load_model(id));
        return manager;
    }

    // The live thread has ended and given up its token.
    static void wait_until_idle(TranscriptionManager& manager)
    {
        EXPECT_TRUE(korvid::testing::eventually([&] { return manager.active_stream_token() == 0; }));
    }
};

}

TEST_F(LiveTest, StreamedTextArrivesInOrderAndFinalizes)
{
    auto& manager = start_with("tone", { .streaming = true });
    LogCapture log;
    manager.start_stream();
    EXPECT_NE(manager.active_stream_token(), 0u);
    auto const audio = tone_audio("uhm the cat sat on the mat");
    feed(manager, audio);
    auto const outcome = manager.finish_live(audio.size());
    ASSERT_EQ(outcome_text(outcome), "uhm the cat sat on the mat");
    wait_until_idle(manager);
    EXPECT_FALSE(manager.live_running());
    EXPECT_EQ(log.matching("Live streaming transcription started (model 'tone'").size(), 1u);
    EXPECT_EQ(log.matching("Live preview finalized in").size(), 1u);

    // Every update carries the engine's split; committed text only grows, and it ends with
    // (part of) the words in order.
    auto const events = m_recorder->events(::korvid::events::StreamText::name);
    ASSERT_GE(events.size(), 2u);
    std::string committed_before;
    for (auto const& event : events) {
        ASSERT_EQ(event.size(), 2u) << event.dump();
        auto const committed = event["committed"].get<std::string>();
        EXPECT_TRUE(committed.starts_with(committed_before)) << committed_before << " -> " << committed;
        committed_before = committed;
    }
    EXPECT_FALSE(committed_before.empty());
    auto const last = events.back();
    EXPECT_TRUE(std::string("uhm the cat sat on the mat")
                    .starts_with(last["committed"].get<std::string>() + last["tentative"].get<std::string>()));

    // The live transcript takes the place of a batch run and is cleaned the same way.
    auto raw = std::get<LiveOutcome::Finished>(outcome.value).raw;
    auto live = manager.transcribe(std::chrono::steady_clock::now(), audio, raw);
    auto batch = manager.transcribe(std::chrono::steady_clock::now(), audio, std::nullopt);
    EXPECT_EQ(text_of(live), "the cat sat on the mat");
    EXPECT_EQ(text_of(live), text_of(batch));
}

TEST_F(LiveTest, FailuresOfTheLivePathFallBackToBatch)
{
    // The engine fails the finalisation: no detail, so batch.
    {
        auto& manager = start_with("broken", { .streaming = true, .faults = "finalize=6" });
        LogCapture log;
        manager.start_stream();
        auto const audio = tone_audio("hello there");
        feed(manager, audio);
        EXPECT_EQ(outcome_text(manager.finish_live(audio.size())), "fallback");
        EXPECT_EQ(log.matching("Live transcription could not be finalized; falling back to batch transcription").size(), 1u);
        wait_until_idle(manager);
    }
    m_manager.reset();
    // Silence gives no text: batch.
    {
        auto& manager = start_with("tone", { .streaming = true });
        LogCapture log;
        manager.start_stream();
        auto const audio = transcribe::fixtures::silence(1.0);
        feed(manager, audio);
        EXPECT_EQ(outcome_text(manager.finish_live(audio.size())), "fallback");
        EXPECT_EQ(log.matching("Live transcription produced no text; retrying in batch").size(), 1u);
        wait_until_idle(manager);

        // A cancellation before the finalisation stops the work instead of retrying it.
        manager.start_stream();
        feed(manager, tone_audio("one two"));
        ASSERT_TRUE(korvid::testing::eventually([&] { return manager.live_running(); }));
        ++manager.engine_state().cancel_generation;
        EXPECT_EQ(outcome_text(manager.finish_live(1)), "stopped: transcription was cancelled");
        wait_until_idle(manager);

        // Stop: no answer is owed, the engine stream is reset, and a later finish finds no feed.
        manager.start_stream();
        feed(manager, tone_audio("three"));
        manager.stop_live_sample_feed();
        wait_until_idle(manager);
        EXPECT_EQ(outcome_text(manager.finish_live(1)), "fallback");
        EXPECT_FALSE(manager.live_running());
    }
}

TEST_F(LiveTest, OneWorkerAtATime)
{
    auto& manager = start_with("tone", { .streaming = true });
    LogCapture log;
    manager.start_stream();
    auto const token = manager.active_stream_token();
    manager.start_stream();
    EXPECT_EQ(log.matching("start_stream called while a stream worker is already active").size(), 1u);
    EXPECT_EQ(manager.active_stream_token(), token);
    auto const audio = tone_audio("still here");
    feed(manager, audio);
    EXPECT_EQ(outcome_text(manager.finish_live(audio.size())), "still here");
    wait_until_idle(manager);
    manager.start_stream();
    EXPECT_EQ(manager.active_stream_token(), token + 1);
    manager.stop_live_sample_feed();
    wait_until_idle(manager);
}

TEST_F(LiveTest, ModelsThatCannotStreamGetNoLiveModeWithoutChunking)
{
    // Chunking off, or a model that takes long audio itself: the thread leaves at once.
    for (auto [long_form, chunking] : { std::pair { false, false }, std::pair { true, true } }) {
        auto& manager = start_with("plain", { .streaming = false, .long_form = long_form }, chunking);
        manager.start_stream();
        wait_until_idle(manager);
        EXPECT_FALSE(manager.live_feed()->worker_active.load());
        EXPECT_EQ(outcome_text(manager.finish_live(1)), "fallback");
        m_manager.reset();
    }
}

TEST_F(LiveTest, LongFormChunksAreDecodedWhileRecordingAndMergeLikeBatch)
{
    auto& manager = start_with("short", { .streaming = false, .long_form = false });
    change_settings([](settings::AppSettings& s) { s.filler_word_removal_enabled = false; });
    auto const [audio, words] = long_speech();
    LogCapture log;
    manager.start_stream();
    feed(manager, audio);
    // Chunks are cut and decoded while the feed goes on, before the stop.
    EXPECT_TRUE(korvid::testing::eventually([&] { return log.matching("Decoded long-form chunk 1 ").size() == 1; },
        std::chrono::seconds(120)));
    auto const outcome = manager.finish_live(audio.size());
    ASSERT_TRUE(std::holds_alternative<LiveOutcome::Finished>(outcome.value)) << outcome_text(outcome);
    EXPECT_EQ(log.matching("Live long-form chunking started (model 'short')").size(), 1u);
    EXPECT_EQ(log.matching("chunks were decoded while recording").size(), 1u);
    wait_until_idle(manager);

    auto live = manager.transcribe(std::chrono::steady_clock::now(), audio, std::get<LiveOutcome::Finished>(outcome.value).raw);
    auto batch = manager.transcribe(std::chrono::steady_clock::now(), audio, std::nullopt);
    ASSERT_FALSE(batch.is_error()) << batch.error().text;
    EXPECT_EQ(text_of(live), text_of(batch));
    for (auto const& word : words)
        EXPECT_NE(text_of(live).find(word), std::string::npos) << word;

    // A recording whose length differs from what the live chunks saw is transcribed in batch.
    manager.start_stream();
    auto const piece = tone_audio("short one");
    feed(manager, piece);
    {
        LogCapture debug_log;
        log::set_debug_mode(true);
        EXPECT_EQ(outcome_text(manager.finish_live(piece.size() + 1)), "fallback");
        log::set_debug_mode(false);
        EXPECT_EQ(debug_log.matching(fmt::format("Live chunks saw {} of the recording's {} samples", piece.size(),
                      piece.size() + 1)).size(),
            1u);
    }
    wait_until_idle(manager);
}
