// Retention on a real database file and a real recordings folder: rows go with their files.

#include "history_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace korvid::managers::history::testing {
namespace {

using settings::RecordingRetentionPeriod;
using ::testing::HasSubstr;

// In seconds, like the entries' timestamps. The manager's clock is set to the same moment in
// milliseconds, so ages come out exact and don't depend on when the test runs.
constexpr std::int64_t kNow = 1800000000;

struct HistoryRetention : ::testing::Test {
    TempDir dir;
    RecordingSink sink;
    FakeSettings settings;
    // Must stay below dir, sink and settings: members are initialized in declaration order, and
    // start() uses all three. Destruction runs the other way, so the manager goes first.
    HistoryManager manager = start();

    HistoryManager start()
    {
        auto created = HistoryManager::create_in(dir.path(), settings.source(), sink, std::make_shared<utils::ManualClock>(std::uint64_t(kNow) * 1000));
        if (!created)
            throw std::runtime_error(created.error().message());
        return std::move(created).value();
    }

    // Stores an entry whose recording exists; returns its id.
    std::int64_t add(std::string const& name, std::int64_t timestamp, bool saved = false, bool imported = false)
    {
        auto entry = dictation(name, timestamp);
        entry.saved = saved;
        if (imported)
            entry.source_name = "talk.mp3";
        // Only the file's existence matters to these tests, so four bytes stand for a recording. A
        // source_name is what marks an entry as imported.
        korvid::testing::write_file(dir / "recordings" / name, "RIFF");
        auto stored = manager.save_entry(entry);
        if (!stored)
            throw std::runtime_error(stored.error().message());
        return stored->id;
    }

    std::set<std::string> stored_names()
    {
        std::set<std::string> names;
        auto const page = manager.get_entries_page(std::nullopt, std::nullopt).value();
        for (auto const& entry : page.entries)
            names.insert(entry.file_name);
        return names;
    }
    // Lists the folder's direct children only, and a subfolder appears by its own name like a file
    // would.
    std::set<std::string> files()
    {
        std::set<std::string> names;
        for (auto const& file : std::filesystem::directory_iterator(dir / "recordings"))
            names.insert(file.path().filename().string());
        return names;
    }
};

TEST_F(HistoryRetention, NeverRemovesNothing)
{
    for (int i = 0; i < 20; ++i)
        add(fmt::format("korvid-{}.wav", i), i);
    // A limit of 0 would empty the list if it were consulted, so the 20 surviving rows show that
    // Never wins over the count.
    settings.period = RecordingRetentionPeriod::Never;
    settings.history_limit = 0;
    ASSERT_TRUE(manager.cleanup_old_entries());
    EXPECT_EQ(stored_names().size(), 20u);
    EXPECT_EQ(files().size(), 20u);
}

// Four plain dictations against a limit of 2 leave the two newest, korvid-3 and korvid-4. The
// saved and the imported entry are older than all of them, yet they are neither removed nor
// counted towards the limit; otherwise fewer dictations would remain.
TEST_F(HistoryRetention, CountKeepsTheNewestUnsavedDictations)
{
    add("korvid-1.wav", kNow - 50);
    add("korvid-2.wav", kNow - 40);
    add("korvid-3.wav", kNow - 30);
    add("korvid-4.wav", kNow - 20);
    add("saved.wav", kNow - 100, /*saved=*/true);
    add("vesko-file-1.wav", kNow - 100, false, /*imported=*/true);

    settings.period = RecordingRetentionPeriod::PreserveLimit;
    settings.history_limit = 2;
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries());

    std::set<std::string> const kept { "korvid-3.wav", "korvid-4.wav", "saved.wav", "vesko-file-1.wav" };
    EXPECT_EQ(stored_names(), kept);
    EXPECT_EQ(files(), kept);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Cleaned up 2 old history entries by count"));
    // The six events come from the six add() calls, so the clean-up has added none.
    EXPECT_TRUE(sink.events().size() == 6u) << "the clean-up announces nothing";

