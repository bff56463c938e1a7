// The history on a database that fails: a file damaged on disk, and a file another program
// holds locked. Dictations keep their recordings and their entries either way.

#include "history_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace korvid::managers::history::testing {
namespace {

namespace fs = std::filesystem;

struct HistoryFaults : ::testing::Test {
    TempDir dir;
    RecordingSink sink;
    FakeSettings settings;
    fs::path db_path() const { return dir / "history.db"; }
    Result<HistoryManager> start() { return HistoryManager::create_in(dir.path(), settings.source(), sink); }
};

std::string random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = char(random());
    return bytes;
}

// A damaged file used to stop every start. It is moved aside under a name with the time, the
// history starts anew beside it, and the manager says where the old file went.
TEST_F(HistoryFaults, ADamagedDatabaseIsSetAsideAndANewOneStarted)
{
    struct Case {
        std::string name;
        std::string content;
    };
    Case const cases[] = {
        { "random bytes", random_bytes(16384, 7) },
        { "one repeated byte", std::string(4096, 'x') },
        { "a database header over garbage", std::string("SQLite format 3\0", 16) + random_bytes(8192, 8) },
    };
    for (auto const& c : cases) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        korvid::testing::write_file(db_path(), c.content);
        auto history = start();
        ASSERT_TRUE(history) << c.name << ": " << history.error().message();
        auto const aside = history->damaged_database();
        ASSERT_TRUE(aside) << c.name;
        EXPECT_EQ(aside->parent_path(), dir.path()) << c.name;
        EXPECT_TRUE(aside->filename().string().starts_with("history.db.damaged-")) << aside->string();
        EXPECT_EQ(korvid::testing::read_file(*aside), c.content) << c.name << ": the old file is kept whole";

        auto saved = history->save_entry(dictation("korvid-1.wav", 1));
        ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
        EXPECT_EQ(history->get_entries_page(std::nullopt, std::nullopt)->entries.size(), 1u) << c.name;
        auto again = start();
        ASSERT_TRUE(again) << c.name << ": " << again.error().message();
        EXPECT_FALSE(again->damaged_database()) << c.name << ": a sound file is left where it is";
    }
}

// A history database that another program holds under an exclusive lock while a dictation is
// stored: the recording is named and written without the database, the entry waits, and it is
// stored once the lock is gone. A locked file is never taken for a damaged one.
TEST_F(HistoryFaults, ALockedDatabaseCostsNeitherTheRecordingNorTheEntry)
{
    auto history = start();
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_TRUE(history->save_entry(dictation("korvid-100.wav", 100, "before")));

    auto locker = Connection::open(db_path());
    ASSERT_TRUE(locker);
    ASSERT_TRUE(locker->execute_batch("BEGIN EXCLUSIVE; INSERT INTO transcription_history (file_name, timestamp, saved, "
                                      "title, transcription_text) VALUES ('other.wav', 1, 0, 't', 'other');"));

    auto const naming_started = std::chrono::steady_clock::now();
    auto name = history->claim_recording_file_name(kDictationFilePrefix, 200);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "korvid-200.wav");
    EXPECT_TRUE(fs::exists(history->recording_path(*name)));
    EXPECT_LT(std::chrono::steady_clock::now() - naming_started, std::chrono::milliseconds(kBusyTimeoutMs))
        << "naming the recording did not wait out the lock";

    auto entry = dictation(*name, 200, "while locked");
    auto stored = history->save_entry(entry);
    ASSERT_FALSE(stored) << "the exclusive lock let the insert through";
    EXPECT_TRUE(history->keep_unstored_entry(entry));
    EXPECT_TRUE(history->keep_unstored_entry(entry)) << "kept once, asked twice";
    EXPECT_EQ(history->kept_entry_count(), 1u);
    EXPECT_FALSE(database_is_damaged(db_path()));

    ASSERT_TRUE(locker->execute_batch("ROLLBACK;"));
    auto page = history->get_entries_page(std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->entries.size(), 2u);
    EXPECT_EQ(page->entries[0].file_name, "korvid-200.wav");
    EXPECT_EQ(page->entries[0].transcription_text, "while locked");
    EXPECT_EQ(history->kept_entry_count(), 0u);
    EXPECT_FALSE(history->keep_unstored_entry(entry)) << "an entry the database holds is not kept again";
    EXPECT_EQ(history->store_kept_entries(), 0u);
}

}
}
