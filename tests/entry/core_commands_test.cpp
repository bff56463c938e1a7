// The command layer over the real application core: the dispatcher built from the core reaches
// its background jobs, its history and its local model. Files are transcribed for real by the
// worker process with the reference engine.

#include "support/build_paths.hpp"
#include "lib/app_core.hpp"
#include "lib/commands/registration.hpp"

#include "audio_toolkit/audio/wav_writer.hpp"
#include "credentials/credential_store.hpp"
#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

namespace korvid {
namespace {

namespace fs = std::filesystem;

// Runs as the initializer of a global, so the variable is there before any test builds a core or
// starts a worker. The last argument 0 keeps a value that the caller has already set.
[[maybe_unused]] int const g_engine_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

// Each test gets a full core with the model "tone" loaded and a dispatcher over it. call sends a
// command and waits for its answer, while m_events collects what the background jobs emit and
// job_states reads it back. The order of the members matters: they are destroyed from last to
// first, so the core goes before the flag, the emitter and the folder that its callbacks use.
class CoreCommands : public ::testing::Test {
protected:
    // The data folder variable is set before the core is built, since the history's path comes
    // from it. If an assertion fails in here, GoogleTest skips the test body but still runs
    // TearDown.
    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", (m_dir / "xdg").c_str(), 1);
        AppCoreOptions options;
        options.events = m_events;
        options.with_history = true;
        options.open_settings = [this]() -> Result<std::unique_ptr<settings::SettingsStore>> {
            settings::SettingsEnvironment environment;
            environment.system_languages = { "en-US" };
            environment.is_catalog_language = [](std::string_view) { return true; };
            return std::make_unique<settings::SettingsStore>(m_dir / "settings",
                std::make_shared<credentials::MemoryCredentialStore>(), environment, std::chrono::milliseconds(0));
        };
        managers::model::ModelManagerOptions models;
        models.app_data_dir = [this]() -> Result<fs::path> { return m_dir / "data"; };
        models.hub_inputs = [this] { return managers::model::HubCacheInputs { (m_dir / "hf").string(), m_dir / "home", {}, {} }; };
        models.shipped_model_files = {};
        options.model_options = models;
        options.transcription_options.worker.executable = fs::path(korvid::testing::binary_dir()) / "korvid";
        // The flag is atomic because a background job may ask while the test thread changes it.
        // The answer always holds a value, so the core is never told that the state is unknown.
        options.dictation_active = [this] { return std::optional<bool>(m_dictation.load()); };
        fs::create_directories(m_dir / "data" / "models");
        // The file name without its ending becomes the model's id, so tone.gguf is selected and
        // loaded below as "tone".
        transcribe::fixtures::write_model(m_dir / "data" / "models" / "tone.gguf");

        auto built = build_app_core(m_core, std::move(options));
        ASSERT_TRUE(built) << built.error().message();
        settings::update_settings(*m_core.settings, [](settings::AppSettings& s) {
            s.selected_model = "tone";
            s.selected_language = "en";
            s.vad_backend = settings::VadBackend::Earshot;
        });
        m_core.models->rescan_local_models();
        ASSERT_TRUE(m_core.transcription->load_model("tone"));
        m_dispatcher = commands::make_command_dispatcher(commands::CommandServices::from_core(m_core));
    }
    void TearDown() override
    {
        // The dispatcher was made from the core's services, so it goes while the core still
        // stands. The core itself is destroyed with the fixture, after this method.
        m_dispatcher.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    // Turns the dispatcher's callback into a plain return value. The promise is shared with the
    // callback because after a timeout this method has returned, and a late answer would otherwise
    // write to a promise that is gone.
    Result<Json> call(std::string name, Json arguments = nullptr)
    {
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto answer = promise->get_future();
        m_dispatcher->handle({ std::move(name), std::move(arguments), "main" },
            [promise](Result<Json> result) { promise->set_value(std::move(result)); });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return Error("no answer within 60 s");
        return answer.get();
    }

    // "<state>[ <percent>]" of each "transcription-job" event of one entry, in order.
    std::vector<std::string> job_states(std::int64_t id) const
    {
        std::vector<std::string> states;
        for (auto const& event : m_events->events("transcription-job")) {
            if (event["entry_id"] != id)
                continue;
            auto state = event["status"]["state"].get<std::string>();
            // Only some states carry a percentage: "running" with percent 0 becomes "running 0",
            // while "queued" stays a single word.
            if (event["status"].contains("percent"))
                state += " " + std::to_string(event["status"]["percent"].get<int>());
            states.push_back(state);
        }
        return states;
    }
    // Looks only at the last event, so an entry that is queued again after its end counts as
    // unfinished again. With no events yet the answer is false, and back is not called on an empty
    // list.
    bool finished(std::int64_t id) const
    {
        auto const states = job_states(id);
        return !states.empty() && (states.back() == "finished" || states.back() == "failed");
    }

    // The tones encode the text, and the reference engine reads it back: "alpha one" put in here
    // is the transcription expected later. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    fs::path picked_wav(std::string const& text)
    {
        auto const path = m_dir / "picked" / "talk.wav";
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(audio_toolkit::audio::save_wav_file(path, transcribe::fixtures::tone_audio(text)));
        return path;
    }

    testing::TempDir m_dir;
    std::shared_ptr<testing::RecordingEvents> m_events = std::make_shared<testing::RecordingEvents>();
    std::atomic<bool> m_dictation { false };
    AppCore m_core;
    std::unique_ptr<commands::CommandDispatcher> m_dispatcher;
};

TEST_F(CoreCommands, AFileIsImportedAndTranscribedInTheBackground)
{
    auto const added = call("transcribe_file", { { "path", picked_wav("alpha one").string() } });
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ((*added)["source_name"], "talk.wav");
    // The answer comes when the file is imported, before it is transcribed, so the text is still
    // empty.
    EXPECT_EQ((*added)["transcription_text"], "");
    auto const id = (*added)["id"].get<std::int64_t>();
    EXPECT_TRUE(fs::exists(m_core.history->recording_path((*added)["file_name"].get<std::string>())));

    ASSERT_TRUE(testing::eventually([&] { return finished(id); }, std::chrono::seconds(60)));
    EXPECT_EQ(job_states(id), (std::vector<std::string> { "queued", "running 0", "running 100", "finished" }));
    // The history is read right after the job's last event, without another wait. The job
    // therefore has to store the text before it emits "finished".
    auto const page = call("get_history_entries", { { "limit", 30 } });
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ((*page)["entries"].size(), 1u);
    EXPECT_EQ((*page)["entries"][0]["transcription_text"], "alpha one");
    // The history announced the import and the new text through its typed event.
    auto const updates = m_events->events("history-update-payload");
    // Only the first and the last action are fixed; further updates between them are allowed.
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates.front()["action"], "added");
    EXPECT_EQ(updates.back()["action"], "updated");

