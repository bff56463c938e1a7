// Saving, reading, updating and paging entries on a real database file, the entry's JSON form
// and the update event.

#include "history_test_support.hpp"
#include "utils/json.hpp"

#include "managers/history/entry_title.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

namespace korvid::managers::history::testing {
namespace {

using ::testing::HasSubstr;

// Runs a real HistoryManager on a database in a temporary directory and checks both what it
// returns and what it sends to the sink. Fixture tests save through the manager, then read back
// with get_entry or get_entries_page; for odd column values and bulk rows, db() writes SQL
// straight into the same file. The JSON and title tests need no database and call to_json and
// entry_title directly. Member order matters: manager's initializer calls start(), which uses dir,
// settings and sink, so these must be declared before it, and they are also destroyed after it.
struct HistoryEntries : ::testing::Test {
    TempDir dir;
    RecordingSink sink;
    FakeSettings settings;
    HistoryManager manager = start();

    // Throws because the ASSERT macros contain a bare return and cannot be used in a function that
    // returns a value.
    HistoryManager start()
    {
        auto created = HistoryManager::create_in(dir.path(), settings.source(), sink);
        if (!created)
            throw std::runtime_error(created.error().message());
        return std::move(created).value();
    }
    Database db() { return Database(dir / "history.db"); }
};

// Sets the optional fields too, so a column lost on the way to the database breaks the equality
// checks. The umlauts and quotes in the text must survive both SQL and JSON. The id and title are
// values that save_entry replaces: 99 becomes 1 in an empty table, and the title is derived from
// the timestamp.
HistoryEntry full_entry()
{
    HistoryEntry entry;
    entry.id = 99; // ignored on save
    entry.file_name = "vesko-file-1700000000123.wav";
    entry.timestamp = 1700000000;
    entry.saved = true;
    entry.title = "ignored";
    entry.transcription_text = "Grüße, \"Welt\"";
    entry.post_processed_text = "Grüße, Welt.";
    entry.post_process_prompt = "Clean up";
    entry.post_process_requested = true;
    entry.source_name = "talk.mp3";
    entry.language = "de";
    entry.language_source = LanguageSource::Detected;
    return entry;
}

TEST_F(HistoryEntries, SavedEntryReadsBackWithItsIdAndIsAnnounced)
{
    auto saved = manager.save_entry(full_entry());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->id, 1);
    EXPECT_EQ(saved->title, entry_title(1700000000));

    auto read = manager.get_entry(saved->id);
    // Two layers are checked: the outer result says whether the read worked, the inner optional
    // whether the row exists. Only then may **read be used.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, *saved);

    auto const events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "history-update-payload");
    // The event must carry the entry as stored, with its new id and derived title, not the one
    // passed in.
    EXPECT_EQ(events[0].payload, (Json { { "action", "added" }, { "entry", to_json(*saved) } }));

    auto second = manager.save_entry(dictation("korvid-2.wav", 2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2);
}

TEST_F(HistoryEntries, MissingIdReadsAsAbsent)
{
    auto read = manager.get_entry(42);
    // A missing row is a successful read of nothing, whereas update_transcription treats a missing
    // id as an error.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt);
}

TEST_F(HistoryEntries, IdsAreNeverHandedOutTwice)
{
    ASSERT_TRUE(manager.save_entry(dictation("a.wav", 1)));
    ASSERT_TRUE(manager.save_entry(dictation("b.wav", 2)));
    // Removes the highest id on purpose. SQLite's plain row ids continue from the largest one
    // present and would give 2 again; expecting 3 requires the table to remember ids past
    // deletion.
    ASSERT_TRUE(manager.delete_entries({ { 2, "b.wav" } }));
    auto next = manager.save_entry(dictation("c.wav", 3));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 3);
}

