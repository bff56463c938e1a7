// The overlay's placement in physical pixels, and its show, hide and notices on a main loop of
// our own against a window that records what was done to it.

#include "credentials/credential_store.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/settings_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace korvid::overlay {
namespace {

using settings::OverlayPosition;

// The work area is given separately from the bounds because placement is measured against it, for
// example above a panel.
MonitorInfo monitor(Rect bounds, Rect work, double scale, std::string name = "DP-1")
{
    return { std::move(name), bounds, work, scale };
}

TEST(OverlayPlacement, PhysicalBoundsFollowSizePositionAndScale)
{
    struct Case {
        char const* what;
        PlacementInput input;
        Rect expected;
    };
    // These two differ in scale alone. Their work area ends at 1040, not 1080, so a placement that
    // used the full bounds would fail the bottom cases.
    auto const hd = monitor({ 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, 1.5);
    auto const plain = monitor({ 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, 1.0);
    // In the worked example the pill of 266 by 50 becomes 399 by 75 at scale 1.5, and the 18-pixel
    // strip adds 27, giving a height of 102. The top edge is 1040 - 102 = 938, and the left edge
    // is (1920 - 399) / 2 = 760.5, rounded up to 761. At the top the gap of 4 scales to 6 and
    // there is no strip.
    std::vector<Case> const cases = {
        { "worked example", { hd, kCompactSize, 100, std::nullopt, OverlayPosition::Bottom }, { 761, 938, 399, 102 } },
        { "scale 1 reaches the work area's bottom, 18 px of strip", { plain, kCompactSize, 100, std::nullopt, OverlayPosition::Bottom }, { 827, 972, 266, 68 } },
        { "top", { hd, kCompactSize, 100, std::nullopt, OverlayPosition::Top }, { 761, 6, 399, 75 } },
        { "large card", { plain, kLargeSize, 100, std::nullopt, OverlayPosition::Top }, { 760, 4, 400, 120 } },
        { "pill 50 counts as 85", { plain, kCompactSize, 50, std::nullopt, OverlayPosition::Top }, { 847, 4, 226, 43 } },
        { "pill 200 counts as 150", { plain, kCompactSize, 200, std::nullopt, OverlayPosition::Top }, { 761, 4, 399, 75 } },
        { "text scale 90 counts as 100", { plain, kCompactSize, 100, 90.0, OverlayPosition::Top }, { 827, 4, 266, 50 } },
        { "text scale 300 counts as 225", { plain, kCompactSize, 100, 300.0, OverlayPosition::Top }, { 661, 4, 599, 113 } },
        { "work area off the origin", { monitor({ 1920, 0, 2560, 1440 }, { 1920, 32, 2560, 1408 }, 1.0), kCompactSize, 100, std::nullopt, OverlayPosition::Top }, { 3067, 36, 266, 50 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(place_overlay(c.input).bounds, c.expected) << c.what;
    auto const plain_bottom = place_overlay({ plain, kCompactSize, 100, std::nullopt, OverlayPosition::Bottom }).bounds;
    // The strip belongs to the window, so 972 + 68 must land exactly on the work area's bottom.
    EXPECT_EQ(plain_bottom.y + plain_bottom.height, 1040);
}

// The native window, as the shell would drive it.
struct FakeWindow final : OverlayWindow {
    bool exists() const override { return present; }
    std::vector<MonitorInfo> monitors() const override { return screens; }
    // Empty until a test sets the cursor, which stands for a pointer position that is not known.
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const override { return cursor; }
    std::optional<MonitorInfo> primary_monitor() const override
    {
        // The first screen counts as the primary one; an empty list gives none.
        return screens.empty() ? std::nullopt : std::optional(screens.front());
    }
    Result<void> set_bounds(Rect const& rect) override
    {
        // Kept out of the log, so entries counted back from its end are shows, hides and events.
        bounds = rect;
        return {};
    }
    Result<void> show() override
    {
        shown = true;
        log.push_back("show");
        return {};
    }
    Result<void> hide() override
    {
        shown = false;
        log.push_back("hide");
        return {};
    }
    bool visible() const override { return shown; }
    void keep_on_top() override { ++raised; }
    Result<void> emit_to_overlay(std::string_view event, Json const& payload) override
    {
        // An event is logged as its name, a space and its JSON, so one without data reads
        // "hide-overlay null". Both emit methods write to the same log as show and hide, which
        // lets tests check the order among them.
        log.push_back(std::string(event) + " " + json::dump(payload));
        return {};
    }
    void emit_to_all(std::string_view event, Json const& payload) override
    {
        log.push_back(std::string(event) + " " + json::dump(payload));
    }

    // Touched only on the main thread, read by the test through it.
    bool present { true };
    // The right monitor starts at x = 1920 and has scale 2, so a wrong choice of monitor changes
    // both position and size.
    std::vector<MonitorInfo> screens { monitor({ 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, 1.0, "primary"),
        monitor({ 1920, 0, 2560, 1440 }, { 1920, 0, 2560, 1400 }, 2.0, "right") };
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
    // Empty until the first placement.
    std::optional<Rect> bounds;
    bool shown { false };
    int raised { 0 };
    std::vector<std::string> log;
};

class OverlayTest : public ::testing::Test {
protected:
    OverlayTest()
    {
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(),
            korvid::testing::test_environment());
        OverlayOptions options;
        options.main = &m_loop.main();
        options.settings = m_store.get();
        options.window = m_window;
        // Read through a callback, so a test can flip the flag after the overlay has been created.
        options.overlay_enabled = [this] { return m_enabled.load(); };
        options.pointer_available = [this] { return m_pointer.load(); };
        // Short times keep the tests quick, but their order matters: tests sleep longer than the
        // 150 ms hide delay or the 400 ms notice time-out to prove that nothing happens
        // afterwards.
        options.hide_delay = std::chrono::milliseconds(150);
        options.notice_timeout = std::chrono::milliseconds(400);
        options.keeper_interval = std::chrono::milliseconds(50);
        m_overlay = RecordingOverlay::create(options);
    }
    // The body runs before any member is destroyed, so the store and the main loop still exist
    // during the wait. Its 500 ms must stay longer than the longest delay set above, 400 ms.
    ~OverlayTest() override
    {
        // The short-lived threads end within their delays.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Runs f on the main loop's thread and hands back its result by value, so the test thread
    // holds a copy and does not touch the window's fields itself.
    template<typename F>
    auto on_main(F f)
    {
        return utils::run_on_main(m_loop.main(), std::move(f)).value();
    }
    bool visible() { return on_main([this] { return m_window->shown; }); }
    std::vector<std::string> log() { return on_main([this] { return m_window->log; }); }
    // Dereferences the optional, so call it after the overlay has been placed; the tests first
    // wait for it to be visible.
    Rect bounds() { return on_main([this] { return *m_window->bounds; }); }

    testing::TempDir m_dir;
    std::unique_ptr<settings::SettingsStore> m_store;
    utils::MainLoopThread m_loop;
    std::shared_ptr<FakeWindow> m_window = std::make_shared<FakeWindow>();
    std::shared_ptr<RecordingOverlay> m_overlay;
    std::atomic<bool> m_enabled { true };
    std::atomic<bool> m_pointer { true };
};

TEST_F(OverlayTest, ShowsOnTheMonitorUnderThePointerAndHidesAfterItsDelay)
{
    // x = 2500 lies within the right monitor, which spans 1920 to 4480.
    on_main([this] { m_window->cursor = std::pair { 2500, 300 }; });
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    // Polled, because the window work happens on the main loop's thread. The bounds that follow
    // are the 266 by 68 window doubled to 532 by 136, with its top at 1400 - 136 = 1264.
    ASSERT_TRUE(testing::eventually([&] { return visible(); }));
    // Centred in the right monitor's work area at its scale of 2.
    EXPECT_EQ(bounds(), (Rect { 1920 + (2560 - 532) / 2, 1400 - 100 - 36, 532, 136 }));
    EXPECT_TRUE(m_overlay->dictation_overlay_active());
    EXPECT_EQ(log().back(), "show-overlay \"recording\"");
    // The keeper pushes it back on top while it is visible.
    ASSERT_TRUE(testing::eventually([&] { return on_main([this] { return m_window->raised; }) >= 3; }));

    m_overlay->hide_recording_overlay();
    // The overlay stops counting as active at once, although the window stays up for the hide
    // delay.
    EXPECT_FALSE(m_overlay->dictation_overlay_active());
    ASSERT_TRUE(testing::eventually([&] { return !visible(); }));
    auto const events = log();
    // The page is told first and the window is hidden after it, which leaves the page the delay
    // for its fade-out.
    EXPECT_EQ(events[events.size() - 2], "hide-overlay null");
    EXPECT_EQ(events.back(), "hide");

    // Before the pointer can be read, the primary monitor; a streaming card is large.
    m_pointer = false;
    m_overlay->show_for_state(overlay::OverlayMode::Streaming);
    ASSERT_TRUE(testing::eventually([&] { return visible(); }));
    // The cursor is still on the right monitor, so this position proves the fallback to the
    // primary one. The large card is 120 high plus the strip of 18, so its top is at 1040 - 138 =
    // 902.
    EXPECT_EQ(bounds(), (Rect { 760, 1040 - 120 - 18, 400, 138 }));
    EXPECT_TRUE(m_overlay->overlay_live());
    // A position change while the large card shows re-places it at once at the large size.
    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.overlay_position = OverlayPosition::Top; });
    m_overlay->schedule_overlay_update();
    EXPECT_EQ(bounds(), (Rect { 760, 4, 400, 120 }));
}

TEST_F(OverlayTest, AHideOvertakenByANewerShowLeavesTheOverlayUp)
{
    testing::LogCapture logs({ .target = kOverlayLogTarget });
    // Raised so that the debug line checked below is written; the test puts the level back to 3 at
    // its end for the tests that follow.
    log::set_file_log_level(4);
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    m_overlay->hide_recording_overlay();
    m_overlay->show_for_state(overlay::OverlayMode::Transcribing);
    // Well past the 150 ms hide delay, so the overtaken hide has had its chance to act.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(visible());
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Skipping stale overlay hide: a newer session is showing the overlay", kOverlayLogTarget));
    log::set_file_log_level(3);
}

TEST_F(OverlayTest, ACancelRacingAQueuedShowNeverLeavesTheOverlayVisible)
{
    for (int round = 0; round < 5; ++round) {
        // The main thread is busy: the pipeline's show waits in its queue when the cancel comes.
        std::mutex gate;
        // The test holds the gate, so the posted task blocks the main thread and the show has to
        // wait behind it.
        std::unique_lock hold(gate);
        m_loop.main().post([&] { std::lock_guard wait(gate); });
        m_overlay->show_for_state(overlay::OverlayMode::Recording);
        std::thread cancel([&] { m_overlay->hide_recording_overlay(); });
        // The join would hang if the hide waited for the main thread, which stays blocked until
        // the gate opens below. Both show and hide must therefore return without it.
        cancel.join();
        hold.unlock();
        // Twice the hide delay, so the queued show and the cancel have both played out. It also
        // lets the posted task finish with the gate, a local of this round.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(visible()) << round;
    }
}

TEST_F(OverlayTest, ADictationNoticeShowsForItsTimeUnlessANewerShowTakesOver)
{
    notices::Notice const notice { notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation, std::nullopt };
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    m_overlay->present_notice(notice);
    // A notice on screen does not count as an active dictation, even when it replaced a recording.
    EXPECT_FALSE(m_overlay->dictation_overlay_active());
    ASSERT_TRUE(testing::eventually([&] { return log().back() == "show-overlay \"notice\""; }));
    auto events = log();
    // Third from the end: the notice's data goes out ahead of the final show-overlay event, so the
    // page has its text by then.
    EXPECT_EQ(events[events.size() - 3], R"(overlay-notice {"code":"PasteFailed","level":"error","source":"dictation","detail":null})");
    ASSERT_TRUE(testing::eventually([&] { return !visible(); }, std::chrono::seconds(2)));

    // A new dictation within the time-out: the notice's time-out leaves it alone.
    m_overlay->present_notice(notice);
    ASSERT_TRUE(testing::eventually([&] { return visible(); }));
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    // Longer than the notice's 400 ms and the 150 ms hide delay together, so a hide caused by the
    // old notice would have shown by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(visible());
    // Nor does the click on the old notice.
    m_overlay->dismiss_notice();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(visible());

    // During a live card the notice takes the large form; its click hides at once.
    m_overlay->show_for_state(overlay::OverlayMode::Streaming);
    m_overlay->present_notice(notice);
    ASSERT_TRUE(testing::eventually([&] { return log().back() == "show-overlay \"live_notice\""; }));
    EXPECT_EQ(bounds().width, 400);
    m_overlay->dismiss_notice();
    // The bound is shorter than the 400 ms time-out, so the hide must come from the click.
    ASSERT_TRUE(testing::eventually([&] { return !visible(); }, std::chrono::milliseconds(300)));

    // With the overlay off, a notice only hides it.
    m_enabled = false;
    // The old size is also the index of the first entry added afterwards, which must be the hide
    // and not a notice.
    auto const before = log().size();
    m_overlay->present_notice(notice);
    ASSERT_TRUE(testing::eventually([&] { return log().size() > before; }));
    EXPECT_EQ(log()[before], "hide-overlay null");
}

TEST_F(OverlayTest, WithoutAWindowNothingHappensAndTheStyleNoneShowsNothing)
{
    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.overlay_style = settings::OverlayStyle::None; });
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    EXPECT_FALSE(m_overlay->dictation_overlay_active());
    // Changed on the main thread, like the window's other fields.
    on_main([this] { m_window->present = false; });
    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.overlay_style = settings::OverlayStyle::Live; });
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    m_overlay->hide_recording_overlay();
    // Long enough for a delayed hide to have reached the log, so an empty log means that none was
    // carried out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(log().empty());
    // Neither show opened a session: the first was stopped by the style, the second by the missing
    // window.
    EXPECT_EQ(m_overlay->overlay_session(), 0u);
}

}
}
