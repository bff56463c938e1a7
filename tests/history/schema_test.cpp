// Start-up of the history on real database files: creation, each migration from an older file,
// the take-over of the earlier migration tracking, newer and foreign files.

#include "history_test_support.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::managers::history::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The schemas of earlier versions, written out here independently of the production text.
constexpr char kSchemaV1[] = "CREATE TABLE transcription_history ("
                             "id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
                             "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, "
                             "title TEXT NOT NULL, transcription_text TEXT NOT NULL);";
// Each constant is one step on top of the one before, so a schema at version 3 is kSchemaV1,
// kAddV2 and kAddV3 run in that order.
constexpr char kAddV2[] = "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;";
constexpr char kAddV3[] = "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;";
constexpr char kAddV4[] = "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;";
// The table that recorded applied migrations before user_version did. The tests below fill in
// version and success, which decide where migrating begins; the other values only satisfy NOT
// NULL.
constexpr char kEarlierTable[] = "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
                                 "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
                                 "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);";

// In physical order, which columns() reports. The last three, from source_name on, belong to no
// numbered migration: start-up adds them whenever they are missing, even to a file already at
// version 4.
std::vector<std::string> const kFinalColumns {
    "id INTEGER", "file_name TEXT", "timestamp INTEGER", "saved BOOLEAN", "title TEXT", "transcription_text TEXT",
    "post_processed_text TEXT", "post_process_prompt TEXT", "post_process_requested BOOLEAN", "source_name TEXT",
    "language TEXT", "language_source TEXT",
};

// The schema as it stood at `version`, with one dictation in it.
void build_schema(std::filesystem::path const& path, int version)
{
    Database db(path);
    std::string sql = kSchemaV1;
    if (version >= 2)
        sql += kAddV2;
    if (version >= 3)
        sql += kAddV3;
    if (version >= 4)
        sql += kAddV4;
    db.exec(sql);
    db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
            "VALUES ('korvid-1.wav', 1, 1, 'Recording old', 'old text');");
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

// start() hands back the Result instead of throwing, as several tests expect start-up to fail.
// Each call opens the same folder again, so calling it twice plays a restart.
struct HistoryStart : ::testing::Test {
    TempDir dir;
    RecordingSink sink;
    FakeSettings settings;
    std::filesystem::path db_path() const { return dir / "history.db"; }
    Result<HistoryManager> start() { return HistoryManager::create_in(dir.path(), settings.source(), sink); }
};

TEST_F(HistoryStart, FirstStartCreatesFolderAndDatabaseAtVersionFour)
{
    TempDir parent;
    // Neither "nested" nor "korvid" exists yet, so start-up has to create the whole chain of
    // folders.
    auto const data_dir = parent / "nested" / "korvid";
    LogCapture logs;
    auto manager = HistoryManager::create_in(data_dir, settings.source(), sink);
    ASSERT_TRUE(manager) << manager.error().message();

    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "recordings"));
    EXPECT_EQ(manager->database_path(), data_dir / "history.db");
    Database db(data_dir / "history.db");
    EXPECT_EQ(db.user_version(), 4);
    EXPECT_THAT(db.columns(), ElementsAreArray(kFinalColumns));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Database migrated from version 0 to 4"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Added the language_source column to transcription history"));
}

TEST_F(HistoryStart, SecondStartChangesNothing)
{
    // The manager is a temporary and is gone after this statement, so the second start opens a
    // file that nobody holds. The log capture begins only afterwards and sees the second start
    // alone.
    ASSERT_TRUE(start());
    LogCapture logs;
    ASSERT_TRUE(start());
    EXPECT_EQ(Database(db_path()).user_version(), 4);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Database already at latest version 4"));
    EXPECT_FALSE(logs.contains_text("Database migrated"));
    EXPECT_FALSE(logs.contains_text("Added the"));
}

