// Sync requests and the apply on a main loop of our own: numbered requests where the newest
// wins, one apply waiting at a time, setters called only for what changed, and the icon files
// read once.

#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

namespace korvid::tray {
namespace {

namespace fs = std::filesystem;

// The tray icon as the shell would show it; it can be told to fail.
struct RecordingBackend final : TrayBackend {
    Result<void> set_icon(TrayImage const& image) override
    {
        // Setters run on the main loop's thread while the test's thread takes the list, hence the
        // lock.
        std::lock_guard lock(mutex);
        // Recorded before the failure is decided, so a refused icon is in the list as well.
        calls.push_back("icon " + image.path);
        return fail_icon ? Result<void>(Error("no icon host")) : Result<void>();
    }
    Result<void> set_menu(TrayMenu const& menu) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("menu " + std::to_string(menu.size()));
        if (fail_menu)
            return Error("menu refused");
        this->menu = menu;
        return {};
    }
    Result<void> set_tooltip(std::string const& text) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("tooltip " + text);
        return {};
    }
    Result<void> set_visible(bool visible) override
    {
        std::lock_guard lock(mutex);
        calls.push_back(visible ? "show" : "hide");
        return {};
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    TrayMenu menu;
    bool fail_icon { false };
    bool fail_menu { false };
};

class TrayControllerTest : public ::testing::Test {
protected:
    // Copies the icons that the tests need into a directory of their own, so a test can delete one
    // without touching the source tree.
    TrayControllerTest()
    {
        fs::create_directories(m_dir.path() / "resources");
        for (auto const* name : { "tray_idle.png", "tray_idle_warning.png", "tray_recording.png", "tray_transcribing.png",
                 "tray_idle_dark.png" })
            fs::copy_file(fs::path(korvid::testing::source_dir()) / "resources" / name, m_dir.path() / "resources" / name);
        m_tray = TrayController::create({ &m_loop.main(), m_dir.path(), [this] { return read(); } });
        m_tray->attach_backend(m_backend);
    }

    // Supplies the inputs for a sync request. m_reads counts the calls, and the copy is made under
    // m_mutex because tests change m_inputs between requests.
    TrayInputs read()
    {
        ++m_reads;
        std::lock_guard lock(m_mutex);
        return m_inputs;
    }
    // Runs on the main loop and waits for it: everything queued before has run.
    void drain()
    {
        ASSERT_TRUE(utils::run_on_main(m_loop.main(), [] { }));
    }
    // Runs a step and returns the backend calls it caused. The drain puts an empty task behind
    // whatever the step queued, so the apply is over when the list is taken; taking it also leaves
    // the list empty for the next step.
    std::vector<std::string> calls_after(std::function<void()> step)
    {
        step();
        drain();
        return m_backend->take();
    }

