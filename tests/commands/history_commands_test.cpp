#include "command_fixture.hpp"

#include "commands/history/history_commands.hpp"
#include "managers/history/history_entry.hpp"
#include "platform/process/process.hpp"
#include "support/eventually.hpp"
#include "support/sqlite_lock.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

namespace korvid::commands::testing {
namespace {

class HistoryCommands : public CommandFixture {
protected:
    // Stores `count` dictations with a recording each; returns their ids, oldest first.
    std::vector<std::int64_t> add_entries(int count)
    {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            managers::history::HistoryEntry entry;
            entry.file_name = fmt::format("korvid-{}.wav", 1000 + ids.size() + added);
            entry.timestamp = 1700000000 + i;
            entry.transcription_text = fmt::format("text {}", i);
            korvid::testing::write_file(history->recording_path(entry.file_name), "RIFF");
            auto saved = history->save_entry(entry);
            EXPECT_TRUE(saved) << saved.error().message();
            ids.push_back(saved->id);
        }
        added += count;
        return ids;
    }
    std::vector<std::int64_t> ids_of(Json const& page)
    {
        std::vector<std::int64_t> ids;
        for (auto const& entry : page["entries"])
            ids.push_back(entry["id"].get<std::int64_t>());
        return ids;
    }
    int added { 0 };
};

TEST_F(HistoryCommands, PagesFollowTheCursorNewestFirst)
{
    auto empty = call("get_history_entries", { { "limit", 30 } });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"entries":[],"has_more":false})");

    auto const ids = add_entries(31);
    auto first = *call("get_history_entries", { { "limit", 30 } });
    EXPECT_EQ(ids_of(first).size(), 30u);
    EXPECT_EQ(ids_of(first).front(), ids.back());
    EXPECT_TRUE(first["has_more"]);
    auto second = *call("get_history_entries", { { "cursor", ids_of(first).back() }, { "limit", 30 } });
    EXPECT_EQ(ids_of(second), std::vector<std::int64_t> { ids.front() });
    EXPECT_FALSE(second["has_more"]);

    EXPECT_EQ(ids_of(*call("get_history_entries", { { "limit", 500 } })).size(), 31u);
    auto none = *call("get_history_entries", { { "limit", 0 } });
    EXPECT_TRUE(ids_of(none).empty());
    EXPECT_TRUE(none["has_more"]);
    // A cursor without a limit reads everything.
    EXPECT_EQ(ids_of(*call("get_history_entries", { { "cursor", ids.front() } })).size(), 31u);
}

TEST_F(HistoryCommands, ToggleFlipsTheFlagAndAnnouncesIt)
{
    auto const id = add_entries(1).front();
    ASSERT_TRUE(call("toggle_history_entry_saved", { { "id", id } }));
    EXPECT_TRUE(history->get_entry(id).value()->saved);
    ASSERT_TRUE(call("toggle_history_entry_saved", { { "id", id } }));
    EXPECT_FALSE(history->get_entry(id).value()->saved);
    auto const toggles = events->events("history-update-payload");
    ASSERT_GE(toggles.size(), 2u);
    EXPECT_EQ(toggles.back().dump(), fmt::format(R"({{"action":"toggled","id":{}}})", id));

    auto const before = events->count("history-update-payload");
    EXPECT_EQ(refusal("toggle_history_entry_saved", { { "id", id + 100 } }), "Query returned no rows");
    EXPECT_EQ(events->count("history-update-payload"), before);
}

TEST_F(HistoryCommands, DeleteRemovesRowAndRecording)
{
    auto const id = add_entries(1).front();
    auto const recording = history->recording_path(history->get_entry(id).value()->file_name);
    ASSERT_TRUE(std::filesystem::exists(recording));
    ASSERT_TRUE(call("delete_history_entry", { { "id", id } }));
    EXPECT_FALSE(history->get_entry(id).value());
    EXPECT_FALSE(std::filesystem::exists(recording));
    // An id without a row still answers and announces the deletion.
    ASSERT_TRUE(call("delete_history_entry", { { "id", 4242 } }));
    EXPECT_EQ(events->events("history-update-payload").back().dump(), R"({"action":"deleted","id":4242})");
}

// Another program holds the database while the user deletes an entry: the delete is refused and
// the entry keeps its recording; once the other program lets go, the delete takes both.
TEST_F(HistoryCommands, ADeleteTheDatabaseRefusesKeepsTheRecording)
{
    auto const id = add_entries(1).front();
    auto const recording = history->recording_path(history->get_entry(id).value()->file_name);
    for (char const* kind : { "IMMEDIATE", "EXCLUSIVE" }) {
        SCOPED_TRACE(kind);
        auto lock = korvid::testing::SqliteLock::hold(history->database_path(), kind);
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_EQ(refusal("delete_history_entry", { { "id", id } }), "database is locked");
        (*lock)->release();
        ASSERT_TRUE(history->get_entry(id).value()) << "the entry is still listed";
        EXPECT_TRUE(std::filesystem::exists(recording)) << "and still has its recording";
    }
    ASSERT_TRUE(call("delete_history_entry", { { "id", id } }));
    EXPECT_FALSE(history->get_entry(id).value());
    EXPECT_FALSE(std::filesystem::exists(recording));
}

