#pragma once

// Shared pieces of the settings tests: a keyring that lives in the process but behaves like a
// persistent one (and can be told to refuse writes), a capture of log lines, and a settings
// store on a temporary folder whose file a test can fill before opening it.

#include "credentials/credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvid::testing {

class TestKeyring final : public credentials::CredentialStore {
public:
    Result<void> store(std::string_view name, std::string_view secret) override
    {
        ++stores;
        if (refuse_stores)
            return Error("keyring is locked");
        return m_memory.store(name, secret);
    }
    Result<std::optional<std::string>> lookup(std::string_view name) override { return m_memory.lookup(name); }
    Result<void> remove(std::string_view name) override { return m_memory.remove(name); }
    bool is_persistent() const override { return true; }

    std::atomic<bool> refuse_stores { false };
    std::atomic<int> stores { 0 };

private:
    credentials::MemoryCredentialStore m_memory;
};

inline settings::SettingsEnvironment test_environment(std::vector<std::string> system_languages = { "de-DE", "en-US" })
{
    settings::SettingsEnvironment environment;
    environment.system_languages = std::move(system_languages);
    environment.ui_language = environment.system_languages.empty()
        ? std::nullopt
        : std::optional<std::string>(environment.system_languages.front());
    static std::set<std::string, std::less<>> const catalog = { "de", "en", "es", "fr", "it", "ja", "yue", "zh" };
    environment.is_catalog_language = [](std::string_view code) { return catalog.contains(code); };
    return environment;
}

class SettingsFolder {
public:
    std::filesystem::path const& path() const { return m_dir.path(); }
    std::filesystem::path file() const { return m_dir / settings::kStoreFileName; }

    // Writes a store file whose "settings" member is `stored`.
    void write_stored(Json const& stored) const { write_file(file(), Json { { "settings", stored } }.dump()); }

    // The "settings" member of the file on disk.
    Json read_stored() const { return json::parse(read_file(file())).value()["settings"]; }

    std::unique_ptr<settings::SettingsStore> open(std::shared_ptr<credentials::CredentialStore> keyring,
        settings::SettingsEnvironment environment = test_environment(),
        std::chrono::milliseconds save_delay = settings::kStoreSaveDelay) const
    {
        return std::make_unique<settings::SettingsStore>(path(), std::move(keyring), std::move(environment), save_delay);
    }

private:
    TempDir m_dir;
};

// The stored form of a record as this version writes it, with `change` applied on top.
inline Json current_stored_form(std::function<void(Json&)> const& change = {})
{
    auto settings = settings::get_default_settings(test_environment());
    settings.onboarding_completed = true;
    settings.spoken_languages = { "de", "en" };
    auto stored = settings::settings_to_json(settings);
    if (change)
        change(stored);
    return stored;
}

}