    // With a limit of 0 the last two dictations go as well, while saved and imported entries still
    // stay.
    settings.history_limit = 0;
    ASSERT_TRUE(manager.cleanup_old_entries());
    EXPECT_EQ(stored_names(), (std::set<std::string> { "saved.wav", "vesko-file-1.wav" }));
}

TEST_F(HistoryRetention, AgeRemovesOnlyWhatIsOlderThanThePeriod)
{
    struct Case {
        RecordingRetentionPeriod period;
        std::int64_t seconds;
    };
    // The periods are 3, 14 and 90 days of 86400 seconds; three months count as 90 days, whatever
    // the calendar says.
    Case const cases[] = {
        { RecordingRetentionPeriod::Days3, 259200 },
        { RecordingRetentionPeriod::Weeks2, 1209600 },
        { RecordingRetentionPeriod::Months3, 7776000 },
    };
    // The cases share one database and run from the shortest period to the longest, so entries
    // kept by an earlier case are still young enough in the later ones.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seconds);
        auto const edge = fmt::format("edge-{}.wav", c.seconds);
        auto const old = fmt::format("old-{}.wav", c.seconds);
        auto const kept_saved = fmt::format("saved-{}.wav", c.seconds);
        // The comparison is strict: an entry exactly 259200 seconds old survives Days3, and one of
        // 259201 seconds goes. The saved entry is older still and stays.
        add(edge, kNow - c.seconds);
        add(old, kNow - c.seconds - 1);
        add(kept_saved, kNow - c.seconds - 100, true);

        settings.period = c.period;
        ASSERT_TRUE(manager.cleanup_old_entries());
        auto const names = stored_names();
        EXPECT_TRUE(names.contains(edge));
        EXPECT_TRUE(names.contains(kept_saved));
        EXPECT_FALSE(names.contains(old));
        EXPECT_FALSE(files().contains(old));
        EXPECT_TRUE(files().contains(edge));
    }
}

// Three rows meet three file states: korvid-1 has no file, korvid-2 is a folder that can't be
// removed, and korvid-3 is an ordinary file. All three rows go, but the logged count is 1, since
// it counts the files removed and not the rows.
TEST_F(HistoryRetention, RowsGoEvenWhenTheirFilesCannotBeRemoved)
{
    add("korvid-1.wav", 1);
    add("korvid-2.wav", 2);
    add("korvid-3.wav", 3);
    std::filesystem::remove(dir / "recordings" / "korvid-1.wav");
    // A non-empty folder under the file's name cannot be removed, even by root.
    std::filesystem::remove(dir / "recordings" / "korvid-2.wav");
    korvid::testing::write_file(dir / "recordings" / "korvid-2.wav" / "inner", "x");

    settings.period = RecordingRetentionPeriod::Days3;
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries());

    EXPECT_TRUE(stored_names().empty());
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Cleaned up 1 old history entries based on retention period"));
    EXPECT_TRUE(logs.contains_text("Failed to delete WAV file " + (dir / "recordings" / "korvid-2.wav").string() + ": "));
    // A recording that is already gone is no failure and leaves no message.
    EXPECT_FALSE(logs.contains_text("korvid-1.wav"));
}

