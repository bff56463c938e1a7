// The application core on real parts: a settings store and data folder in a temporary folder,
// the real model, transcription and history managers, one emitter for all of them.

#include "support/build_paths.hpp"
#include "events/event_names.hpp"
#include "lib/app_core.hpp"

#include "credentials/credential_store.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace korvid {
namespace {

namespace fs = std::filesystem;

// Settings, models and the hub cache lie below m_dir. The history and the local model take their
// place from XDG_DATA_HOME instead, so a test that needs them sets that variable around
// build_app_core.
class AppCoreTest : public ::testing::Test {
protected:
    // Each call makes a fresh set that shares only m_events, so one test can build two cores. The
    // lambdas capture this, so the options must not outlive the fixture.
    AppCoreOptions options()
    {
        AppCoreOptions options;
        options.events = m_events;
        options.open_settings = [this]() -> Result<std::unique_ptr<settings::SettingsStore>> {
            settings::SettingsEnvironment environment;
            // A fixed system language, with every language accepted as a catalog language, keeps
            // the result independent of the machine's locale.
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
        // The worker is the built korvid program; the test binary itself has no worker mode to
        // offer.
        options.transcription_options.worker.executable = fs::path(korvid::testing::binary_dir()) / "korvid";
        return options;
    }

    testing::TempDir m_dir;
    std::shared_ptr<testing::RecordingEvents> m_events = std::make_shared<testing::RecordingEvents>();
};

TEST_F(AppCoreTest, AManagerThatCannotBeBuiltEndsWithItsStartUpText)
{
    AppCore failed_models;
    auto without_data = options();
    // Every layer puts its own prefix before the cause, so this one error comes out as "Failed to
    // initialize model manager: ", then "Failed to get app data dir: ", then "no home folder".
    without_data.model_options->app_data_dir = []() -> Result<fs::path> { return Error("no home folder"); };
    auto const models = build_app_core(failed_models, std::move(without_data));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().message(), "Failed to initialize model manager: Failed to get app data dir: no home folder");
    // A failed build leaves in the core what stood before the failure. Settings come before the
    // models and the transcription manager after them, so the first is set and the second still
    // null.
    EXPECT_TRUE(failed_models.settings);
    EXPECT_FALSE(failed_models.transcription);

    // The history's data folder is a file: the managers before it stand.
    std::ofstream(m_dir / "blocked") << "x";
    ::setenv("XDG_DATA_HOME", (m_dir / "blocked").c_str(), 1);
    AppCore failed_history;
    auto with_history = options();
    with_history.with_history = true;
    // The result is checked only after the variable is gone: a failed ASSERT returns from the test
    // at once and would leave it set for later tests in this process.
    auto const history = build_app_core(failed_history, std::move(with_history));
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().message().starts_with("Failed to initialize history manager: ")) << history.error().message();
    EXPECT_TRUE(failed_history.transcription);
    EXPECT_FALSE(failed_history.history);
}

TEST_F(AppCoreTest, TheManagersShareOneSettingsStoreAndOneEmitter)
{
    ::setenv("XDG_DATA_HOME", (m_dir / "xdg").c_str(), 1);
    AppCore core;
    auto with_history = options();
    with_history.with_history = true;
    auto const built = build_app_core(core, std::move(with_history));
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(core.history);
    EXPECT_TRUE(fs::exists(core.history->database_path()));
    // The addresses are compared, not the contents: two stores over the same folder would not do.
    EXPECT_EQ(&core.transcription->settings_store(), core.settings.get());
    EXPECT_EQ(&core.models->settings_store(), core.settings.get());
    // The local model reads the same data folder and announces through the same emitter.
    ASSERT_TRUE(core.local_llm);
    EXPECT_EQ(core.local_llm->config().events, m_events);
    EXPECT_EQ(core.local_llm->local_model_dir(), m_dir / "xdg" / "korvid" / "llm");

    core.transcription->unload_model();
    // The exact count also shows that building the core announces no model state, and that
    // unloading announces one although no model was loaded. The rescan below needs only one event
    // or more.
    EXPECT_EQ(m_events->count(::korvid::events::ModelStateChanged::name), 1u);
    core.models->rescan_local_models();
    EXPECT_GE(m_events->count(::korvid::events::ModelsUpdated::name), 1u);
}

}
}

namespace korvid {
namespace {

// A damaged history no longer stops the start: the core comes up with a new history and one
// notice that says where the old file went.
TEST_F(AppCoreTest, ADamagedHistoryIsSetAsideWithANotice)
{
    // An ofstream creates no folders, so the path has to exist before the damaged file is written.
    fs::create_directories(m_dir / "xdg" / "korvid");
    // A SQLite database starts with a fixed text header. These 8192 bytes are all the letter Z, so
    // the file cannot be read as one.
    std::ofstream(m_dir / "xdg" / "korvid" / "history.db") << std::string(8192, '\x5a');
    ::setenv("XDG_DATA_HOME", (m_dir / "xdg").c_str(), 1);
    AppCore core;
    auto with_history = options();
    with_history.with_history = true;
    auto const built = build_app_core(core, std::move(with_history));
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(core.history);
    auto const aside = core.history->damaged_database();
    ASSERT_TRUE(aside);
    auto const active = core.notices->active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].code, notices::NoticeCode::RecordingFailed);
    EXPECT_EQ(active[0].level, notices::NoticeLevel::Warning);
    ASSERT_TRUE(active[0].detail);
    EXPECT_NE(active[0].detail->find(aside->string()), std::string::npos) << *active[0].detail;
    core.transcription->unload_model();
}

}
}
