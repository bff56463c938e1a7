/*
 * Drives the folder, storage-status, settings and daily-statistics commands through the dispatcher
 * and compares their exact answers. The command tests take a data folder, a store and a dispatcher
 * from CommandFixture, and change one service or one fixture field to reach a failure. Swapping a
 * service only takes effect through a newly made dispatcher, which the storage-status test
 * therefore builds itself. The TodayStats tests skip the dispatcher and feed log text or a fixed
 * clock straight to the statistics functions.
 */
#include "command_fixture.hpp"

#include "korvid/statistics/today_stats.hpp"

namespace korvid::commands::testing {
namespace {

using AppCommands = CommandFixture;

TEST_F(AppCommands, FolderPathsAndOpening)
{
    EXPECT_EQ(*call("get_app_dir_path"), data.path().string());
    EXPECT_EQ(*call("get_log_dir_path"), (data / "logs").string());
    EXPECT_EQ(*call("get_korvid_latency_log_path"), (data / "korvid-latenz.jsonl").string());
    ASSERT_TRUE(call("open_recordings_folder"));
    ASSERT_TRUE(call("open_log_dir"));
    ASSERT_TRUE(call("open_models_folder"));
    // The whole vector is compared, so each command must open exactly one folder, in the order of
    // the calls above. The check stands before the failing calls because the fixture's opener
    // notes a path even when it then reports an error.
    EXPECT_EQ(opened, (std::vector<std::filesystem::path> { data / "recordings", data / "logs", data / "models" }));

    opener_failure = "no file manager";
    EXPECT_EQ(refusal("open_app_data_dir"), "Failed to open app data directory: no file manager");
    EXPECT_EQ(refusal("open_recordings_folder"), "Failed to open recordings folder: no file manager");
    EXPECT_EQ(refusal("open_models_folder"), "Failed to open models folder: no file manager");
}

// Keys held as by a keyring that outlives the run.
class LastingKeys final : public credentials::CredentialStore {
public:
    Result<void> store(std::string_view name, std::string_view secret) override { return m_memory.store(name, secret); }
    Result<std::optional<std::string>> lookup(std::string_view name) override { return m_memory.lookup(name); }
    Result<void> remove(std::string_view name) override { return m_memory.remove(name); }
    // The one answer that differs from the in-memory store it forwards to. It turns
    // keys_persistent to true without touching a real keyring.
    bool is_persistent() const override { return true; }

private:
    credentials::MemoryCredentialStore m_memory;
};

TEST_F(AppCommands, StorageStatusSaysWhereUnreadableSettingsWentAndWhetherKeysLast)
{
    // This run's store read its file: nothing was reset; the fixture's keys live in memory.
    EXPECT_EQ(call("korvid_storage_status")->dump(), R"({"keys_persistent":false,"settings_kept_as":null,"settings_not_used":null})");

    TempDir other;
    // Both opening braces stay unclosed, so the text can't be parsed although its beginning looks
    // like a valid settings file.
    std::string const broken = R"({"settings": {"theme": "dark")";
    // The broken file has to be in place before the store below is built on this folder, or there
    // would be nothing to set aside.
    korvid::testing::write_file(other / settings::kStoreFileName, broken);
    settings::SettingsStore reset(other.path(), std::make_shared<LastingKeys>(), korvid::testing::test_environment());
    auto s = services();
    // Only the settings pointer changes; history, events and hooks remain the fixture's. The
    // dispatcher is then replaced so that the following calls reach this second store.
    s.settings = &reset;
    dispatcher = make_command_dispatcher(s);
    auto const status = *call("korvid_storage_status");
    EXPECT_EQ(status["keys_persistent"], true);
    ASSERT_TRUE(status["settings_kept_as"].is_string()) << status.dump();
    std::filesystem::path const aside = status["settings_kept_as"].get<std::string>();
    EXPECT_EQ(aside.parent_path(), other.path());
    // rfind with position 0 matches only at the start of the name, so this tests a prefix. The
    // rest of the name is left open.
    EXPECT_EQ(aside.filename().string().rfind("settings_store.json.corrupt-", 0), 0u) << aside;
    EXPECT_EQ(korvid::testing::read_file(aside), broken) << "the old text is kept whole";
    // The broken text never became settings, so the page gets a complete settings object with
    // onboarding not yet done.
    EXPECT_EQ((*call("get_app_settings"))["onboarding_completed"], false);
}

class NoDataFolder : public CommandFixture {
protected:
    CommandServices services() override
    {
        auto s = CommandFixture::services();
        // Only the data folder resolver fails; the rest comes from the base fixture, so any error
        // text below stems from this resolver.
        s.app_data_dir = []() -> Result<std::filesystem::path> { return Error("unknown path"); };
        return s;
    }
};

TEST_F(NoDataFolder, PathCommandsReportTheResolver)
{
    EXPECT_EQ(refusal("get_app_dir_path"), "Failed to get app data directory: unknown path");
    EXPECT_EQ(refusal("open_recordings_folder"), "Failed to get app data directory: unknown path");
    // This command hands on the resolver's text bare, while the two above put their own prefix
    // before it. The statistics command below goes further and answers zero counts instead of an
    // error.
    EXPECT_EQ(refusal("get_korvid_latency_log_path"), "unknown path");
    EXPECT_EQ(call("korvid_today_stats")->dump(), R"({"dictations":0,"words":0,"avg_total_ms":null,"recent_words":[]})");
}

TEST_F(AppCommands, SettingsForThePageCarryNoKeys)
{
    // The key must be stored first, otherwise the search for its text in the page's settings would
    // pass without proving anything.
    ASSERT_TRUE(call("change_post_process_api_key_setting", { { "providerId", "custom" }, { "apiKey", "sk-1" } }));
    auto const page = *call("get_app_settings");
    EXPECT_EQ(page.size(), settings::kAppSettingsKeyCount);
    EXPECT_EQ(page.begin().key(), "settings_schema_version");
    EXPECT_EQ(page.dump().find("sk-1"), std::string::npos);
    EXPECT_EQ((*call("get_default_settings"))["history_limit"], 500);
}

TEST(TodayStats, CountsTodaysDictations)
{
    // Builds one log line. An empty words or total leaves that field out entirely, and both are
    // pasted in as raw JSON, so "12.0" becomes a fraction and "-3" a negative number.
    auto line = [](char const* zeit, char const* modus, std::string const& words, std::string const& total) {
        std::string text = fmt::format(R"({{"zeit":"{}","modus":"{}","app":"x")", zeit, modus);
        if (!words.empty())
            text += ",\"woerter\":" + words;
        if (!total.empty())
            text += ",\"gesamt_ms\":" + total;
        return text + "}";
    };
    struct Case {
        char const* name;
        std::string log;
        char const* expected;
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += line("2026-03-07T10:00:00+01:00", "diktat", std::to_string(i), "") + "\n";
    // Only lines of the given day with the exact lower-case "diktat" count, so "Diktat" is passed
    // over. In the mean case, (1000 + 1001) / 2 = 1000.5 gives 1000, and the line without a total
    // stays out of the average. The word counts 12.0 and -3 each become 0, yet their lines still
    // count as dictations. Carriage returns, blank lines and a cut-off line do no harm.
    Case const cases[] = {
        { "empty", "", R"({"dictations":0,"words":0,"avg_total_ms":null,"recent_words":[]})" },
        { "other days and modes", line("2026-03-06T23:59:00+01:00", "diktat", "5", "10") + "\n"
                + line("2026-03-07T09:00:00+01:00", "Diktat", "5", "10") + "\n"
                + line("2026-03-07T09:00:00+01:00", "befehl", "5", "10"),
            R"({"dictations":0,"words":0,"avg_total_ms":null,"recent_words":[]})" },
        { "mean rounds down", line("2026-03-07T09:00:00+01:00", "diktat", "3", "1000") + "\r\n"
                + line("2026-03-07T09:01:00+01:00", "diktat", "12.0", "1001") + "\n\n{\"zeit\":\"2026-03-07\n"
                + line("2026-03-07T09:02:00+01:00", "diktat", "-3", ""),
            R"({"dictations":3,"words":3,"avg_total_ms":1000,"recent_words":[3,0,0]})" },
        { "last fourteen", twenty,
            R"({"dictations":20,"words":210,"avg_total_ms":null,"recent_words":[7,8,9,10,11,12,13,14,15,16,17,18,19,20]})" },
        { "huge count", line("2026-03-07T09:00:00+01:00", "diktat", "5000000000", ""),
            R"({"dictations":1,"words":5000000000,"avg_total_ms":null,"recent_words":[4294967295]})" },
    };
    // For the twenty lines the sum 1 to 20 is 210, while recent_words keeps the last fourteen, 7
    // to 20, oldest first. The huge count stays whole in the sum, but its recent entry is held at
    // 4294967295, the largest 32-bit unsigned value, instead of wrapping round.
    for (auto const& c : cases)
        EXPECT_EQ(statistics::today_stats_from_log(c.log, "2026-03-07").to_json().dump(), c.expected) << c.name;
}

TEST(TodayStats, TodayIsTheClocksLocalDate)
{
    class OffsetClock final : public utils::Clock {
    public:
        std::chrono::system_clock::time_point wall_now() const override
        {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1772924400)); // 2026-03-07 23:00 UTC
        }
        std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point) const override
        {
            return std::chrono::hours(2);
        }
    };
    // 23:00 UTC plus the offset of two hours is 01:00 on the next day, so a date taken from UTC
    // alone would give 2026-03-07 and fail here.
    EXPECT_EQ(statistics::local_date_text(OffsetClock {}), "2026-03-08");
}

}
}
