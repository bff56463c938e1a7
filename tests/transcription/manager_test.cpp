/*
 * Drives a manager through loading, transcribing, unloading and cancelling, and checks the
 * returned text together with the recorded events, notices and log lines. Speech is made by
 * tone_audio(), whose words the reference model gives back, so expected transcripts can be written
 * out exactly. The idle tests set a manual clock for the manager's idea of time but sleep in real
 * time, because the watcher's passes run on a real interval. Waits for a change poll with an upper
 * bound, while checks that nothing changes sleep for a fixed span.
 */
#include "manager_fixture.hpp"
#include "events/event_names.hpp"
#include "utils/json.hpp"

#include <thread>

using namespace korvid;
using namespace korvid::managers::transcription;
using namespace korvid::managers::transcription::testing_support;
using transcribe::fixtures::tone_audio;

namespace {

// Holds the function, not a time, so each kNow() reads the clock at the moment of the call.
auto const kNow = std::chrono::steady_clock::now;
// The broken model's fault acts only under the engine's test variable, which the workers inherit.
[[maybe_unused]] int const g_engine_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

}

TEST_F(ManagerTest, LoadsAndTranscribesThroughTheWorker)
{
    add_model("tone");
    change_settings([](settings::AppSettings& s) {
        s.selected_model = "tone";
        s.selected_language = "en";
    });
    auto& manager = start();
    ASSERT_TRUE(manager.load_model("tone"));
    EXPECT_EQ(manager.get_current_model(), "tone");
    ASSERT_TRUE(manager.loaded_model_info());
    // The whole list is compared, so an extra or repeated state event fails the test as well.
    EXPECT_EQ(event_types(), (std::vector<std::string> { "loading_started", "loading_completed" }));

    // The filler "uhm" goes, the stutter collapses, white space is normalised.
    auto result = manager.transcribe(kNow(), tone_audio("uhm the the the cat sat"), std::nullopt);
    ASSERT_EQ(text_of(result), "the cat sat");
    auto const& output = result.value();
    EXPECT_EQ(output.language, "en");
    EXPECT_EQ(output.language_source, LanguageSource::Selected);

    // No samples is a success with empty text, not an error, and no language source is reported
    // for it.
    auto empty = manager.transcribe(kNow(), {}, std::nullopt);
    EXPECT_EQ(text_of(empty), "");
    EXPECT_FALSE(empty.value().language_source);

    manager.unload_model();
    EXPECT_FALSE(manager.get_current_model());
    EXPECT_FALSE(manager.loaded_model_info());
    // After an explicit unload, transcribe() reports the missing model instead of loading it
    // again.
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("hello"), std::nullopt)), "error: " + std::string(kModelNotLoadedText));
}

TEST_F(ManagerTest, ALoadRefreshesTheRegistryFromWhatTheEngineReports)
{
    add_model("tone", { .languages = { "en", "de" }, .streaming = true });
    change_settings([](settings::AppSettings& s) { s.selected_model = "tone"; });
    auto& manager = start();
    // Both languages are known before any load, so the registry has its first entry from the file
    // alone.
    ASSERT_EQ(manager.model_manager().get_model_info("tone")->supported_languages.size(), 2u);

    // The file changes under the registry; what the engine reports on load wins.
    add_model("tone", { .languages = { "de" }, .streaming = false });
    // No rescan comes between rewriting the file and this load, so the changes checked below can
    // only come from the load itself.
    ASSERT_TRUE(manager.load_model("tone"));
    auto const after = manager.model_manager().get_model_info("tone");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->supported_languages, (std::vector<std::string> { "de" }));
    // With a single language left there is nothing to choose from.
    EXPECT_FALSE(after->supports_language_selection);
    EXPECT_FALSE(after->supports_streaming);
}

