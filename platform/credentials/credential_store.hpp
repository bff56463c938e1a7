#pragma once

// The platform's protected credential storage: named secrets (API keys) that never touch a
// settings file, a log line or an error text. Names are plain identifiers chosen by the caller
// ("post_process_api_key:openai"); secrets are opaque texts.

#include "utils/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::credentials {

inline constexpr char kLogTarget[] = "korvid_app_lib::credentials";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Replaces the secret stored under `name`.
    virtual Result<void> store(std::string_view name, std::string_view secret) = 0;
    // The secret under `name`, or none.
    virtual Result<std::optional<std::string>> lookup(std::string_view name) = 0;
    // Removes the secret under `name`; removing a missing one succeeds.
    virtual Result<void> remove(std::string_view name) = 0;
    // Whether a secret is held under `name`, without reading it (a locked keyring stays locked).
    virtual Result<bool> holds(std::string_view name)
    {
        auto found = lookup(name);
        if (found.is_error())
            return found.error();
        return found->has_value();
    }
    // True when stored secrets outlive the process (a real keyring, not memory).
    virtual bool is_persistent() const = 0;
};

// Secrets held in this process only: the test implementation, and the fallback when no Secret
// Service answers (keys then last for one run and are never written anywhere).
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<void> store(std::string_view name, std::string_view secret) override;
    Result<std::optional<std::string>> lookup(std::string_view name) override;
    Result<void> remove(std::string_view name) override;
    bool is_persistent() const override { return false; }

private:
    std::mutex m_lock;
    std::map<std::string, std::string, std::less<>> m_secrets;
};

// The Secret Service (gnome-keyring, KWallet) through libsecret. Items carry the schema
// "org.korvid.Credential" with the attributes application="korvid" and name=<name>, and go into
// the collection of the alias "default"; when the service has none, one is created (the service
// asks the user for its password), so a key never lands in a collection that ends with the session.
//
// A key that the service cannot keep for good (no collection it can create or unlock: a desktop
// without a login keyring and no prompter, a dismissed password prompt) is kept in this process
// instead, and the store then says it is not persistent, so the page that saved it can tell the
// user that it lasts only until Korvid quits.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    // `application` keeps apart items of different programs (and of tests) in one keyring.
    explicit SecretServiceCredentialStore(std::string application = "korvid");

    // Whether a Secret Service answers on the session bus right now.
    static Result<void> probe();

    Result<void> store(std::string_view name, std::string_view secret) override;
    Result<std::optional<std::string>> lookup(std::string_view name) override;
    Result<void> remove(std::string_view name) override;
    Result<bool> holds(std::string_view name) override;
    // False once a key is held in memory only.
    bool is_persistent() const override;

private:
    Result<void> store_in_keyring(std::string_view name, std::string_view secret);

    std::string m_application;
    mutable std::mutex m_unkept_lock;
    std::map<std::string, std::string, std::less<>> m_unkept; // keys the keyring could not keep
};

// The Secret Service when one answers; otherwise memory, with one log line saying so.
std::shared_ptr<CredentialStore> open_platform_credential_store();

}
