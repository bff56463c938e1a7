/*
 * Checks how a profile written with store_korvid_profile comes back from get_settings, from the
 * JSON file and from the credential store, and what the write does to the custom words kept beside
 * it. Each test runs in a new fixture with its own temporary folder, in-memory credentials and
 * open store. Changes wait in memory, so tests flush before they look at the file. Resetting store
 * and calling open again on the same folder plays a restart.
 */
#include "korvid/settings/profile_store.hpp"
#include "utils/json.hpp"

#include "credentials/credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace korvid;
using namespace korvid::settings;
using Words = std::vector<std::string>;

namespace {

SettingsEnvironment test_environment()
{
    SettingsEnvironment environment;
    environment.system_languages = { "en-US" };
    environment.ui_language = "en";
    environment.is_catalog_language = [](std::string_view code) { return code == "en"; };
    return environment;
}

// Member order matters: open() uses folder and keys, so both are declared before store.
// Destruction runs the other way, so the store can still write its pending changes while the
// folder exists.
struct ProfileStoreTest : ::testing::Test {
    korvid::testing::TempDir folder;
    std::shared_ptr<credentials::MemoryCredentialStore> keys = std::make_shared<credentials::MemoryCredentialStore>();
    std::unique_ptr<SettingsStore> store = open();

    // The file is written by `flush` and when the store goes away, never on a timer.
    std::unique_ptr<SettingsStore> open()
    {
        return std::make_unique<SettingsStore>(folder.path(), keys, test_environment(), std::chrono::hours(1));
    }

    // The stored form as it is on disk, after the pending write.
    Json stored_on_disk()
    {
        EXPECT_TRUE(store->flush());
        auto parsed = json::parse(korvid::testing::read_file(store->file_path()));
        EXPECT_TRUE(parsed);
        return parsed ? (*parsed)["settings"] : Json();
    }

    void set_custom_words(Words words)
    {
        update_settings(*store, [&](AppSettings& settings) { settings.custom_words = std::move(words); });
    }

    KorvidSettings with_dictionary(std::string dictionary)
    {
        KorvidSettings profile;
        profile.dictionary = std::move(dictionary);
        return profile;
    }
};

}

TEST_F(ProfileStoreTest, StoredProfileReplacesTheOldOneAndItsTermsJoinTheCustomWords)
{
    set_custom_words({ "A", "T", "B" });
    // Only T and Kubernetes count as terms here. The spelling that differs only in case, the #
    // line and the arrow line do not reach the custom words. T is already there and keeps its
    // place, which leaves Kubernetes to be appended.
    auto profile = with_dictionary("T\nKubernetes\nkubernetes\n# c\nkorwit -> Korvid");
    profile.mic_environment = MicEnvironment::Office;
    profile.snippets = { { "mfg", "Mit freundlichen Grüßen" } };

    auto const previous = store_korvid_profile(*store, profile);
    EXPECT_EQ(previous, default_korvid_settings());

    auto settings = get_settings(*store);
    EXPECT_EQ(settings.korvid, profile);
    EXPECT_EQ(settings.custom_words, (Words { "A", "T", "B", "Kubernetes" }));

    // Sent back unchanged: the dictionary's terms move behind the user's own words.
    store_korvid_profile(*store, profile);
    EXPECT_EQ(get_settings(*store).custom_words, (Words { "A", "B", "T", "Kubernetes" }));

    // A term that left the dictionary leaves the custom words, also where it was typed by hand.
    store_korvid_profile(*store, with_dictionary("Kubernetes"));
    EXPECT_EQ(get_settings(*store).custom_words, (Words { "A", "B", "Kubernetes" }));

    // What reached the file reads back the same after a restart.
    auto const disk = stored_on_disk();
    EXPECT_EQ(disk["korvid"]["dictionary"], "Kubernetes");
    // Without the reset, the assignment would build the new store first and destroy the old one
    // afterwards, whose last write would then come after the new store's start.
    store.reset();
    store = open();
    EXPECT_EQ(get_settings(*store).korvid, with_dictionary("Kubernetes"));
}