TEST_F(ManagerTest, LoadFailuresLeaveTheStateAsTheySay)
{
    add_model("tone");
    add_model("broken", { .faults = "load=6" });
    auto& manager = start();
    ASSERT_TRUE(manager.load_model("tone"));

    // An unknown id is turned down before the loaded model is touched, so "tone" stays current.
    // The broken model further down fails later, in the engine, and by then the earlier model is
    // gone.
    auto unknown = manager.load_model("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Model not found: nope");
    EXPECT_EQ(manager.get_current_model(), "tone");
    auto const failed = m_recorder->events(::korvid::events::ModelStateChanged::name).back();
    // The dump pins the order of the keys too. The name is null because the registry has no entry
    // to take it from.
    EXPECT_EQ(failed.dump(), R"({"event_type":"loading_failed","model_id":"nope","model_name":null,"error":"Model not found: nope"})");

    // An engine failure after the request leaves no current model.
    auto broken = manager.load_model("broken");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(manager.get_current_model());

    // The guard stays in scope so that the second call meets a load still in progress.
    auto guard = manager.begin_loading();
    ASSERT_TRUE(guard);
    auto second = manager.begin_loading();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Model load already in progress");
}

TEST_F(ManagerTest, ImmediateUnload)
{
    add_model("tone");
    change_settings([](settings::AppSettings& s) {
        s.selected_model = "tone";
        s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately;
    });
    auto& manager = start();

    // A background job keeps the model.
    ASSERT_TRUE(manager.load_model("tone"));
    // Being busy holds off both ways of unloading: the automatic one after a transcription and the
    // manual one, which returns false.
    manager.set_busy(true);
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("one"), std::nullopt)), "one");
    EXPECT_TRUE(manager.loaded_model_info());
    EXPECT_FALSE(manager.unload_model_manually());

    manager.set_busy(false);
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("two"), std::nullopt)), "two");
    // Checked without waiting, so the unload has to be finished by the time transcribe() returns.
    EXPECT_FALSE(manager.loaded_model_info());
    EXPECT_FALSE(manager.get_current_model());
    EXPECT_EQ(event_types().back(), "unloaded");

    // With never, a finished transcription keeps the model.
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Never; });
    ASSERT_TRUE(manager.load_model("tone"));
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("three"), std::nullopt)), "three");
    EXPECT_TRUE(manager.loaded_model_info());
}

