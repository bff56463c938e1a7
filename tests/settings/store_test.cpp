/*
 * Follows a settings change from memory to disk: through the key-value store, which delays and
 * merges writes, through the settings functions, which load and write back whole records on top of
 * it, and into the keyring, which holds API keys in place of the file. The save delay decides what
 * a test sees: 300 ms lets the delayed write happen by itself, an hour leaves it to flush() or to
 * the last owner going away, and 1 ms mixes saves with concurrent changes. Stores are shared per
 * path, so a test that wants a fresh load first lets the earlier store go out of scope.
 */
#include "settings_fixtures.hpp"
#include "support/eventually.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace korvid;
using namespace korvid::settings;
using korvid::testing::current_stored_form;
using korvid::testing::SettingsFolder;
using korvid::testing::TestKeyring;
using korvid::testing::eventually;

namespace {

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// A leftover temporary file would show up as an extra name.
std::vector<std::string> folder_entries(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}

TEST(KeyValueStore, WritesOnceAfterTheLastChangeOfABurst)
{
    korvid::testing::TempDir dir;
    // Neither of the two inner folders exists yet; the store has to create them when it saves.
    auto const path = dir / "nested" / "folder" / "store.json";
    auto store = shell::KeyValueStore::open(path, std::chrono::milliseconds(300));
    store->set("settings", 1);
    store->set("settings", 2);
    // This relies on being reached within 300 ms of the first set().
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written before the delay";
    EXPECT_EQ(store->get("settings"), Json(2)) << "reads see the change at once";

    ASSERT_TRUE(eventually([&] { return store->save_count() > 0; }));
    // Two changes within one delay make one save, and the file then holds 2, the later value.
    EXPECT_EQ(store->save_count(), 1u);
    EXPECT_EQ(json::parse(korvid::testing::read_file(path)).value(), (Json { { "settings", 2 } }));
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string> { "store.json" }) << "no temporary file is left";
}

TEST(KeyValueStore, OneStorePerPathAndTheWriteAtExit)
{
    korvid::testing::TempDir dir;
    auto const path = dir / "store.json";
    // The "other" member is never touched by the test. It must survive the save, which shows that
    // the store keeps what it read and does not write only its own changes.
    korvid::testing::write_file(path, R"({"other":{"kept":true}})");
    {
        auto first = shell::KeyValueStore::open(path, std::chrono::hours(1));
        // The same file under a different spelling, with an extra "." in the path. Both must lead
        // to one store, so paths cannot be matched as plain text.
        auto second = shell::KeyValueStore::open(dir.path() / "." / "store.json", std::chrono::hours(1));
        EXPECT_EQ(first.get(), second.get());
        // With a delay of an hour, only the release of both owners at the end of this block can
        // bring the change to disk in time for the check below.
        first->set("settings", "changed");
    }
    // The last owner went away before the delay ran out: the change is on disk all the same.
    EXPECT_EQ(json::parse(korvid::testing::read_file(path)).value(),
        (Json { { "other", { { "kept", true } } }, { "settings", "changed" } }));
    auto reopened = shell::KeyValueStore::open(path, std::chrono::hours(1));
    EXPECT_EQ(reopened->get("settings"), Json("changed"));
}

TEST(KeyValueStore, FailedWriteKeepsTheChangeForTheNextTry)
{
    korvid::testing::TempDir dir;
    // A regular file stands where the store's folder should be, so the save fails whatever rights
    // the user has; a read-only folder would not stop root.
    auto const blocker = dir / "data";
    korvid::testing::write_file(blocker, "not a folder");
    auto store = shell::KeyValueStore::open(blocker / "store.json", std::chrono::hours(1));
    store->set("settings", 7);
    EXPECT_FALSE(store->flush());
    EXPECT_EQ(store->get("settings"), Json(7));

    std::filesystem::remove(blocker);
    // There is no second set() here: the failed flush must have left the change pending, or this
    // one would have nothing to write.
    EXPECT_TRUE(store->flush());
    EXPECT_EQ(json::parse(korvid::testing::read_file(blocker / "store.json")).value(), (Json { { "settings", 7 } }));
}