TEST_F(HistoryEntries, ReTranscriptionRewritesOnlyTextsAndLanguage)
{
    auto saved = manager.save_entry(full_entry());
    ASSERT_TRUE(saved);
    // The two nullopt values clear the stored post-processing texts; they do not mean "leave
    // unchanged".
    auto updated = manager.update_transcription(saved->id, { "new text", std::nullopt, std::nullopt, "en", LanguageSource::Model });
    ASSERT_TRUE(updated) << updated.error().message();

    // Starting from the saved entry makes the comparison cover the untouched fields as well, such
    // as the title, source_name and the saved flag.
    HistoryEntry expected = *saved;
    expected.transcription_text = "new text";
    expected.post_processed_text = std::nullopt;
    expected.post_process_prompt = std::nullopt;
    expected.language = "en";
    expected.language_source = LanguageSource::Model;
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(*manager.get_entry(saved->id).value(), expected);

    auto const events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    // Index 0 holds the "added" event from the save.
    EXPECT_EQ(events[1].payload, (Json { { "action", "updated" }, { "entry", to_json(expected) } }));
}

TEST_F(HistoryEntries, ReTranscriptionOfMissingIdFailsSilently)
{
    auto updated = manager.update_transcription(7, { "text", {}, {}, {}, {} });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), "History entry 7 not found");
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(HistoryEntries, FailedEmitIsLoggedAndTheChangeStands)
{
    // A failing sink must neither undo the write nor turn the save into an error; the log is the
    // only trace of it.
    sink.fail_with("no web view");
    LogCapture logs;
    auto saved = manager.save_entry(dictation("korvid-1.wav", 1));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to emit history-updated event: no web view"));
    EXPECT_TRUE(manager.get_entry(saved->id).value().has_value());
}

// SQLite columns can hold values of another type than declared, so reading has to decide. A
// nonzero integer counts as true and an unrecognised language_source text reads as absent, but a
// value of the wrong storage type fails the whole read.
TEST_F(HistoryEntries, StoredValuesMapByTheirRules)
{
    struct Case {
        char const* name;
        char const* set; // applied to row 1
        // Left empty in the cases that expect an error; the loop moves on before calling it, as
        // calling an empty std::function throws.
        std::function<void(HistoryEntry const&)> check;
        char const* error; // the read fails naming this column
    };
    Case const cases[] = {
        { "saved 2 is true", "saved = 2", [](auto const& e) { EXPECT_TRUE(e.saved); }, nullptr },
        { "capitalised source is absent", "language_source = 'Detected'",
            [](auto const& e) { EXPECT_EQ(e.language_source, std::nullopt); }, nullptr },
        { "unknown source is absent", "language_source = 'auto'",
            [](auto const& e) { EXPECT_EQ(e.language_source, std::nullopt); }, nullptr },
        { "each source text", "language_source = 'fallback'",
            [](auto const& e) { EXPECT_EQ(e.language_source, LanguageSource::Fallback); }, nullptr },
        { "text in saved", "saved = 'yes'", nullptr, "saved" },
        { "blob in language", "language = x'00'", nullptr, "language" },
        { "real in timestamp", "timestamp = 1.5", nullptr, "timestamp" },
    };
    ASSERT_TRUE(manager.save_entry(dictation("korvid-1.wav", 1)));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first UPDATE resets the columns the cases touch. Without it, 'yes' left in saved
        // would still fail the read in the next case, which expects language to be named.
        db().exec(std::string("UPDATE transcription_history SET saved = 0, language = NULL, language_source = NULL, "
                              "timestamp = 1 WHERE id = 1; UPDATE transcription_history SET ")
            + c.set + " WHERE id = 1;");
        auto read = manager.get_entry(1);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_THAT(read.error().message(), HasSubstr(std::string("name: ") + c.error));
            continue;
        }
        // error() may be asked for only when the read failed; a missing row also lands here and
        // prints nothing.
        ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
        c.check(**read);
    }
}

TEST(HistoryEntryJson, EntryKeysInOrderWithNullsForAbsentValues)
{
    HistoryEntry entry;
    entry.id = 3;
    entry.file_name = "korvid-10.wav";
    entry.timestamp = 10;
    entry.title = "Recording";
    // Comparing the dumped text pins down the key order and the explicit nulls.
    EXPECT_EQ(json::dump(to_json(entry)),
        R"({"id":3,"file_name":"korvid-10.wav","timestamp":10,"saved":false,"title":"Recording",)"
        R"("transcription_text":"","post_processed_text":null,"post_process_prompt":null,)"
        R"("post_process_requested":false,"source_name":null,"language":null,"language_source":null})");

    entry.language_source = LanguageSource::Selected;
    entry.saved = true;
    EXPECT_EQ(to_json(entry)["language_source"], "selected");
    EXPECT_EQ(to_json(entry)["saved"], true);
}