// Versions 1 to 3 go through the remaining migrations. Version 4 has none left and gets only the
// three unnumbered columns, which is why the migration message is not expected for it.
TEST_F(HistoryStart, MigratesEachOlderSchemaAndKeepsItsRows)
{
    for (int version : { 1, 2, 3, 4 }) {
        SCOPED_TRACE(version);
        // The manager and the Database of the previous round are local to the loop body and
        // already closed, so the file can be replaced.
        std::filesystem::remove(db_path());
        build_schema(db_path(), version);

        LogCapture logs;
        auto manager = start();
        ASSERT_TRUE(manager) << manager.error().message();
        Database db(db_path());
        EXPECT_EQ(db.user_version(), 4);
        EXPECT_THAT(db.columns(), ElementsAreArray(kFinalColumns));
        if (version < 4) {
            EXPECT_TRUE(logs.contains(log::Level::Info, fmt::format("Database migrated from version {} to 4", version)));
        }

        // The row from build_schema() is the first in an AUTOINCREMENT table, so its id is 1. It
        // never set post_process_requested, which reads false through the column's DEFAULT 0,
        // while source_name has no default and reads as empty.
        auto entry = manager->get_entry(1);
        ASSERT_TRUE(entry && *entry);
        EXPECT_EQ((*entry)->transcription_text, "old text");
        EXPECT_TRUE((*entry)->saved);
        EXPECT_FALSE((*entry)->post_process_requested);
        EXPECT_EQ((*entry)->source_name, std::nullopt);
    }
}