TEST(WriteSettings, BurstReachesTheFileOnceWithTheLastRecord)
{
    SettingsFolder folder;
    auto store = folder.open(std::make_shared<TestKeyring>(), korvid::testing::test_environment(), std::chrono::milliseconds(300));
    auto settings = get_settings(*store);
    // Loading the defaults can itself leave something to save. Flushing before the counter is read
    // keeps that save out of the count below.
    ASSERT_TRUE(store->flush());
    auto const saves_before = store->key_value_store().save_count();

    settings.start_hidden = true;
    write_settings(*store, settings);
    settings.theme = Theme::Dark;
    // The record is written whole, so this second write still carries start_hidden from the first,
    // and a single save is enough for both changes.
    write_settings(*store, settings);
    EXPECT_TRUE(get_settings(*store).start_hidden) << "the next read sees the change before the file does";

    ASSERT_TRUE(eventually([&] { return store->key_value_store().save_count() > saves_before; }));
    EXPECT_EQ(store->key_value_store().save_count(), saves_before + 1);
    auto const stored = folder.read_stored();
    EXPECT_EQ(stored["start_hidden"], true);
    EXPECT_EQ(stored["theme"], "dark");
}

TEST(WriteSettings, ChangeIsInTheFileAfterAnExitWithinTheDelay)
{
    SettingsFolder folder;
    {
        // The delay is far longer than the test, so the change reaches the file only through the
        // write made when the store goes away.
        auto store = folder.open(std::make_shared<TestKeyring>(), korvid::testing::test_environment(), std::chrono::hours(1));
        update_settings(*store, [](AppSettings& s) { s.selected_language = "fr"; });
    }
    EXPECT_EQ(folder.read_stored()["selected_language"], "fr");
}

TEST(WriteSettings, CompleteOnboardingTwiceStoresTheSameContent)
{
    SettingsFolder folder;
    auto store = folder.open(std::make_shared<TestKeyring>(), korvid::testing::test_environment(), std::chrono::hours(1));
    complete_onboarding(*store);
    (void)get_settings(*store); // derives the spoken languages once onboarding is complete
    ASSERT_TRUE(store->flush());
    // The snapshot is taken after the spoken languages have been derived, so a difference in the
    // second file can only come from the repeated call.
    auto const first = korvid::testing::read_file(folder.file());
    complete_onboarding(*store);
    ASSERT_TRUE(store->flush());
    EXPECT_TRUE(korvid::testing::read_file(folder.file()) == first);
    EXPECT_EQ(folder.read_stored()["onboarding_completed"], true);
}

// Each update loads the record, changes it and writes it back, and these steps must not
// interleave. If both threads started from 300 and 60, one would write 301 and 60, the other 300
// and 61, and whichever wrote last would erase the other's step.
TEST(UpdateSettings, ConcurrentChangesOfDifferentKeysAllSurvive)
{
    SettingsFolder folder;
    // A delay of 1 ms lets saves run while the two threads are still changing the record.
    auto store = folder.open(std::make_shared<TestKeyring>(), korvid::testing::test_environment(), std::chrono::milliseconds(1));
    constexpr int kRounds = 40;
    std::thread hold([&] {
        for (int i = 0; i < kRounds; ++i)
            update_settings(*store, [](AppSettings& s) { ++s.hold_threshold_ms; });
    });
    std::thread paste([&] {
        for (int i = 0; i < kRounds; ++i)
            update_settings(*store, [](AppSettings& s) { ++s.paste_delay_ms; });
    });
    hold.join();
    paste.join();
    auto const settings = get_settings(*store);
    // The defaults are 300 and 60, so after 40 rounds each the record must hold 340 and 100; a
    // lower number means a lost update.
    EXPECT_EQ(settings.hold_threshold_ms, 300u + kRounds);
    EXPECT_EQ(settings.paste_delay_ms, 60u + kRounds);
}