    auto const unreadable = m_dir / "picked" / "notes.txt";
    std::ofstream(unreadable) << "no audio here";
    // A file that is not audio fails in the command itself rather than in a later job, and leaves
    // no entry behind: the count stays at one.
    EXPECT_FALSE(call("transcribe_file", { { "path", unreadable.string() } }));
    EXPECT_EQ(call("get_history_entries", { { "limit", 30 } }).value()["entries"].size(), 1u);
}

TEST_F(CoreCommands, DeletingAnEntryStopsItsRunningJob)
{
    m_dictation = true; // a dictation keeps the tray busy: the job waits once it has started
    auto const added = call("transcribe_file", { { "path", picked_wav("beta two").string() } });
    ASSERT_TRUE(added) << added.error().message();
    auto const id = (*added)["id"].get<std::int64_t>();
    auto const file = m_core.history->recording_path((*added)["file_name"].get<std::string>());
    // Two events mean "queued" and "running 0". The job then waits for the dictation to end, so
    // the steps below meet it in a known state.
    ASSERT_TRUE(testing::eventually([&] { return job_states(id).size() >= 2; }, std::chrono::seconds(30)));
    // A retry of the running entry changes nothing.
    ASSERT_TRUE(call("retry_history_entry_transcription", { { "id", id } }));
    EXPECT_EQ(job_states(id), (std::vector<std::string> { "queued", "running 0" }));
    // While it runs the model cannot change.
    EXPECT_EQ(call("set_active_model", { { "modelId", "tone" } }).error().message(),
        "The model can't change while a file is transcribing");

    // m_dictation is still true, so it is the deletion that ends the job and not the end of the
    // dictation.
    ASSERT_TRUE(call("delete_history_entry", { { "id", id } }));
    ASSERT_TRUE(testing::eventually([&] { return finished(id); }, std::chrono::seconds(30)));
    // A job stopped by deletion ends as "finished", not as "failed".
    EXPECT_EQ(job_states(id).back(), "finished");
    EXPECT_FALSE(fs::exists(file));
    // A missing entry is no error: the call succeeds and holds an empty optional.
    EXPECT_EQ(m_core.history->get_entry(id).value(), std::nullopt);
    // The manager may be released a moment after the job's last event, hence the wait.
    EXPECT_TRUE(testing::eventually([&] { return !m_core.transcription->is_busy(); }));
}

TEST_F(CoreCommands, TheLocalModelAndTheJobsAreTheCores)
{
    auto const status = call("korvid_local_llm_status");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ((*status)["downloaded"], false);
    EXPECT_EQ((*status)["running"], false);
    // Deleting and cancelling succeed even though nothing is downloaded or running.
    EXPECT_TRUE(call("korvid_local_llm_delete"));
    EXPECT_TRUE(call("korvid_local_llm_cancel"));

    // Cancelling an entry that is in no queue answers null and emits nothing.
    ASSERT_TRUE(call("cancel_history_entry_transcription", { { "id", 777 } }));
    EXPECT_TRUE(job_states(777).empty());
}

}
}
