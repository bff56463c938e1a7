#include "command_fixture.hpp"

#include "managers/history/history_entry.hpp"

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