    testing::TempDir m_dir;
    utils::MainLoopThread m_loop;
    std::shared_ptr<RecordingBackend> m_backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<TrayController> m_tray;
    std::mutex m_mutex;
    TrayInputs m_inputs;
    std::atomic<int> m_reads { 0 };
};

TEST_F(TrayControllerTest, EachSetterRunsOnlyForWhatChanged)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    // The three tests that count "tray apply" or "tray sync" lines set 5 first. The level isn't
    // part of the fixture and would carry over into later tests, so each sets 3 at its end.
    log::set_file_log_level(5);
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }),
        (std::vector<std::string> { "icon resources/tray_idle.png", "menu 10", "tooltip Korvid v0.10.2" }));
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), std::vector<std::string> {});
    EXPECT_EQ(logs.count("tray apply: nothing changed"), 1);

    // Only the theme: the icon alone.
    { std::lock_guard lock(m_mutex); m_inputs.light_theme = true; }
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), std::vector<std::string> { "icon resources/tray_idle_dark.png" });
    EXPECT_EQ(logs.count("tray apply: icon=resources/tray_idle_dark.png menu=unchanged busy=false took="), 1);
    { std::lock_guard lock(m_mutex); m_inputs.light_theme = false; }

    // Recording: busy layout and the recording icon.
    EXPECT_EQ(calls_after([&] { m_tray->set_activity(TrayActivity::Recording); }),
        (std::vector<std::string> { "icon resources/tray_recording.png", "menu 9", "tooltip Korvid v0.10.2" }));
    // set_activity asked for its sync by itself. That one apply also took in the theme change
    // above, which no request had followed.
    EXPECT_EQ(m_tray->activity(), TrayActivity::Recording);
    // A notice while recording changes only the menu.
    { std::lock_guard lock(m_mutex); m_inputs.notices = { { notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation, std::nullopt } }; }
    // Two entries more, 9 to 11, and no icon call: the recording icon goes before the warning. The
    // tooltip is sent with each new menu although its text is the same.
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), (std::vector<std::string> { "menu 11", "tooltip Korvid v0.10.2" }));
    // Idle brings out the warning icon, with 10 + 2 entries. It is the fourth icon used, after
    // idle, dark and recording, which gives the cache size checked at the end.
    EXPECT_EQ(calls_after([&] { m_tray->set_activity(TrayActivity::Idle); }),
        (std::vector<std::string> { "icon resources/tray_idle_warning.png", "menu 12", "tooltip Korvid v0.10.2" }));

    // A cleared applied menu rebuilds although nothing changed.
    m_tray->lock_tray_state([](TrayState& state) { state.applied_menu.reset(); });
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), (std::vector<std::string> { "menu 12", "tooltip Korvid v0.10.2" }));
    // Each icon file was read once.
    EXPECT_EQ(m_tray->lock_tray_state([](TrayState& state) { return state.icon_cache.size(); }), 4u);
    log::set_file_log_level(3);
}

TEST_F(TrayControllerTest, FailedStepsAreRetriedByTheNextRun)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    m_backend->fail_menu = true;
    m_backend->fail_icon = true;
    // A failed icon doesn't hold up the menu, but a failed menu ends the run before the tooltip.
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), (std::vector<std::string> { "icon resources/tray_idle.png", "menu 10" }));
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to set tray menu: menu refused", kTrayLogTarget));
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to update tray icon 'resources/tray_idle.png': no icon host", kTrayLogTarget));
    m_backend->fail_menu = false;
    m_backend->fail_icon = false;
    // The inputs are the same as before, yet all three setters run: a failed step isn't noted as
    // applied.
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }),
        (std::vector<std::string> { "icon resources/tray_idle.png", "menu 10", "tooltip Korvid v0.10.2" }));

    // A missing icon file: logged on each request that needs it; the menu still applies.
    { std::lock_guard lock(m_mutex); m_inputs.light_theme = true; m_inputs.model_loaded = true; }
    // Removed before the dark icon is first needed here, so no cached copy can replace the file.
    fs::remove(m_dir.path() / "resources/tray_idle_dark.png");
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), (std::vector<std::string> { "menu 10", "tooltip Korvid v0.10.2" }));
    EXPECT_EQ(calls_after([&] { m_tray->request_sync(); }), std::vector<std::string> {});
    // Each of the two requests fails to load the file and then finds the icon not loaded, so both
    // lines come twice. The menu went through the first time and isn't set again.
    EXPECT_EQ(logs.count("Failed to load tray icon 'resources/tray_idle_dark.png'"), 2);
    EXPECT_EQ(logs.count("Tray icon 'resources/tray_idle_dark.png' is not loaded"), 2);
}

