/*
 * Runs one shared sequence of calls against an in-memory credential store and against a running
 * Secret Service. The service tests probe first and fail, rather than skip, when nothing answers.
 * They then open further clients with an equal or a different application attribute to show that
 * this attribute decides which secrets a client sees, and one test follows API keys out of the
 * settings file into the keyring. The last test hides the session bus and expects a store that
 * does not persist.
 */
#include "settings_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace korvid;
using namespace korvid::credentials;

namespace {

// Each run uses its own application attribute, so leftovers of an earlier run never match.
std::string test_application()
{
    return "korvid-test-" + std::to_string(::getpid());
}

// Expects a store that holds neither name yet and leaves both removed, so a caller can go on using
// the same store. Dereferencing a lookup yields an optional: a missing secret is nullopt, not an
// error.
void exercise(CredentialStore& store)
{
    EXPECT_EQ(*store.lookup("post_process_api_key:openai"), std::nullopt);
    ASSERT_TRUE(store.store("post_process_api_key:openai", "sk-first"));
    ASSERT_TRUE(store.store("post_process_api_key:openai", "sk-second"));
    ASSERT_TRUE(store.store("cloud_asr_api_key", "gsk-cloud"));
    EXPECT_EQ(*store.lookup("post_process_api_key:openai"), "sk-second");
    EXPECT_EQ(*store.lookup("cloud_asr_api_key"), "gsk-cloud");

    ASSERT_TRUE(store.remove("post_process_api_key:openai"));
    EXPECT_EQ(*store.lookup("post_process_api_key:openai"), std::nullopt);
    EXPECT_TRUE(store.remove("post_process_api_key:openai")) << "removing a missing secret succeeds";
    EXPECT_EQ(*store.lookup("cloud_asr_api_key"), "gsk-cloud") << "other names are untouched";
    ASSERT_TRUE(store.remove("cloud_asr_api_key"));
}

}

TEST(MemoryCredentialStore, StoresReplacesAndRemoves)
{
    MemoryCredentialStore store;
    exercise(store);
    EXPECT_FALSE(store.is_persistent());
}

TEST(SecretServiceCredentialStore, RoundTripsThroughTheRealService)
{
    if (auto probed = SecretServiceCredentialStore::probe(); probed.is_error())
        FAIL() << "No Secret Service answers (" << probed.error().message()
               << "); run through scripts/with-test-services.sh";
    SecretServiceCredentialStore store(test_application());
    exercise(store);

    // A second client sees what the first stored: the secret lives in the service, not here.
    ASSERT_TRUE(store.store("post_process_api_key:groq", "gsk-shared"));
    SecretServiceCredentialStore other(test_application());
    EXPECT_EQ(*other.lookup("post_process_api_key:groq"), "gsk-shared");
    // The secret's name is the same here, so the differing application attribute alone must hide
    // it.
    SecretServiceCredentialStore foreign(test_application() + "-other");
    EXPECT_EQ(*foreign.lookup("post_process_api_key:groq"), std::nullopt);
    ASSERT_TRUE(store.remove("post_process_api_key:groq"));
}

TEST(SecretServiceCredentialStore, SettingsKeysLiveInTheRealService)
{
    if (auto probed = SecretServiceCredentialStore::probe(); probed.is_error())
        FAIL() << "No Secret Service answers (" << probed.error().message()
               << "); run through scripts/with-test-services.sh";
    // The suffix keeps these entries apart from those of the round-trip test, which uses the same
    // secret names in the same service.
    auto keyring = std::make_shared<SecretServiceCredentialStore>(test_application() + "-settings");
    korvid::testing::SettingsFolder folder;
    folder.write_stored(korvid::testing::current_stored_form(
        [](Json& s) { s["post_process_api_keys"]["openai"] = "sk-from-an-older-store"; }));
    {
        auto store = folder.open(keyring, korvid::testing::test_environment(), std::chrono::hours(1));
        // The key written into the file above reads back as an empty string, because loading moves
        // it to the keyring, where a later lookup finds it.
        EXPECT_EQ(settings::get_settings(*store).post_process_api_keys.at("openai"), "");
        settings::update_settings(*store, [](settings::AppSettings& s) { s.korvid.cloud_asr_api_key = "gsk-typed-in"; });
    }
    // Read after the inner scope has ended, so the text checked is what remains once the store is
    // gone.
    auto const text = korvid::testing::read_file(folder.file());
    EXPECT_EQ(text.find("sk-from-an-older-store"), std::string::npos);
    EXPECT_EQ(text.find("gsk-typed-in"), std::string::npos);

    // A later run reads the keys back from the service.
    SecretServiceCredentialStore later(test_application() + "-settings");
    EXPECT_EQ(*later.lookup("post_process_api_key:openai"), "sk-from-an-older-store");
    auto store = folder.open(std::make_shared<SecretServiceCredentialStore>(test_application() + "-settings"),
        korvid::testing::test_environment(), std::chrono::hours(1));
    EXPECT_EQ(settings::cloud_asr_api_key(*store).value(), "gsk-typed-in");

    // An empty key deletes the secret: the lookups below give nullopt, not an empty string. This
    // also removes the test's entries from the service.
    ASSERT_TRUE(settings::set_post_process_api_key(*store, "openai", ""));
    ASSERT_TRUE(settings::set_cloud_asr_api_key(*store, ""));
    EXPECT_EQ(*later.lookup("post_process_api_key:openai"), std::nullopt);
    EXPECT_EQ(*later.lookup("cloud_asr_api_key"), std::nullopt);
}

TEST(PlatformCredentialStore, FallsBackToMemoryWithoutASessionBus)
{
    // Copies the value into a string because the pointer from getenv may become invalid once the
    // environment changes. An unset variable stays nullopt, so it is not restored as an empty one.
    auto saved = [](char const* name) -> std::optional<std::string> {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto const bus = saved("DBUS_SESSION_BUS_ADDRESS");
    auto const runtime = saved("XDG_RUNTIME_DIR");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto const store = open_platform_credential_store();
    // Restored before the assertions, since a failed ASSERT leaves the test at once and later
    // tests in this process would run with the changed environment.
    if (bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);

    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->is_persistent());
    ASSERT_TRUE(store->store("cloud_asr_api_key", "gsk-memory"));
    EXPECT_EQ(*store->lookup("cloud_asr_api_key"), "gsk-memory");
}