// A load that migrates also writes. If it read the record before the change and wrote it back
// after, debug_mode would be lost. The order of the threads cannot be forced, so the race is
// repeated in 20 fresh folders.
TEST(UpdateSettings, MigrationWriteBackDoesNotUndoAConcurrentChange)
{
    for (int round = 0; round < 20; ++round) {
        SettingsFolder folder;
        // An older store: every load until the first write-back migrates it.
        folder.write_stored(current_stored_form([](Json& s) { s.erase("overlay_style"); s.erase("settings_schema_version"); }));
        auto store = folder.open(std::make_shared<TestKeyring>(), korvid::testing::test_environment(), std::chrono::hours(1));
        // The threads spin on this flag so that they start as close together as possible, which
        // makes the overlap likely.
        std::atomic<bool> go { false };
        std::vector<std::thread> loaders;
        for (int i = 0; i < 3; ++i) {
            loaders.emplace_back([&] {
                while (!go) { }
                (void)get_settings(*store);
            });
        }
        std::thread changer([&] {
            while (!go) { }
            update_settings(*store, [](AppSettings& s) { s.debug_mode = true; });
        });
        go = true;
        for (auto& loader : loaders)
            loader.join();
        changer.join();
        // All threads are joined by now, so this reads the final state, whichever of them came
        // first.
        ASSERT_TRUE(get_settings(*store).debug_mode) << "round " << round;
    }
}

TEST(ApiKeys, WrittenToTheKeyringNeverToTheFile)
{
    SettingsFolder folder;
    auto keyring = std::make_shared<TestKeyring>();
    auto store = folder.open(keyring, korvid::testing::test_environment(), std::chrono::hours(1));
    update_settings(*store, [](AppSettings& s) {
        s.post_process_api_keys["openai"] = "sk-written";
        s.korvid.cloud_asr_api_key = "gsk-cloud";
    });
    ASSERT_TRUE(store->flush());
    // The raw text is searched, not the parsed settings member, so a key anywhere in the file
    // would be found.
    auto const text = korvid::testing::read_file(folder.file());
    EXPECT_EQ(text.find("sk-written"), std::string::npos);
    EXPECT_EQ(text.find("gsk-cloud"), std::string::npos);
    // The provider keeps its entry in the file, with an empty text where the key would be.
    EXPECT_EQ(folder.read_stored()["post_process_api_keys"]["openai"], "");
    EXPECT_EQ(post_process_api_key(*store, "openai").value(), "sk-written");
    EXPECT_EQ(cloud_asr_api_key(*store).value(), "gsk-cloud");
    EXPECT_EQ(get_settings(*store).post_process_api_keys.at("openai"), "") << "records never carry keys";

    // An unrelated change writes "" in the key's place; that must not erase the key.
    update_settings(*store, [](AppSettings& s) { s.theme = Theme::Light; });
    EXPECT_EQ(post_process_api_key(*store, "openai").value(), "sk-written");

    // Clearing needs this separate call, because an empty key in a record passed through
    // update_settings means "unchanged", as the step above shows.
    ASSERT_TRUE(set_post_process_api_key(*store, "openai", ""));
    // The star unwraps only the Result, so the comparison is with the optional inside: the entry
    // must be gone, not present with an empty text. Provider keys are filed under a prefix and the
    // provider's id.
    EXPECT_EQ(*keyring->lookup("post_process_api_key:openai"), std::nullopt) << "a cleared key leaves the keyring";
    EXPECT_EQ(post_process_api_key(*store, "openai").value(), std::nullopt);
    ASSERT_TRUE(set_cloud_asr_api_key(*store, ""));
    EXPECT_EQ(cloud_asr_api_key(*store).value(), std::nullopt);
}

