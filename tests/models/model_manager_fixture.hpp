/*
 * Gives the model tests a common base that builds managers over temporary folders and offers
 * helpers for settings, catalog entries and cached hub files. A test usually writes its files
 * first and then calls create(), whose discovery finds them; files added later need a refresh or a
 * rescan. Managers made by one test share its settings store and event recorder.
 */
#pragma once

// A model manager on real folders: a data folder with its models folder, a hub cache, a resource
// folder and a settings store, all in one temporary folder. Events are recorded.

#include "credentials/credential_store.hpp"
#include "managers/model/catalog_models.hpp"
#include "managers/model/model_manager.hpp"
#include "settings/settings.hpp"

#include "support/gguf_writer.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace korvid::managers::model::testing_support {

namespace fs = std::filesystem;

using RecordingSink = korvid::testing::RecordingEvents;

// Fixes the system language and accepts every language code, so that results do not depend on the
// machine.
inline settings::SettingsEnvironment test_environment()
{
    settings::SettingsEnvironment environment;
    environment.system_languages = { "en-US" };
    environment.is_catalog_language = [](std::string_view) { return true; };
    return environment;
}

class ModelManagerTest : public ::testing::Test {
protected:
    ModelManagerTest()
        : m_store(std::make_unique<settings::SettingsStore>(m_dir / "settings",
            std::make_shared<credentials::MemoryCredentialStore>(), test_environment(), std::chrono::milliseconds(0)))
    {
        // Tests can write models before a manager exists.
        fs::create_directories(m_models);
    }

    ModelManagerOptions options()
    {
        ModelManagerOptions options;
        // The callbacks capture the fixture, so a manager built from these options must not be
        // used after it is gone.
        options.app_data_dir = [this]() -> Result<fs::path> { return m_data; };
        options.resource_dir = m_resources;
        options.hub_inputs = [this] { return HubCacheInputs { m_hf_home.string(), m_dir / "home", {}, {} }; };
        return options;
    }

    std::shared_ptr<ModelManager> create() { return create(options()); }
    std::shared_ptr<ModelManager> create(ModelManagerOptions options)
    {
        auto manager = ModelManager::create(*m_store, m_sink, std::move(options));
        if (manager.is_error())
            ADD_FAILURE() << manager.error().message();
        // A failed creation is reported and yields null, so callers assert the pointer before
        // using it.
        return manager.is_error() ? nullptr : std::move(manager).value();
    }

    fs::path hub_dir() const { return m_hf_home / "hub"; }

    // A file in a snapshot of a hub repository, stored as a link into the repository's blobs.
    fs::path put_in_hub(std::string const& repo_id, std::string const& revision, std::string const& filename,
        std::string const& content)
    {
        auto const repository = hub_repository_dir(hub_dir(), repo_id);
        // Named after the file alone: the same file name in two revisions shares one blob, and the
        // second call overwrites its content.
        auto const blob = repository / "blobs" / (filename + ".blob");
        testing::write_file(blob, content);
        auto const link = repository / "snapshots" / revision / filename;
        fs::create_directories(link.parent_path());
        // Throws if the link already exists, so a file can be put back only after its link was
        // removed.
        fs::create_symlink(blob, link);
        return link;
    }

    settings::AppSettings stored_settings() { return settings::get_settings(*m_store); }
    void change_settings(std::function<void(settings::AppSettings&)> const& change)
    {
        settings::update_settings(*m_store, change);
    }

    static CatalogEntry const& catalog_entry(std::string_view name)
    {
        for (auto const& entry : catalog_speech_models())
            if (entry.name == name)
                return entry;
        throw std::runtime_error("no catalog entry " + std::string(name));
    }
    static std::string repo_of(CatalogEntry const& entry) { return std::get<HuggingFaceSource>(entry.source).repo_id; }

    // Declared first because the paths and the store below are built from it; it is also destroyed
    // after them.
    testing::TempDir m_dir;
    fs::path const m_data = m_dir / "data";
    fs::path const m_models = m_data / "models";
    fs::path const m_hf_home = m_dir / "hf";
    fs::path const m_resources = m_dir / "app";
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
};

}
