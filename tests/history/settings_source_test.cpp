// The clean-up reads the real settings store, afresh on every run.

#include "history_test_support.hpp"

#include "credentials/credential_store.hpp"
#include "support/english_environment.hpp"

#include <gtest/gtest.h>

namespace korvid::managers::history::testing {
namespace {

// One manager lives through both clean-ups while only the store changes between them. A manager
// that kept the rule it met at creation would fail one half or the other.
TEST(HistorySettingsFromStore, CleanUpFollowsTheStoredRule)
{
    TempDir dir;
    auto const environment = korvid::testing::english_environment();
    settings::SettingsStore store(dir.path(), std::make_shared<credentials::MemoryCredentialStore>(), environment);

    RecordingSink sink;
    auto manager = HistoryManager::create_in(dir.path(), HistorySettings::from_store(store), sink);
    ASSERT_TRUE(manager) << manager.error().message();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(manager->save_entry(dictation(fmt::format("korvid-{}.wav", i), i)));

    // Three entries stand against a limit of 0, yet all three must stay: under Never the limit is
    // not applied.
    settings::update_settings(store, [](settings::AppSettings& s) {
        s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
        s.history_limit = 0;
    });
    ASSERT_TRUE(manager->cleanup_old_entries());
    EXPECT_EQ(manager->get_entries_page(std::nullopt, std::nullopt).value().entries.size(), 3u);

    // With a limit of 1, the same three entries must shrink to one, and the survivor is the entry
    // saved last. The store is changed without telling the manager, so the new rule can only
    // arrive through its settings source.
    settings::update_settings(store, [](settings::AppSettings& s) {
        s.recording_retention_period = settings::RecordingRetentionPeriod::PreserveLimit;
        s.history_limit = 1;
    });
    ASSERT_TRUE(manager->cleanup_old_entries());
    auto const page = manager->get_entries_page(std::nullopt, std::nullopt).value();
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].file_name, "korvid-3.wav");
}

}
}