TEST_F(TrayControllerTest, ManyRequestsWhileTheMainThreadIsBusyCostOneApplyOfTheNewest)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    log::set_file_log_level(5);
    std::mutex gate;
    // Held before the task is posted: the main loop then stops in that task until the unlock, and
    // no apply can run between the requests.
    std::unique_lock hold(gate);
    m_loop.main().post([&] { std::lock_guard wait(gate); });
    for (int i = 0; i < 10; ++i) {
        std::lock_guard lock(m_mutex);
        // Each pass overwrites the last, so what is left is the one model m9, selected and named
        // "Model 9".
        m_inputs.settings.selected_model = "m" + std::to_string(i);
        managers::model::ModelInfo model;
        model.id = "m" + std::to_string(i);
        model.name = "Model " + std::to_string(i);
        model.is_downloaded = true;
        m_inputs.models = { model };
        m_inputs.settings.app_language = "de";
    }
    for (int i = 0; i < 10; ++i)
        m_tray->request_sync();
    hold.unlock();
    drain();
    EXPECT_EQ(m_backend->take(), (std::vector<std::string> { "icon resources/tray_idle.png", "menu 10", "tooltip Korvid v0.10.2" }));
    // The first request schedules the apply; the other nine find it waiting.
    EXPECT_EQ(logs.count("tray sync: apply already pending"), 9);
    // Entry 4 is the model submenu, after version, separator, copy and separator. Its text is the
    // selected model's name, not its id.
    auto const& submenu = std::get<TraySubmenu>(m_backend->menu[4].value);
    EXPECT_EQ(submenu.text, "Model 9");
    log::set_file_log_level(3);
}

TEST_F(TrayControllerTest, AnOlderSnapshotFinishingLastIsDiscarded)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    log::set_file_log_level(5);
    // The first request's snapshot is held up until the second one has stored its own.
    std::mutex step;
    std::condition_variable changed;
    // Goes from 0 to 1 when the first reader enters, to 2 with the second, and to 3 when the test
    // lets the first one go on. Waiting releases the lock, which is how the second reader gets in.
    int phase = 0;
    auto tray = TrayController::create({ &m_loop.main(), m_dir.path(), [&] {
        std::unique_lock lock(step);
        TrayInputs in;
        if (phase++ == 0) {
            changed.notify_all();
            changed.wait(lock, [&] { return phase >= 3; });
            in.settings.app_language = "old";
        } else {
            in.settings.app_language = "new";
        }
        changed.notify_all();
        return in;
    } });
    tray->attach_backend(m_backend);
    // On a thread of its own, since request_sync doesn't return while its reader waits.
    std::thread first([&] { tray->request_sync(); });
    {
        std::unique_lock lock(step);
        // Without this wait the request below could come first, and its reader would then block
        // the test's own thread, which alone sets phase to 3.
        changed.wait(lock, [&] { return phase >= 1; });
    }
    tray->request_sync();
    {
        std::lock_guard lock(step);
        phase = 3;
    }
    changed.notify_all();
    first.join();
    drain();
    EXPECT_EQ(logs.count("tray sync: request 1 superseded by 2"), 1);
    EXPECT_EQ(tray->lock_tray_state([](TrayState& s) { return s.pending->menu.app_language; }), "new");
    log::set_file_log_level(3);
}

TEST_F(TrayControllerTest, WithoutATrayIconOrAMainThreadNothingIsApplied)
{
    testing::LogCapture logs({ .target = kTrayLogTarget });
    auto bare = TrayController::create({ &m_loop.main(), m_dir.path(), [this] { return read(); } });
    int const reads = m_reads;
    bare->request_sync();
    // With no icon to update, the request is numbered but the inputs aren't read.
    EXPECT_EQ(m_reads, reads);
    EXPECT_EQ(bare->lock_tray_state([](TrayState& s) { return s.request_counter; }), 1u);

    utils::MainLoop ended;
    ended.quit();
    auto orphan = TrayController::create({ &ended, m_dir.path(), [this] { return read(); } });
    orphan->attach_backend(m_backend);
    orphan->request_sync();
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to dispatch tray update to the main thread: The main thread is not running", kTrayLogTarget));
    // Cleared again after the failed dispatch; left set, it would make later requests count as
    // already pending.
    EXPECT_FALSE(orphan->lock_tray_state([](TrayState& s) { return s.apply_scheduled; }));

    EXPECT_EQ(calls_after([&] { m_tray->set_visibility(false); }), std::vector<std::string> { "hide" });
    EXPECT_TRUE(logs.contains(log::Level::Info, "Tray visibility set to: false", kTrayLogTarget));
}

}
}
