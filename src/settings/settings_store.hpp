#pragma once

// Where the settings are kept and the only ways to reach them: `get_settings` loads (with
// salvage, migrations and write-back of repairs) and never fails; `write_settings` stores a
// whole record; `update_settings` is the read-change-write that must not race another. Nothing
// keeps a record between two uses; the store is the only truth. A request reads its API key
// right before it is sent (`post_process_api_key`); the commands that set a key call
// `set_post_process_api_key` / `set_cloud_asr_api_key`.

#include "settings/app_settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::credentials {
class CredentialStore;
}
namespace korvid::shell {
class KeyValueStore;
}

namespace korvid::settings {

inline constexpr char kStoreFileName[] = "settings_store.json";
inline constexpr char kSettingsKey[] = "settings";
inline constexpr std::chrono::milliseconds kStoreSaveDelay { 100 };
inline constexpr char kFailedToInitializeStore[] = "Failed to initialize store";

// ---- The store ----

// One per process (tests make their own on a temporary folder). It owns the key-value store
// of "settings_store.json" in `data_folder` (written 100 ms after the last change and when the
// store is destroyed or flushed), the lock that serialises every load and read-change-write,
// and the credential store that holds the API keys.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path data_folder, std::shared_ptr<credentials::CredentialStore> credentials,
        SettingsEnvironment environment = SettingsEnvironment::from_process(),
        std::chrono::milliseconds save_delay = kStoreSaveDelay);
    ~SettingsStore(); // writes a pending change
    SettingsStore(SettingsStore const&) = delete;
    SettingsStore& operator=(SettingsStore const&) = delete;

    std::filesystem::path const& file_path() const { return m_file_path; }
    shell::KeyValueStore& key_value_store() { return *m_store; }
    credentials::CredentialStore& credentials() { return *m_credentials; }
    SettingsEnvironment const& environment() const { return m_environment; }
    std::recursive_mutex& lock() { return m_lock; }

    // Writes a pending change now (the write at exit). When that fails, the changes that did
    // not reach the file are dropped from memory too, so nothing shows as stored that is not.
    Result<void> flush();

private:
    std::filesystem::path m_file_path;
    std::shared_ptr<shell::KeyValueStore> m_store;
    std::shared_ptr<credentials::CredentialStore> m_credentials;
    SettingsEnvironment m_environment;
    std::recursive_mutex m_lock;
};

// The program's store: in the portable data folder, else in the application data folder.
// Fails with "Failed to initialize store" when no data folder can be determined; the caller
// ends the program with that text.
Result<std::unique_ptr<SettingsStore>> open_app_settings_store(std::shared_ptr<credentials::CredentialStore>);

// Loads with salvage, migrations and write-back of repairs. Never fails.
AppSettings get_settings(SettingsStore&);
// Stores the whole record; non-empty API keys move to the credential store.
void write_settings(SettingsStore&, AppSettings const&);
// get, change, write under the store's lock, so concurrent changes of different keys all
// survive. Returns the record as written.
AppSettings update_settings(SettingsStore&, std::function<void(AppSettings&)> const& change);

// The repair of a stored value that failed to read as a whole: every stored key whose value
// reads is laid over the defaults, the others keep their default. Each stored value is read
// once and the merged record once more, so the work grows with the size of the stored value.
struct SalvageWork {
    std::size_t member_reads { 0 }; // values handed to a key's reader
};
AppSettings salvage_settings(Json const& raw, SettingsEnvironment const&, SalvageWork* work = nullptr);

// `complete_onboarding`: sets `onboarding_completed` and stores the record.
void complete_onboarding(SettingsStore&);

// What the user interface reads in place of a stored key: it learns that a key is there, never
// the key. Sent back in a profile, it leaves the stored key as it is.
inline constexpr char kStoredKeyMask[] = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// API keys. An empty key removes the stored one.
Result<void> set_post_process_api_key(SettingsStore&, std::string_view provider_id, std::string_view key);
Result<std::optional<std::string>> post_process_api_key(SettingsStore&, std::string_view provider_id);
Result<void> set_cloud_asr_api_key(SettingsStore&, std::string_view key);
Result<std::optional<std::string>> cloud_asr_api_key(SettingsStore&);
// Whether a key is held (in the credential store, or still in an older store's text), asked
// without reading it.
Result<bool> holds_post_process_api_key(SettingsStore&, std::string_view provider_id);
Result<bool> holds_cloud_asr_api_key(SettingsStore&);

// A settings file that could not be read was moved aside and the settings started from their
// defaults: where the old file is now; none when the file read.
std::optional<std::filesystem::path> settings_file_set_aside(SettingsStore&);
// Why the settings file is not used at all (a link that is not followed); none when it is.
std::optional<std::string> settings_file_not_used(SettingsStore&);

}
