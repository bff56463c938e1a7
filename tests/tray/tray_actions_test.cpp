// Each tray menu action through its handler, on a real settings store and a real history
// database: quit, the main window, cancel, the model switch on its own thread, the language
// pick stored with "settings-changed", the unload and the copy of the last dictation.

#include "credentials/credential_store.hpp"
#include "managers/history/history_manager.hpp"
#include "settings/settings_fixtures.hpp"
#include "shortcut/settings_commands/settings_commands.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace korvid::tray {
namespace {

namespace history = managers::history;

// Feeds menu entry ids to handle_tray_menu_event and checks what arrives at the other end. The
// fixture's callbacks mostly write a short line into this list, while the language pick and the
// copy work on a real store and database in a temporary directory. Sync requests reach a real
// TrayController, whose reader counts them and whose backend counts menus. A model switch has its
// own thread and applies run on the main loop's, so the list is locked and the counters are
// atomic.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        list.push_back(std::move(call));
    }
    std::vector<std::string> take()
    {
        // Hands out the list and empties it under one lock, so a check sees just the calls since
        // the last take.
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
};

class TrayActionsTest : public ::testing::Test {
protected:
    TrayActionsTest()
    {
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(),
            korvid::testing::test_environment());
        // The pick tests start from "small": choosing it again has to do nothing, choosing "base"
        // has to switch.
        settings::update_settings(*m_store, [](settings::AppSettings& s) { s.selected_model = "small"; });
        auto created = history::HistoryManager::create_in(m_dir.path(),
            history::HistorySettings::from_store(*m_store), *m_events);
        EXPECT_TRUE(created);
        m_history.emplace(std::move(created).value());
        // Runs once for each sync request that gets as far as reading the inputs. They are the
        // same each time, so a menu set again can't come from a changed snapshot.
        m_tray = TrayController::create({ &m_loop.main(), m_dir.path(), [this] {
            ++m_syncs;
            return TrayInputs {};
        } });
        // Needed before the picks: without a backend the controller numbers a request but doesn't
        // read the inputs, and m_syncs would stay at 0.
        m_tray->attach_backend(m_backend);

        m_context.emplace(shortcut::settings_commands::SettingsCommandContext { *m_store, *m_events, nullptr, nullptr, nullptr });
        m_services.settings = m_store.get();
        m_services.tray = m_tray;
        m_services.quit = [this] { m_calls.add("quit"); };
        m_services.show_main_window = [this] { m_calls.add("show main"); };
        m_services.cancel_current_operation = [this] { m_calls.add("cancel"); };
        // Records the call before it looks at the file job, so a refused switch is in the list
        // too.
        m_services.switch_active_model = [this](std::string const& id) -> Result<void> {
            m_calls.add("switch " + id);
            if (m_file_job)
                return Error("The model can't change while a file is transcribing");
            return {};
        };
        // Stores the code through the real settings command and then asks for a sync; if storing
        // fails, TRY returns the error and no sync is requested.
        m_services.emit_settings_changed = [this](std::string const& code) -> Result<void> {
            TRY(shortcut::settings_commands::change_selected_language_setting(*m_context, code));
            m_tray->request_sync();
            return {};
        };
        m_services.current_model = [this] { return m_loaded; };
        m_services.file_job_running = [this] { return m_file_job.load(); };
        m_services.unload_model = [this] { m_calls.add("unload"); };
        m_services.history_database = [this] { return m_history->database_path(); };
        m_services.write_clipboard = [this](std::string const& text) -> Result<void> {
            if (m_clipboard_fails)
                return Error("no clipboard owner");
            m_calls.add("clipboard [" + text + "]");
            return {};
        };
    }

    struct CountingBackend final : TrayBackend {
        Result<void> set_icon(TrayImage const&) override { return {}; }
        Result<void> set_menu(TrayMenu const&) override
        {
            ++menus;
            return {};
        }
        std::atomic<int> menus { 0 };
        Result<void> set_tooltip(std::string const&) override { return {}; }
        Result<void> set_visible(bool) override { return {}; }
    };

    // A source name marks a transcribed file, which the copy skips. The timestamp, not the order
    // of the calls, decides which entry is newest, and it also forms the file name: 200 gives
    // "korvid-200.wav".
    void save(std::int64_t timestamp, std::string text, std::optional<std::string> polished = std::nullopt,
        std::optional<std::string> source = std::nullopt)
    {
        history::HistoryEntry entry;
        entry.file_name = "korvid-" + std::to_string(timestamp) + ".wav";
        entry.timestamp = timestamp;
        entry.transcription_text = std::move(text);
        entry.post_processed_text = std::move(polished);
        entry.source_name = std::move(source);
        ASSERT_TRUE(m_history->save_entry(entry));
    }

    void pick(std::string_view id) { handle_tray_menu_event(m_services, id); }

    // Declared first, so destroyed last: the store and the history that work in this directory are
    // gone before it.
    testing::TempDir m_dir;
    std::shared_ptr<testing::RecordingEvents> m_events = std::make_shared<testing::RecordingEvents>();
    std::unique_ptr<settings::SettingsStore> m_store;
    std::optional<history::HistoryManager> m_history;
    utils::MainLoopThread m_loop;
    std::shared_ptr<TrayController> m_tray;
    std::shared_ptr<CountingBackend> m_backend = std::make_shared<CountingBackend>();
    std::optional<shortcut::settings_commands::SettingsCommandContext> m_context;
    TrayActionServices m_services;
    Calls m_calls;
    std::atomic<int> m_syncs { 0 };
    std::atomic<bool> m_file_job { false };
    std::optional<std::string> m_loaded;
    bool m_clipboard_fails { false };
};