TEST_F(ManagerTest, IdleUnloadAfterTheLimitOnly)
{
    auto const clock = std::make_shared<utils::ManualClock>(1'000'000);
    auto& manager = start_idle_watched(settings::ModelUnloadTimeout::Min2, clock);
    // The limits are counted from this reading, not from the clock's start value.
    auto const loaded_at = manager.last_activity_ms();

    // Sixty milliseconds leaves room for several passes of the 5 ms watcher. That nothing was
    // unloaded cannot be polled for, so a fixed wait is needed.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
    clock->set_unix_ms(loaded_at + 120'000); // exactly the limit: stays
    settle();
    EXPECT_TRUE(manager.loaded_model_info());

    // One millisecond past the two minutes is enough, so the limit is a strict "greater than":
    // 120,000 stays and 120,001 unloads.
    clock->set_unix_ms(loaded_at + 120'001);
    // Ends as soon as the model is gone and gives up after 2000 rounds, about ten seconds, so a
    // watcher that never acts fails the check below instead of hanging the test.
    for (int i = 0; i < 2000 && manager.loaded_model_info(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(manager.loaded_model_info());
    EXPECT_FALSE(manager.get_current_model());
}

TEST_F(ManagerTest, IdleTimeRestartsWhileBusy)
{
    auto const clock = std::make_shared<utils::ManualClock>(5'000'000);
    auto& manager = start_idle_watched(settings::ModelUnloadTimeout::Sec15, clock);

    manager.set_busy(true);
    clock->advance(std::chrono::milliseconds(60'000)); // a minute of work: the watcher keeps moving the activity time
    // The busy flag may be cleared only once the watcher has moved the activity time up to the
    // clock. Cleared sooner, a pass could see 60 s of idleness against a limit of 15 s and unload
    // the model.
    for (int i = 0; i < 2000 && manager.last_activity_ms() != clock->unix_ms(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(manager.last_activity_ms(), clock->unix_ms());
    manager.set_busy(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(manager.loaded_model_info());
    // Counted from the moved activity time, so this is 15.001 s of idleness, just over the limit.
    clock->advance(std::chrono::milliseconds(15'001));
    for (int i = 0; i < 2000 && manager.loaded_model_info(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(manager.loaded_model_info());
}

// A dictation that started and stopped between two passes counts as activity: its transcription
// is about to need the model.
TEST_F(ManagerTest, ARecordingBetweenTwoPassesKeepsTheModel)
{
    auto const clock = std::make_shared<utils::ManualClock>(7'000'000);
    auto const generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Has to be set before the manager starts. The lambda holds its own share of the counter,
    // which keeps it alive for as long as the manager may call it.
    m_recording_generation = [generation] { return generation->load(); };
    auto& manager = start_idle_watched(settings::ModelUnloadTimeout::Sec15, clock);
    auto const loaded_at = manager.last_activity_ms();
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };

    // Ten seconds is inside the 15 s limit, and the pause lets the watcher see the counter at 0
    // before it changes.
    clock->set_unix_ms(loaded_at + 10'000);
    settle();
    *generation += 2; // a dictation started and stopped between two passes
    // Moving the clock on before the watcher has noted the dictation would leave the activity time
    // at the load, 20 s back at the next step, and the model would be unloaded.
    for (int i = 0; i < 2000 && manager.last_activity_ms() != loaded_at + 10'000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(manager.last_activity_ms(), loaded_at + 10'000);

    clock->set_unix_ms(loaded_at + 20'000); // 20 s after the load, 10 s after the dictation
    settle();
    EXPECT_TRUE(manager.loaded_model_info());

    // 25,001 less the dictation's 10,000 is 15,001 ms, one past the limit.
    clock->set_unix_ms(loaded_at + 25'001);
    for (int i = 0; i < 2000 && manager.loaded_model_info(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(manager.loaded_model_info());
}

TEST_F(ManagerTest, LongRecordingsAreDecodedInChunksAndCancelBetweenThem)
{
    // A model that can neither stream nor take long audio: chunked at pauses.
    add_model("short", { .streaming = false, .long_form = false });
    change_settings([](settings::AppSettings& s) {
        s.selected_model = "short";
        s.selected_language = "en";
        s.vad_backend = settings::VadBackend::Earshot;
        s.filler_word_removal_enabled = false;
    });
    auto const [audio, words] = long_speech();
    // Confirms that the sample is longer than 100 s at 16,000 samples per second, so the chunk
    // counts below rest on a recording that is long enough.
    ASSERT_GT(audio.size(), 100u * 16000);
    auto& manager = start();
    ASSERT_TRUE(manager.load_model("short"));

    {
        LogCapture log;
        auto result = manager.transcribe(kNow(), audio, std::nullopt);
        auto const text = text_of(result);
        EXPECT_GE(log.matching("Decoded long-form chunk").size(), 3u);
        // The space after the number keeps "chunk 1 " from also matching chunk 10 or later.
        EXPECT_EQ(log.matching("Decoded long-form chunk 1 ").size(), 1u);
        for (auto const& word : words)
            EXPECT_NE(text.find(word), std::string::npos) << word;
        // Joining the chunk texts must not leave a double space at a seam.
        EXPECT_EQ(text.find("  "), std::string::npos);
    }
    {
        LogCapture log;
        auto& shared = manager.engine_state();
        // Raising the counter when chunk 1 is logged ties the cancellation to a known point in the
        // run, without relying on a sleep.
        log.on_message("Decoded long-form chunk 1 ", [&] { ++shared.cancel_generation; });
        auto result = manager.transcribe(kNow(), audio, std::nullopt);
        ASSERT_TRUE(result.is_error());
        auto const& error = result.error();
        EXPECT_TRUE(error.is_cancellation());
        EXPECT_EQ(error.text, "transcription was cancelled");
        EXPECT_EQ(log.matching("Chunk decoding stopped: transcription was cancelled").size(), 1u);
        // Only the first chunk was decoded, so the cancellation took effect before the second
        // finished.
        EXPECT_EQ(log.matching("Decoded long-form chunk").size(), 1u);
        // Unlike a load that fails in the engine, a cancelled run leaves the model loaded.
        EXPECT_EQ(manager.get_current_model(), "short");
    }
}

TEST_F(ManagerTest, FreshManagerAndLiveSampleSink)
{
    auto const clock = std::make_shared<utils::ManualClock>(42'000);
    TranscriptionManagerOptions options;
    options.clock = clock;
    auto& manager = start(options);
    // Tokens count from 1, which leaves 0 free to mean that no stream is active.
    EXPECT_EQ(manager.next_stream_token(), 1u);
    EXPECT_EQ(manager.active_stream_token(), 0u);
    EXPECT_FALSE(manager.get_current_model());
    // A new manager takes its activity time from the clock, so idle time starts at creation and
    // not at zero.
    EXPECT_EQ(manager.last_activity_ms(), 42'000u);

    // A clone sees the same state.
    TranscriptionManager clone = manager;
    add_model("tone");
    // The file was written after start(), so the registry has to be scanned again before the id
    // can be loaded.
    manager.model_manager().rescan_local_models();
    ASSERT_TRUE(clone.load_model("tone"));
    EXPECT_EQ(manager.get_current_model(), "tone");

    // The sink passes samples on only when the worker flag is set and a feed is stored. The three
    // calls go through the combinations in turn: neither, the flag alone, then both.
    auto sink = manager.live_sample_sink();
    auto slot = manager.live_feed();
    std::vector<float> const chunk { 0.1f, 0.2f };
    sink(chunk); // flag off: nothing happens
    slot->worker_active = true;
    sink(chunk); // no feed stored: nothing happens
    auto [sender, receiver] = utils::Channel<LiveFeedMessage>::make();
    {
        std::lock_guard lock(slot->mutex);
        // The sender is moved in, so the stored feed holds the only one, and resetting the feed
        // below closes the channel.
        slot->feed = LiveFeed { std::move(sender), std::make_shared<std::atomic<bool>>(false) };
    }
    sink(chunk);
    {
        std::lock_guard lock(slot->mutex);
        slot->feed.reset();
    }
    auto message = receiver.recv();
    ASSERT_TRUE(message);
    // Three chunks were offered and one message arrives, which shows that the first two calls
    // queued nothing.
    EXPECT_EQ(std::get<LiveSamples>(*message).samples, chunk);
    utils::ChannelStatus status;
    EXPECT_FALSE(receiver.recv(&status));
    // What was queued before the sender went away is still delivered, and only then does the
    // receiver report the disconnection.
    EXPECT_EQ(status, utils::ChannelStatus::Disconnected);
}

TEST_F(ManagerTest, BackgroundLoadsAndReloadRequests)
{
    add_model("tone");
    change_settings([](settings::AppSettings& s) { s.selected_model = "tone"; });
    auto& manager = start();
    // The result says whether a load was started, not whether it succeeded, so each test of the
    // outcome waits for the loading to end first.
    ASSERT_TRUE(manager.initiate_model_load(true));
    manager.wait_for_loading();
    EXPECT_EQ(manager.get_current_model(), "tone");
    EXPECT_FALSE(manager.initiate_model_load(true)); // a model is loaded

    manager.request_reload(); // the accelerator setting changed
    // A pending reload request lets the load start although a model is already loaded, and it
    // counts for one load only.
    ASSERT_TRUE(manager.initiate_model_load(true));
    manager.wait_for_loading();
    EXPECT_FALSE(manager.initiate_model_load(true)); // the request was used up

    // A failed background load raises the notice, with the error alone for an unknown id.
    manager.unload_model();
    change_settings([](settings::AppSettings& s) { s.selected_model = "nope"; });
    // True even for an id that does not exist, as the failure only comes out in the background and
    // reaches the user as a notice.
    ASSERT_TRUE(manager.initiate_model_load(true));
    manager.wait_for_loading();
    auto const raised = m_notices->raised();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back(), (Notice { NoticeCode::ModelLoadFailed, NoticeLevel::Error, NoticeSource::Dictation,
                           std::string("Model not found: nope") }));
}

TEST_F(ManagerTest, ARunThatOnlyEchoesTheVocabularyIsDropped)
{
    add_model("vocab", { .vocabulary = true });
    change_settings([](settings::AppSettings& s) {
        s.selected_model = "vocab";
        s.custom_words = { "alpha", "beta", "gamma" };
    });
    auto& manager = start();
    ASSERT_TRUE(manager.load_model("vocab"));
    // The transcript matches the custom word list from end to end, so it is dropped and the result
    // is a success with empty text.
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("alpha beta gamma"), std::nullopt)), "");
    // Two of the three words are not the whole list, so the text is kept.
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("alpha beta"), std::nullopt)), "alpha beta");
    // The full list followed by other speech is kept as well, including the listed words at its
    // start.
    EXPECT_EQ(text_of(manager.transcribe(kNow(), tone_audio("alpha beta gamma and so much more"), std::nullopt)),
        "alpha beta gamma and so much more");
}
