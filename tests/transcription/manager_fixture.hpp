/*
 * Gives each test a settings store, a models folder and event and notice recorders under one
 * temporary folder, and leaves the transcription manager itself to start(). A test therefore
 * writes its model files and settings first, calls start(), and then works on the returned
 * reference. Events and notices land in recorders that the test reads back, and text_of() turns a
 * result into one comparable string. Both outlive a manager, so a test that starts a second one
 * still sees what the first one reported.
 */
#pragma once

// A transcription manager on real parts: a settings store and models folder in a temporary
// folder, reference model files, and the real `korvid` worker process.

#include "support/build_paths.hpp"
#include "events/event_names.hpp"
#include "credentials/credential_store.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "utils/logging.hpp"

#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace korvid::managers::transcription::testing_support {

namespace fs = std::filesystem;

using korvid::testing::LogCapture;

// Over 100 s of speech for a model that cannot take long audio: eleven lines of one repeated
// word each ("aword", "bword", ...), a second of silence after each.
struct LongSpeech {
    // Samples at 16,000 per second, speech and pauses in one run.
    std::vector<float> audio;
    // In spoken order, one per line of speech, so a chunk lost in decoding shows up as a word
    // missing from the transcript.
    std::vector<std::string> words;
};
inline LongSpeech long_speech()
{
    LongSpeech speech;
    for (int i = 0; i < 11; ++i) {
        // Runs from "aword" for i = 0 to "kword" for i = 10, so no two lines share a word.
        std::string const word = std::string(1, char('a' + i)) + "word";
        speech.words.push_back(word);
        std::string line;
        // A word and its space take 6 characters, so the loop stops after 39 repeats, at 234
        // characters.
        while (line.size() < 230)
            line += word + " ";
        auto const tones = transcribe::fixtures::tone_audio(line);
        speech.audio.insert(speech.audio.end(), tones.begin(), tones.end());
        auto const pause = transcribe::fixtures::silence(1.0);
        speech.audio.insert(speech.audio.end(), pause.begin(), pause.end());
    }
    return speech;
}

// GoogleTest builds a new object for every TEST_F, so no model file, setting or recorded event
// passes from one test to the next.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest()
    {
        fs::create_directories(m_models);
        settings::SettingsEnvironment environment;
        environment.system_languages = { "en-US" };
        environment.is_catalog_language = [](std::string_view) { return true; };
        m_store = std::make_unique<settings::SettingsStore>(m_dir / "settings",
            std::make_shared<credentials::MemoryCredentialStore>(), environment, std::chrono::milliseconds(0));
    }

    // The file name without its extension is the id that load_model() takes.
    void add_model(std::string const& id, transcribe::fixtures::ModelOptions const& options = {})
    {
        transcribe::fixtures::write_model(m_models / (id + ".gguf"), options);
    }

    void change_settings(std::function<void(settings::AppSettings&)> const& change)
    {
        settings::update_settings(*m_store, change);
    }

    // Replaces the manager of an earlier call, which ends the references returned before. The
    // worker path in the options is overwritten here, whatever the caller put in it.
    TranscriptionManager& start(TranscriptionManagerOptions options = {})
    {
        model::ModelManagerOptions model_options;
        model_options.app_data_dir = [this]() -> Result<fs::path> { return m_data; };
        model_options.hub_inputs = [this] { return model::HubCacheInputs { (m_dir / "hf").string(), m_dir / "home", {}, {} }; };
        model_options.shipped_model_files = {};
        auto models = model::ModelManager::create(*m_store, std::make_shared<events::NullEventEmitter>(), model_options);
        // A fatal ASSERT cannot stand here, because it returns without a value and this method
        // must return a reference.
        EXPECT_FALSE(models.is_error()) << (models.is_error() ? models.error().message() : "");
        options.worker.executable = fs::path(korvid::testing::binary_dir()) / "korvid";
        TranscriptionServices services;
        services.events = m_recorder;
        services.notices = m_notices->store();
        // Read at this point, so a test has to set the counter before it calls start(); otherwise
        // an empty function is passed on.
        services.recording_generation = m_recording_generation;
        m_manager.emplace(*m_store, std::move(models).value(), std::move(services), std::move(options));
        return *m_manager;
    }

    // A manager whose idle watcher passes every 5 ms on a manual clock, with "tone" loaded.
    TranscriptionManager& start_idle_watched(settings::ModelUnloadTimeout timeout, std::shared_ptr<utils::ManualClock> clock)
    {
        add_model("tone");
        change_settings([timeout](settings::AppSettings& s) { s.model_unload_timeout = timeout; });
        TranscriptionManagerOptions options;
        options.idle_pass_interval = std::chrono::milliseconds(5);
        options.clock = std::move(clock);
        auto& manager = start(options);
        EXPECT_TRUE(manager.load_model("tone"));
        return manager;
    }

    // The recording manager's counter, when a test stands one in.
    std::function<std::uint64_t()> m_recording_generation;

    std::vector<std::string> event_types() const
    {
        std::vector<std::string> types;
        for (auto const& event : m_recorder->events(::korvid::events::ModelStateChanged::name))
            types.push_back(event["event_type"].get<std::string>());
        return types;
    }

    // Folding the error into the string lets one comparison cover both outcomes, and a failed
    // check then prints the error text.
    static std::string text_of(Result<TranscriptionOutput, TranscriptionError> const& result)
    {
        if (!result)
            return "error: " + result.error().text;
        return result.value().text;
    }

    // The order of these members matters. The paths are built from m_dir and from each other, and
    // destruction runs in reverse, so the manager goes first, while the store and the folder still
    // exist.
    korvid::testing::TempDir m_dir;
    fs::path const m_data = m_dir / "data";
    fs::path const m_models = m_data / "models";
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<korvid::testing::RecordingEvents> m_recorder = std::make_shared<korvid::testing::RecordingEvents>();
    std::shared_ptr<korvid::testing::RecordingNotices> m_notices = std::make_shared<korvid::testing::RecordingNotices>();
    std::optional<TranscriptionManager> m_manager;
};

}
