/*
 * Sets up the state that clean-up tests share and gives them a ready CleanupApp. The constructor
 * resets the state kept outside the fixture and stores German settings; a test then adapts these
 * with change, picks the test server with use_server, and passes app to the code it checks.
 */
#pragma once

// A clean-up run's surroundings: a real settings store on a temporary folder with keys in the
// in-memory credential layer, a provider on 127.0.0.1, and the application handle over both.

#include "korvid/cleanup/cleanup_app.hpp"
#include "korvid/cleanup/pipeline.hpp"
#include "llm_client/provider_server.hpp"
#include "platform/credentials/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace korvid::testing {

// Fixed languages keep the tests independent of the language of the machine they run on; only "de"
// counts as a catalog language.
inline settings::SettingsEnvironment cleanup_environment()
{
    settings::SettingsEnvironment environment;
    environment.system_languages = { "de-DE" };
    environment.ui_language = "de";
    environment.is_catalog_language = [](std::string_view code) { return code == "de"; };
    return environment;
}

class CleanupFixture : public ::testing::Test {
protected:
    static constexpr char PROVIDER_ID[] = "testanbieter";

    CleanupFixture()
    {
        // Both calls act on state outside the fixture, which would otherwise carry over from an
        // earlier test in the same process.
        cleanup::forget_target_app();
        cleanup::clear_previous_dictation();
        change([](settings::AppSettings& s) {
            s.spoken_languages = { "de" };
            s.korvid.dictionary = "Kubernetes\nkorvid -> Korvid\n";
            s.korvid.snippets = { { "meine adresse", "Hauptstraße 1, 10115 Berlin" } };
            // Tests that want a model to see shorter texts, such as the two words "klar tom", set
            // this to 0.
            s.korvid.min_words_for_llm = 4;
        });
    }

    void change(std::function<void(settings::AppSettings&)> const& edit) { settings::update_settings(*store, edit); }

    // The provider on the test server, chosen, with a model and (optionally) a key.
    void use_server(std::string const& key = "", std::string const& path = "/v1")
    {
        change([&](settings::AppSettings& s) {
            settings::PostProcessProvider provider;
            provider.id = PROVIDER_ID;
            provider.label = "Testanbieter";
            provider.base_url = server.base(path);
            // Removed first, so that a second call with another path replaces the provider instead
            // of adding one with the same id.
            std::erase_if(s.post_process_providers, [](auto const& p) { return p.id == PROVIDER_ID; });
            s.post_process_providers.push_back(provider);
            s.post_process_provider_id = PROVIDER_ID;
            s.post_process_models[PROVIDER_ID] = "test-model";
        });
        ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, key).has_value());
    }

    // The order of the members matters: store is built from dir and keys, and app from store.
    // Destruction runs backwards, so the store is gone before its folder.
    TempDir dir;
    std::shared_ptr<credentials::MemoryCredentialStore> keys = std::make_shared<credentials::MemoryCredentialStore>();
    std::unique_ptr<settings::SettingsStore> store = std::make_unique<settings::SettingsStore>(
        dir.path(), keys, cleanup_environment(), std::chrono::hours(1));
    ProviderServer server;
    cleanup::TargetApp foreground_app { "thunderbird", "Posteingang - Thunderbird" };
    // The lambda reads foreground_app at each call, so a test can change the window in front by
    // assigning to it.
    cleanup::CleanupApp app { *store, nullptr, [this] { return foreground_app; } };
};

}