TEST_F(ProfileStoreTest, RefusedArgumentLeavesTheStoredProfileAlone)
{
    auto stored = with_dictionary("Jira");
    stored.voice_focus = 40;
    store_korvid_profile(*store, stored);
    auto const before = json::dump(stored_on_disk());

    // The command reads its argument before it touches the store; a refused one stores nothing.
    auto const argument = json::parse(R"({"dictionary": "Other", "voice_focus": 40.5, "unknown": 1})");
    // The dictionary here is acceptable by itself, so storing field by field would leave "Other"
    // behind; the fractional voice_focus has to refuse the whole argument.
    ASSERT_TRUE(argument);
    auto read = parse_korvid_settings_arg(*argument);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "invalid type: floating point `40.5`, expected u8");

    EXPECT_EQ(json::dump(stored_on_disk()), before);
    EXPECT_EQ(get_settings(*store).korvid, stored);
}

TEST_F(ProfileStoreTest, CloudKeyGoesToTheCredentialStoreOnly)
{
    auto profile = with_dictionary("");
    profile.cloud_asr_enabled = true;
    profile.cloud_asr_api_key = "gsk-secret-1";
    store_korvid_profile(*store, profile);

    auto const disk = stored_on_disk();
    EXPECT_EQ(disk["korvid"]["cloud_asr_api_key"], "");
    // Searches the raw text, so the key would also be found outside the settings object or under
    // another name.
    EXPECT_EQ(korvid::testing::read_file(store->file_path()).find("gsk-secret-1"), std::string::npos);
    EXPECT_EQ(get_settings(*store).korvid.cloud_asr_api_key, "");
    EXPECT_EQ(cloud_asr_api_key(*store).value(), std::optional<std::string>("gsk-secret-1"));

    // The user interface receives the record without the key and sends it back that way: the
    // held key stays, and the returned previous profile carries no key either.
    profile.cloud_asr_api_key.clear();
    profile.cloud_asr_model = "whisper-large-v3-turbo";
    auto const previous = store_korvid_profile(*store, profile);
    EXPECT_EQ(previous.cloud_asr_api_key, "");
    EXPECT_EQ(cloud_asr_api_key(*store).value(), std::optional<std::string>("gsk-secret-1"));
    EXPECT_EQ(get_settings(*store).korvid.cloud_asr_model, "whisper-large-v3-turbo");
}

TEST_F(ProfileStoreTest, OneBadStoredValueGivesTheWholeProfileItsDefaults)
{
    // The open store writes when it goes away, so it has to go before the file is replaced, or it
    // could overwrite the prepared text.
    store.reset();
    // voice_focus holds a string where a number belongs. custom_words sits beside korvid, not
    // inside it, and is therefore kept.
    korvid::testing::write_file(folder / "settings_store.json",
        R"({"settings": {"custom_words": ["kept"], "korvid": {"enabled": false, "accent": "wald", "voice_focus": "x"}}})");
    store = open();
    auto const settings = get_settings(*store);
    EXPECT_EQ(settings.korvid, default_korvid_settings());
    EXPECT_EQ(settings.custom_words, (Words { "kept" }));
}

TEST_F(ProfileStoreTest, ConcurrentSettingsChangesSurviveAProfileStore)
{
    constexpr int rounds = 40;
    // Each round has to swap the previous term for the next one in a single step. If reading and
    // writing back were separate, a word added by the other thread in between would be lost.
    std::thread profiles([&] {
        for (int i = 0; i < rounds; ++i)
            store_korvid_profile(*store, with_dictionary("term" + std::to_string(i)));
    });
    for (int i = 0; i < rounds; ++i)
        update_settings(*store, [&](AppSettings& settings) { settings.custom_words.push_back("hand" + std::to_string(i)); });
    profiles.join();

    auto const words = get_settings(*store).custom_words;
    for (int i = 0; i < rounds; ++i)
        EXPECT_NE(std::find(words.begin(), words.end(), "hand" + std::to_string(i)), words.end()) << i;
    auto const last_term = "term" + std::to_string(rounds - 1);
    // 40 profiles were stored, but each takes out the term of the one before, so just term39 is
    // left.
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](auto const& w) { return w.rfind("term", 0) == 0; }), 1);
    EXPECT_NE(std::find(words.begin(), words.end(), last_term), words.end());
}