TEST(ApiKeys, PlainKeysOfAnOlderStoreMoveIntoTheKeyringOnce)
{
    SettingsFolder folder;
    folder.write_stored(current_stored_form([](Json& s) {
        s["post_process_api_keys"]["openai"] = "sk-plain";
        s["korvid"]["cloud_asr_api_key"] = "gsk-plain";
    }));
    auto keyring = std::make_shared<TestKeyring>();
    // Capturing starts before the store is opened and includes debug lines, so everything logged
    // under this target while the keys move is covered. Both keys contain "plain", which lets one
    // search below find either.
    korvid::testing::LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    {
        auto store = folder.open(keyring, korvid::testing::test_environment(), std::chrono::hours(1));
        // This one load moves both keys: the record it returns already has them emptied.
        auto const settings = get_settings(*store);
        EXPECT_EQ(settings.post_process_api_keys.at("openai"), "");
        EXPECT_EQ(settings.korvid.cloud_asr_api_key, "");
    }
    EXPECT_EQ(*keyring->lookup("post_process_api_key:openai"), "sk-plain");
    EXPECT_EQ(*keyring->lookup("cloud_asr_api_key"), "gsk-plain");
    // The file is read only after the store is gone, because with a delay of an hour the emptied
    // keys are written at that point.
    auto const text = korvid::testing::read_file(folder.file());
    EXPECT_EQ(text.find("sk-plain"), std::string::npos);
    EXPECT_EQ(text.find("gsk-plain"), std::string::npos);
    EXPECT_EQ(captured.all_text().find("plain"), std::string::npos) << "no key in the log";

    auto store = folder.open(keyring, korvid::testing::test_environment(), std::chrono::hours(1));
    (void)get_settings(*store);
    ASSERT_TRUE(store->flush());
    // The counter belongs to the newly opened store. Even an explicit flush leaves it at 0 when
    // the load changed nothing.
    EXPECT_EQ(store->key_value_store().save_count(), 0u) << "a second load finds nothing to move";
}

TEST(ApiKeys, PlainKeyStaysWhereItIsUntilAKeyringHoldsIt)
{
    // Each case makes its own keyring when it runs. The first claims to be persistent but fails on
    // every write; the second accepts keys but keeps them only in memory, so neither can replace
    // the copy in the file.
    struct Case { char const* name; std::function<std::shared_ptr<credentials::CredentialStore>()> keyring; };
    Case const cases[] = {
        { "keyring refuses the write", [] {
              auto keyring = std::make_shared<TestKeyring>();
              keyring->refuse_stores = true;
              return keyring;
          } },
        { "memory only (no Secret Service)", [] { return std::make_shared<credentials::MemoryCredentialStore>(); } },
    };
    for (auto const& c : cases) {
        SettingsFolder folder;
        folder.write_stored(current_stored_form([](Json& s) {
            s["post_process_api_keys"]["groq"] = "gsk-plain";
            s["overlay_style"] = "sk-bad-value"; // forces a write-back of the repaired record
        }));
        auto store = folder.open(c.keyring(), korvid::testing::test_environment(), std::chrono::hours(1));
        (void)get_settings(*store);
        // An unrelated change rewrites the whole record, which is where the plain key could be
        // overwritten with an empty text.
        update_settings(*store, [](AppSettings& s) { s.theme = Theme::Dark; });
        ASSERT_TRUE(store->flush());
        auto const stored = folder.read_stored();
        EXPECT_EQ(stored["theme"], "dark") << c.name;
        // The invalid style has been replaced by "live", which proves that the repaired record was
        // written and the key was not kept merely because nothing was saved.
        EXPECT_EQ(stored["overlay_style"], "live") << c.name;
        EXPECT_EQ(stored["post_process_api_keys"]["groq"], "gsk-plain") << c.name << ": the only copy must not be lost";
        // The refusing keyring holds nothing, so in that case the key can only come from the
        // stored text.
        EXPECT_EQ(post_process_api_key(*store, "groq").value(), "gsk-plain") << c.name;

        // A key the user clears goes from the text too.
        ASSERT_TRUE(set_post_process_api_key(*store, "groq", "")) << c.name;
        // Clearing works even with the refusing keyring, since its flag blocks store() and not
        // remove(). The flush is needed because the delay is an hour.
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(folder.read_stored()["post_process_api_keys"]["groq"], "") << c.name;
    }
}