TEST_F(HistoryRetention, AStoredNameThatLeavesTheFolderIsNeverFollowed)
{
    // Files beside and above the recordings folder that crafted rows name.
    korvid::testing::write_file(dir / "history-notes.txt", "keep");
    korvid::testing::write_file(dir / "recordings" / "sub" / "inner.wav", "keep");
    add("korvid-1.wav", 1);
    // Each name would lead out of the folder's direct children if simply joined to it: upwards,
    // into a subfolder, to an absolute path (which replaces the left side of a path join), to the
    // parent, and, for the empty name, to the folder itself.
    for (auto const& name : { std::string("../history-notes.txt"), std::string("sub/inner.wav"),
             (dir / "history-notes.txt").string(), std::string(".."), std::string("") }) {
        auto entry = dictation(name, 2);
        ASSERT_TRUE(manager.save_entry(entry));
    }

    settings.period = RecordingRetentionPeriod::Days3;
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries());
    EXPECT_TRUE(stored_names().empty()); // the rows go
    EXPECT_TRUE(std::filesystem::exists(dir / "history-notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "recordings" / "sub" / "inner.wav"));
    // The ordinary recording of korvid-1 is deleted in the same run, so the odd names don't stop
    // the clean-up for the others.
    EXPECT_EQ(files(), (std::set<std::string> { "sub" }));
    EXPECT_TRUE(logs.contains_text("is not a file in the recordings folder"));
}

TEST(HistoryFileNames, OnlyBareNamesAreRecordingNames)
{
    for (std::string const name : { "korvid-1.wav", "vesko-file-1-2.wav", "a..b.wav", ".hidden.wav" })
        EXPECT_TRUE(is_bare_file_name(name)) << name;
    using namespace std::string_literals;
    // The s suffix keeps the length, so "a\0b"s really holds three characters; as a plain C string
    // it would end at "a" and pass as a bare name. The backslash is refused on every platform,
    // also where it is an ordinary character.
    for (auto const& name : { ""s, "."s, ".."s, "../x.wav"s, "a/b.wav"s, "/tmp/x.wav"s, "a\\b.wav"s, "a\0b"s })
        EXPECT_FALSE(is_bare_file_name(name)) << name;
}

TEST_F(HistoryRetention, FailedDeleteStopsWithTheDoneDeletionsKept)
{
    auto const first = add("korvid-1.wav", 1);
    auto const second = add("korvid-2.wav", 2);
    auto const third = add("korvid-3.wav", 3);
    // The trigger is stored in the file, so it also acts on the manager's own connection and makes
    // the delete of the second row fail.
    Database(dir / "history.db")
        .exec(fmt::format("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN OLD.id = {} "
                          "BEGIN SELECT RAISE(ABORT, 'row is locked'); END;",
            second));

    // Entries are deleted in the given order: the first is gone with its file, the second fails,
    // the third is not tried. korvid-2.wav is still there, so a file must not be removed before
    // its row's delete has succeeded.
    auto removed = manager.delete_entries({ { first, "korvid-1.wav" }, { second, "korvid-2.wav" }, { third, "korvid-3.wav" } });
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().message(), HasSubstr("row is locked"));
    EXPECT_EQ(stored_names(), (std::set<std::string> { "korvid-2.wav", "korvid-3.wav" }));
    EXPECT_EQ(files(), (std::set<std::string> { "korvid-2.wav", "korvid-3.wav" }));

    // The trigger is still in place and both remaining rows are far too old, so the clean-up meets
    // the same failure and must report it.
    settings.period = RecordingRetentionPeriod::Days3;
    EXPECT_FALSE(manager.cleanup_old_entries());
}

// Both threads may pick the same 25 surplus rows. Neither may fail because the other was quicker,
// and together they must not go below the limit of 5.
TEST_F(HistoryRetention, ConcurrentCleanUpsShareTheWork)
{
    for (int i = 0; i < 30; ++i)
        add(fmt::format("korvid-{}.wav", i), i);
    settings.period = RecordingRetentionPeriod::PreserveLimit;
    settings.history_limit = 5;
    // Each thread writes its own slot, and the slots are read only after both joins, so they need
    // no lock.
    Result<void> results[2];
    std::thread a([&] { results[0] = manager.cleanup_old_entries(); });
    std::thread b([&] { results[1] = manager.cleanup_old_entries(); });
    a.join();
    b.join();
    EXPECT_TRUE(results[0]) << results[0].error().message();
    EXPECT_TRUE(results[1]) << results[1].error().message();
    EXPECT_EQ(stored_names().size(), 5u);
    EXPECT_EQ(files().size(), 5u);
}

}
}