// The folder a killed run of deletes works on; set only in that run.
constexpr char kDeletingFolder[] = "KORVID_TEST_DELETING_FOLDER";

// A run of deletes killed part-way (the user quits, the session ends, the machine fails): every
// entry still listed keeps its recording. At most the one recording whose row was just deleted
// may be left, and nothing lists it.
TEST_F(HistoryCommands, ADeleteCutShortNeverLeavesAnEntryWithoutItsRecording)
{
    constexpr std::string_view kDeleted = "<deleted>\n";
    if (char const* folder = std::getenv(kDeletingFolder)) {
        // The run that is killed: the page's deletes, one entry after another, newest first,
        // each one told on standard output.
        auto deleting = managers::history::HistoryManager::create_in(folder,
            managers::history::HistorySettings::from_store(*store), *events);
        ASSERT_TRUE(deleting) << deleting.error().message();
        commands::history::HistoryCommandContext context { *deleting, *store, *events, nullptr };
        auto const page = deleting->get_entries_page(std::nullopt, std::nullopt);
        ASSERT_TRUE(page) << page.error().message();
        for (auto const& entry : page->entries) {
            ASSERT_TRUE(commands::history::delete_history_entry(context, entry.id));
            std::fwrite(kDeleted.data(), 1, kDeleted.size(), stdout);
            std::fflush(stdout);
        }
        return;
    }
    add_entries(500);
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::process::SpawnOptions options;
    options.program = std::filesystem::read_symlink("/proc/self/exe");
    options.arguments = { std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name() };
    options.environment = { { kDeletingFolder, data.path().string() } };
    options.discard_stderr = true;
    // Each round kills a run once it has told of a few more deletes: the kill lands in the
    // middle of the next ones.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto run = platform::process::spawn(options);
        ASSERT_TRUE(run) << run.error().message();
        std::size_t const wanted = 2 + std::size_t(round);
        std::string said;
        auto const told = [&] {
            std::size_t count = 0;
            for (auto at = said.find(kDeleted); at != std::string::npos; at = said.find(kDeleted, at + 1))
                ++count;
            return count;
        };
        while (told() < wanted) {
            char buffer[4096];
            auto const got = ::read(run->stdout_read.get(), buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "the run ended after " << told() << " deletes: " << said;
            said.append(buffer, std::size_t(got));
        }
        run->child->kill();
        ASSERT_TRUE(run->child->wait_for(std::chrono::seconds(10)));

        auto const page = history->get_entries_page(std::nullopt, std::nullopt);
        ASSERT_TRUE(page) << page.error().message();
        std::set<std::string> listed;
        for (auto const& entry : page->entries) {
            listed.insert(entry.file_name);
            EXPECT_TRUE(std::filesystem::exists(history->recording_path(entry.file_name))) << entry.file_name << " lost its recording";
        }
        // The recording of the row the kill cut short may stay; nothing lists it. It is taken
        // away here, so that each round counts its own.
        std::size_t unlisted = 0;
        for (auto const& file : std::filesystem::directory_iterator(history->recordings_dir())) {
            if (!listed.contains(file.path().filename().string())) {
                ++unlisted;
                std::filesystem::remove(file.path());
            }
        }
        EXPECT_LE(unlisted, 1u);
    }
}

TEST_F(HistoryCommands, AudioPathsOnlyForRecordingsInTheFolder)
{
    auto const id = add_entries(1).front();
    auto const name = history->get_entry(id).value()->file_name;
    EXPECT_EQ(*call("get_audio_file_path", { { "fileName", name } }), history->recording_path(name).string());

    korvid::testing::write_file(data / "secret.txt", "x");
    struct Case {
        std::string name;
        char const* refusal;
    };
    Case const cases[] = {
        { "../secret.txt", "Invalid file path" },
        { "/etc/passwd", "Invalid file path" },
        { "..", "Invalid file path" },
        { "", "Invalid file path" },
        { "sub/korvid-1.wav", "Invalid file path" },
        { "korvid-9999.wav", "Recording not found: korvid-9999.wav" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("get_audio_file_path", { { "fileName", c.name } }), c.refusal) << c.name;
}

TEST_F(HistoryCommands, RetentionSettingsApplyAtOnce)
{
    for (char const* period : { "Never", "DAYS3", "" })
        EXPECT_EQ(refusal("update_recording_retention_period", { { "period", period } }),
            std::string("Invalid retention period: ") + period);
    EXPECT_EQ(stored().recording_retention_period, settings::RecordingRetentionPeriod::PreserveLimit);

    add_entries(3);
    ASSERT_TRUE(call("update_history_limit", { { "limit", 0 } }));
    EXPECT_EQ(stored_file()["history_limit"], 0);
    EXPECT_TRUE(ids_of(*call("get_history_entries", Json::object())).empty());

    ASSERT_TRUE(call("update_recording_retention_period", { { "period", "weeks2" } }));
    EXPECT_EQ(stored_file()["recording_retention_period"], "weeks2");
}

}
}