TEST_F(TrayActionsTest, PlainEntriesReachTheirHandlersAndContainersDoNothing)
{
    testing::LogCapture logs;
    for (auto id : { "quit", "settings", "notice", "cancel", "version", "model_submenu", "language_submenu",
             "language_others", "bogus" })
        pick(id);
    // The two "show main" belong to "settings" and "notice". The five ids after "cancel", with the
    // unknown "bogus" among them, reach no callback.
    EXPECT_EQ(m_calls.take(), (std::vector<std::string> { "quit", "show main", "show main", "cancel" }));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(TrayActionsTest, AModelPickSwitchesOnItsOwnThreadAndSyncsEvenWhenRefused)
{
    testing::LogCapture logs({ .target = kTrayActionLogTarget });
    pick("model_select:small"); // already selected: nothing at all
    EXPECT_TRUE(m_calls.take().empty());
    EXPECT_EQ(m_syncs, 0);

    pick("model_select:base");
    // Once the sync is counted, the call and the log line are checked without waiting, so the
    // switch has to do both before it asks for the sync.
    ASSERT_TRUE(testing::eventually([&] { return m_syncs == 1; }));
    EXPECT_EQ(m_calls.take(), std::vector<std::string> { "switch base" });
    EXPECT_TRUE(logs.contains(log::Level::Info, "Model switched to base via tray.", kTrayActionLogTarget));

    m_file_job = true;
    // An empty id isn't the selected "small", so it goes on to the switch, which refuses it for
    // the file job. The second sync shows that a failed switch still refreshes the tray.
    pick("model_select:");
    ASSERT_TRUE(testing::eventually([&] { return m_syncs == 2; }));
    EXPECT_TRUE(logs.contains(log::Level::Error,
        "Failed to switch model via tray: The model can't change while a file is transcribing", kTrayActionLogTarget));
}

TEST_F(TrayActionsTest, ALanguagePickIsStoredAnnouncedAndRebuildsTheMenu)
{
    testing::LogCapture logs({ .target = kTrayActionLogTarget });
    // Each pick rebuilds the menu, although the snapshot may stay the same. Applies land on the
    // main thread in their own time and requests made meanwhile are merged, so each pick waits
    // for its rebuild before the next.
    for (auto code : { "auto", "de", "de" }) { // the same language again is stored and announced again
        // Read before the pick, since the apply can land before pick returns. The check is for
        // more, not for exactly one, because a pick causes two sync requests that may or may not
        // be merged.
        int const before = m_backend->menus.load();
        pick(std::string("language_select:") + code);
        EXPECT_TRUE(testing::eventually([&] { return m_backend->menus.load() > before; })) << code;
    }
    EXPECT_EQ(settings::get_settings(*m_store).selected_language, "de");
    auto const changed = m_events->events("settings-changed");
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0], (Json { { "setting", "selected_language" }, { "value", "auto" } }));
    EXPECT_EQ(changed[2], (Json { { "setting", "selected_language" }, { "value", "de" } }));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Language switched to de via tray.", kTrayActionLogTarget));
    // Three picks with two reads each; the emit_settings_changed callback of the fixture requests
    // one of the two.
    EXPECT_EQ(m_syncs, 6);
}