TEST(HistoryEntryJson, PayloadsCarryTheActionFirst)
{
    HistoryEntry entry;
    entry.id = 4;
    struct Case {
        HistoryUpdatePayload payload;
        std::string expected;
    };
    // Toggled and Deleted carry just an id, Added and Updated the whole entry. The entry part is
    // built with to_json itself, so these cases check only the wrapping around it.
    Case const cases[] = {
        { { HistoryUpdatePayload::Toggled { 5 } }, R"({"action":"toggled","id":5})" },
        { { HistoryUpdatePayload::Deleted { 12 } }, R"({"action":"deleted","id":12})" },
        { { HistoryUpdatePayload::Added { entry } }, R"({"action":"added","entry":)" + json::dump(to_json(entry)) + "}" },
        { { HistoryUpdatePayload::Updated { entry } }, R"({"action":"updated","entry":)" + json::dump(to_json(entry)) + "}" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::dump(to_json(c.payload)), c.expected);
}

// Sets the process's time zone for one test.
class TimeZone {
public:
    explicit TimeZone(char const* zone)
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (char const* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        // A variable that was absent has to be removed again, since an empty TZ is not the same as
        // none.
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored zone.
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(HistoryEntryTitle, LocalTimeInTheTwelveHourForm)
{
    struct Case {
        char const* zone;
        std::int64_t timestamp;
        std::string expected;
    };
    // POSIX zone signs run backwards: "UTC+5" lies five hours west, so timestamp 0 is 19:00 on the
    // day before. Day and hour are padded with a space to two characters, and hours 0 and 12 both
    // print as 12. The largest timestamp has a year too big for the int in std::tm, and the title
    // falls back to the bare number.
    Case const cases[] = {
        { "UTC-1", 0, "Recording January  1, 1970 -  1:00AM" }, // one hour east of UTC
        { "UTC", 1700000000, "Recording November 14, 2023 - 10:13PM" },
        { "UTC", 43200, "Recording January  1, 1970 - 12:00PM" },
        { "UTC", 0, "Recording January  1, 1970 - 12:00AM" },
        { "UTC+5", 0, "Recording December 31, 1969 -  7:00PM" },
        { "UTC", std::numeric_limits<std::int64_t>::max(), "Recording 9223372036854775807" },
    };
    for (auto const& c : cases) {
        // Destroyed at the end of each pass, so every case starts from the original zone.
        TimeZone zone(c.zone);
        EXPECT_EQ(entry_title(c.timestamp), c.expected) << c.zone << " " << c.timestamp;
    }
}

TEST_F(HistoryEntries, PagesFollowIdsNewestFirst)
{
    // Timestamps run against the ids: paging must follow the ids.
    for (int i = 1; i <= 31; ++i)
        ASSERT_TRUE(manager.save_entry(dictation(fmt::format("korvid-{}.wav", i), 1000 - i)));
    auto ids = [](EntriesPage const& page) {
        std::vector<std::int64_t> out;
        for (auto const& e : page.entries)
            out.push_back(e.id);
        return out;
    };

    auto first = manager.get_entries_page(std::nullopt, 30);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 30u);
    EXPECT_EQ(first->entries.front().id, 31);
    EXPECT_EQ(first->entries.back().id, 2);
    EXPECT_TRUE(first->has_more);

    // The last id of one page is the cursor for the next and is itself excluded: cursor 2 leaves
    // only id 1.
    auto second = manager.get_entries_page(first->entries.back().id, 30);
    ASSERT_TRUE(second);
    EXPECT_EQ(ids(*second), std::vector<std::int64_t> { 1 });
    EXPECT_FALSE(second->has_more);

    struct Case {
        std::optional<std::int64_t> cursor;
        std::optional<std::uint64_t> limit;
        std::size_t count;
        bool has_more;
    };
    // In the first case ids 30 down to 1 fill the page with nothing left below, so a full page
    // alone does not mean has_more.
    Case const cases[] = {
        { 31, 30, 30, false },                   // exactly a page below the cursor
        { std::nullopt, 0, 0, true },            // limit 0 still tells of entries
        { 1, 0, 0, false },                      // ... and of none below the first
        { 5, std::nullopt, 31, false },          // no limit: everything, cursor ignored
        { std::nullopt, std::nullopt, 31, false },
    };
    for (auto const& c : cases) {
        auto page = manager.get_entries_page(c.cursor, c.limit);
        ASSERT_TRUE(page);
        // The -1 and 999 merely stand for an absent cursor or limit in the failure message.
        EXPECT_EQ(page->entries.size(), c.count) << c.cursor.value_or(-1) << "/" << c.limit.value_or(999);
        EXPECT_EQ(page->has_more, c.has_more) << c.cursor.value_or(-1) << "/" << c.limit.value_or(999);
    }
}

TEST_F(HistoryEntries, PageSizeIsCappedAndAnEmptyHistoryHasNoMore)
{
    auto empty = manager.get_entries_page(10, 30);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->has_more);

    // Inserts 150 rows in one statement, more than the cap of 100 that the request for 500 runs
    // into. Columns not listed take their table defaults and must still be readable.
    db().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
              "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "SELECT 'korvid-' || i || '.wav', i, 'Recording', '' FROM n;");
    auto page = manager.get_entries_page(std::nullopt, 500);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), 100u);
    EXPECT_TRUE(page->has_more);
}