// With user_version at 0, the tracking table has to tell where the file stands. Versions 1 and 2
// succeeded and 3 did not, so the start is 2 and migrations 3 and 4 follow. Counting the failed
// row would skip migration 3 and leave post_process_prompt missing.
TEST_F(HistoryStart, TakesOverTheEarlierMigrationTracking)
{
    build_schema(db_path(), 2);
    {
        Database db(db_path());
        db.exec("PRAGMA user_version = 0;");
        db.exec(kEarlierTable);
        db.exec("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) VALUES "
                "(1, 'create', 1, x'00', 1), (2, 'post processed', 1, x'00', 1), (3, 'broken', 0, x'00', 1);");
    }
    LogCapture logs;
    ASSERT_TRUE(start());

    Database db(db_path());
    EXPECT_EQ(db.user_version(), 4);
    EXPECT_THAT(db.columns(), ElementsAreArray(kFinalColumns));
    // The old table is read but not changed: it stays with its three rows, the failed one
    // included.
    EXPECT_TRUE(db.has_table("_sqlx_migrations"));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM _sqlx_migrations"), 3);
    EXPECT_TRUE(logs.contains(log::Level::Info, "Migration tracking converted: user_version set to 2"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Database migrated from version 2 to 4"));
}

// Without a successful row there is nothing to convert, so migrating starts at 0 although the
// table exists. The first migration must therefore accept a transcription_history that is already
// there.
TEST_F(HistoryStart, EarlierTrackingWithoutSuccessStartsFromTheFirstMigration)
{
    build_schema(db_path(), 1);
    {
        Database db(db_path());
        db.exec("PRAGMA user_version = 0;");
        db.exec(kEarlierTable);
        db.exec("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) VALUES "
                "(1, 'create', 0, x'00', 1);");
    }
    LogCapture logs;
    ASSERT_TRUE(start());
    EXPECT_FALSE(logs.contains_text("Migration tracking converted"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Database migrated from version 0 to 4"));
    EXPECT_THAT(Database(db_path()).columns(), ElementsAreArray(kFinalColumns));
}

// Version 7 is above the latest known 4. The number must stay 7, since lowering it would misstate
// the schema to the program that wrote it, but the three unnumbered columns are still added.
TEST_F(HistoryStart, NewerDatabaseIsUsedWithoutMigrationButRepaired)
{
    build_schema(db_path(), 4);
    Database(db_path()).exec("PRAGMA user_version = 7;");
    LogCapture logs;
    ASSERT_TRUE(start());

    Database db(db_path());
    EXPECT_EQ(db.user_version(), 7);
    EXPECT_THAT(db.columns(), ElementsAreArray(kFinalColumns));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "history.db is from a newer version of Vesko; opening it without migrating"));
}

TEST_F(HistoryStart, RepairAddsOnlyTheMissingColumnsInOrder)
{
    build_schema(db_path(), 4);
    // One of the three columns is already present, so only language and language_source may be
    // added. Adding source_name again would fail as a duplicate.
    Database(db_path()).exec("ALTER TABLE transcription_history ADD COLUMN source_name TEXT;");
    LogCapture logs;
    ASSERT_TRUE(start());

    std::vector<std::string> added;
    for (auto const& record : logs.records()) {
        if (record.message.starts_with("Added the "))
            added.push_back(record.message);
    }
    EXPECT_THAT(added, ElementsAre("Added the language column to transcription history",
                           "Added the language_source column to transcription history"));
    EXPECT_THAT(Database(db_path()).columns(), ElementsAreArray(kFinalColumns));
}

// From version 1, migration 2 runs first and adds post_processed_text, then migration 3 fails on
// the column already there. The unchanged columns and version show that migration 2 is undone too:
// the pending migrations take effect together or not at all.
TEST_F(HistoryStart, FailedMigrationLeavesTheSchemaAsItWas)
{
    // Version 1 in name, but a column of migration 3 is already there: migration 3 must fail.
    build_schema(db_path(), 1);
    Database(db_path()).exec(kAddV3);
    auto const columns_before = Database(db_path()).columns();

    auto manager = start();
    ASSERT_FALSE(manager);
    EXPECT_THAT(manager.error().message(), HasSubstr("duplicate column name: post_process_prompt"));
    Database db(db_path());
    EXPECT_EQ(db.user_version(), 1);
    EXPECT_EQ(db.columns(), columns_before);
}

// Another program's database is refused untouched (a damaged file is set aside instead).
TEST_F(HistoryStart, ForeignFileIsRefusedAndLeftAsItWas)
{
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> make;
        char const* error;
    };
    // SQLite's own tables start with "sqlite_", underscore included. In a LIKE pattern an
    // underscore matches any character, so an unescaped 'sqlite_%' would also match sqlitenotes
    // and take this file for an empty one.
    Case const cases[] = {
        { "another program's database",
            [](auto const& path) { Database(path).exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep');"); },
            "history.db is not a history database" },
        { "a table named only like SQLite's own",
            [](auto const& path) { Database(path).exec("CREATE TABLE sqlitenotes (body TEXT);"); },
            "history.db is not a history database" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db_path());
        c.make(db_path());
        // Comparing all bytes also catches changes that a look at the tables would miss, such as a
        // new user_version in the file header.
        auto const bytes_before = korvid::testing::read_file(db_path());

        auto manager = start();
        ASSERT_FALSE(manager);
        EXPECT_THAT(manager.error().message(), HasSubstr(c.error));
        EXPECT_EQ(korvid::testing::read_file(db_path()), bytes_before);
    }
}

// SQLite keeps AUTOINCREMENT counters in sqlite_sequence and ANALYZE's statistics in
// sqlite_stat1; an unversioned history file with them is still a history file.
TEST_F(HistoryStart, UnversionedFileWithSqlitesOwnTablesIsMigrated)
{
    build_schema(db_path(), 1);
    {
        Database db(db_path());
        db.exec("PRAGMA user_version = 0; ANALYZE;");
        // Confirms that the set-up really produced both tables; without them the start below would
        // prove nothing about them.
        ASSERT_TRUE(db.has_table("sqlite_sequence"));
        ASSERT_TRUE(db.has_table("sqlite_stat1"));
    }
    auto manager = start();
    ASSERT_TRUE(manager) << manager.error().message();

    Database db(db_path());
    EXPECT_EQ(db.user_version(), 4);
    EXPECT_THAT(db.columns(), ElementsAreArray(kFinalColumns));
    auto entry = manager->get_entry(1);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->transcription_text, "old text");
}

// No recording was ever written for korvid-5.wav, and its folder is removed as well. Start-up must
// not take the missing file as a reason to drop the row.
TEST_F(HistoryStart, MissingRecordingsFolderIsCreatedAgainAndRowsStay)
{
    auto manager = start();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->save_entry(dictation("korvid-5.wav", 5)));
    std::filesystem::remove_all(dir / "recordings");

    auto again = start();
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "recordings"));
    auto page = again->get_entries_page(std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), 1u);
}

}
}