TEST_F(TrayActionsTest, TheUnloadChecksAgainWhatTheMenuShowed)
{
    testing::LogCapture logs({ .target = kTrayActionLogTarget });
    pick("unload_model");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "No model is currently loaded.", kTrayActionLogTarget));
    m_loaded = "small";
    m_file_job = true;
    pick("unload_model");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "The model can't change while a file is transcribing", kTrayActionLogTarget));
    EXPECT_TRUE(m_calls.take().empty());
    m_file_job = false;
    pick("unload_model");
    EXPECT_EQ(m_calls.take(), std::vector<std::string> { "unload" });
    EXPECT_TRUE(logs.contains(log::Level::Info, "Model unloaded via tray.", kTrayActionLogTarget));
    // Unlike the switch and the language pick, the unload asks for no sync here, refused or not.
    EXPECT_EQ(m_syncs, 0);
}

TEST_F(TrayActionsTest, TheCopyTakesTheNewestDictationsPolishedOrRawText)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    pick("copy_last_transcript");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "No completed transcription history entries available for tray copy.", kTrayLogTarget));
    save(100, "a file's text", std::nullopt, "talk.mp3"); // transcribed files do not count
    pick("copy_last_transcript");
    EXPECT_EQ(logs.count("No completed transcription history entries available for tray copy."), 2);

    save(200, "  raw words \n");
    pick("copy_last_transcript");
    EXPECT_EQ(m_calls.take(), std::vector<std::string> { "clipboard [  raw words \n]" }); // unchanged, not trimmed
    EXPECT_TRUE(logs.contains(log::Level::Info, "Copied last transcript to clipboard via tray.", kTrayLogTarget));
    save(300, "raw", "Polished words.");
    save(250, "older");
    // 300 was saved before 250 and still counts as the newest; its polished text is preferred to
    // "raw".
    pick("copy_last_transcript");
    EXPECT_EQ(m_calls.take(), std::vector<std::string> { "clipboard [Polished words.]" });
    // An empty polished text wins over the raw one and is blank.
    save(400, "raw again", "\u00a0 ");
    // The polished text is a no-break space and a space. The blank check covers both, and there is
    // no fallback to "raw again".
    pick("copy_last_transcript");
    EXPECT_TRUE(m_calls.take().empty());
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Last completed transcription is empty; skipping tray copy.", kTrayLogTarget));

    save(500, "final");
    m_clipboard_fails = true;
    pick("copy_last_transcript");
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to copy last transcript to clipboard: no clipboard owner", kTrayLogTarget));
    // No directory "missing" exists, so the database can't be opened. That is logged as a failed
    // fetch, not as an empty history.
    m_services.history_database = [this] { return m_dir.path() / "missing" / "history.db"; };
    pick("copy_last_transcript");
    EXPECT_EQ(logs.count("Failed to fetch last completed transcription entry: "), 1);
}

}
}