TEST_F(HistoryEntries, ClaimedRecordingNamesNeverCollide)
{
    // Claiming creates the file at once, so the name is taken before any row is saved, and the
    // second claim for the same second gets the suffix -1.
    auto first = manager.claim_recording_file_name("korvid-", 1700000000);
    auto second = manager.claim_recording_file_name("korvid-", 1700000000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "korvid-1700000000.wav");
    EXPECT_EQ(*second, "korvid-1700000000-1.wav");
    EXPECT_TRUE(std::filesystem::exists(dir / "recordings" / *first));

    // A row keeps its name even when its file is gone.
    ASSERT_TRUE(manager.save_entry(dictation("vesko-file-5.wav", 5)));
    auto import = manager.claim_recording_file_name("vesko-file-", 5);
    ASSERT_TRUE(import);
    EXPECT_EQ(*import, "vesko-file-5-1.wav");
}

// Both threads claim names for the same second, so all 80 claims compete for one base name while
// saves and updates interleave.
TEST_F(HistoryEntries, TwoThreadsWriteAtTheSameTime)
{
    constexpr int kPerThread = 40;
    // Each thread touches only its own element, so no lock is needed; the main thread reads them
    // after both joins.
    std::vector<std::string> errors[2];
    std::vector<std::string> names[2];
    auto writer = [&](int thread) {
        for (int i = 0; i < kPerThread; ++i) {
            auto name = manager.claim_recording_file_name("korvid-", 1700000000);
            if (!name) {
                errors[thread].push_back(name.error().message());
                continue;
            }
            names[thread].push_back(*name);
            auto saved = manager.save_entry(dictation(*name, 1700000000 + i));
            if (!saved)
                errors[thread].push_back(saved.error().message());
            else if (auto updated = manager.update_transcription(saved->id, { "again", {}, {}, {}, {} }); !updated)
                errors[thread].push_back(updated.error().message());
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();

    // The message is evaluated only on failure, when at least one list has an entry, so front() is
    // never called on an empty one.
    EXPECT_TRUE(errors[0].empty() && errors[1].empty()) << (errors[0].empty() ? errors[1] : errors[0]).front();
    std::set<std::string> distinct(names[0].begin(), names[0].end());
    distinct.insert(names[1].begin(), names[1].end());
    // The set drops duplicates, so a size of 80 proves that no name was given out twice.
    EXPECT_EQ(distinct.size(), 2u * kPerThread);

    auto page = manager.get_entries_page(std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->entries.size(), 2u * kPerThread);
    std::set<std::string> stored;
    for (auto const& entry : page->entries) {
        EXPECT_EQ(entry.transcription_text, "again");
        stored.insert(entry.file_name);
    }
    EXPECT_EQ(stored, distinct);
    // Each pass emits one "added" and one "updated" event: 2 threads x 40 passes x 2 = 160.
    // Claiming a name emits none.
    EXPECT_EQ(sink.events().size(), 4u * kPerThread);
}

}
}
