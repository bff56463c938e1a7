// The overlay window on a real X server (Xvfb with openbox): shown bottom-centre on the monitor
// under the pointer without taking the focus, hidden after its delay, and never left visible by
// a cancel that races a queued show. Screenshots land in the test's temporary folder.

#include "credentials/credential_store.hpp"
#include "overlay/shell_overlay_window.hpp"
#include "settings/settings_fixtures.hpp"
#include "shell/gtk_main_loop.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>
#include <thread>

namespace korvid::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template<typename Condition>
bool pump_until(Condition done, std::chrono::milliseconds bound = 20s)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

void pump_for(std::chrono::milliseconds time)
{
    pump_until([] { return false; }, time);
}

// "x y width height" of the overlay's X window as the server has it, or empty.
std::string geometry(std::string const& display)
{
    auto const info = testing::run_program("/usr/bin/xwininfo", { "-name", "Recording" }, { { "DISPLAY", display } });
    std::smatch x, y, w, h;
    std::regex const rx("Absolute upper-left X:\\s+(-?\\d+)"), ry("Absolute upper-left Y:\\s+(-?\\d+)"),
        rw("Width:\\s+(\\d+)"), rh("Height:\\s+(\\d+)");
    if (!std::regex_search(info.out, x, rx) || !std::regex_search(info.out, y, ry) || !std::regex_search(info.out, w, rw)
        || !std::regex_search(info.out, h, rh))
        return "";
    return x[1].str() + " " + y[1].str() + " " + w[1].str() + " " + h[1].str();
}

class OverlayOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto server = testing::XServer::start({ .window_manager = true });
        ASSERT_TRUE(server) << server.error().message();
        s_server = std::move(server).value().release();
        s_server->export_display();
        auto loop = shell::GtkMainLoop::initialise();
        ASSERT_TRUE(loop) << loop.error().message();
        s_loop = std::move(loop).value().release();
    }

    void SetUp() override
    {
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(),
            korvid::testing::test_environment());
        shell::WebWindowsConfig config;
        config.asset_root = fs::path(KORVID_SOURCE_DIR) / "tests/overlay/fixtures";
        config.commands = [](shell::CommandCall, shell::CommandReply reply) { reply(Json(nullptr)); };
        m_windows = std::make_unique<shell::WebWindows>(std::move(config));
        auto spec = overlay_window_spec();
        ASSERT_TRUE(m_windows->create(spec));
        OverlayOptions options;
        options.main = s_loop;
        options.settings = m_store.get();
        options.window = std::make_shared<ShellOverlayWindow>(*m_windows);
        options.overlay_enabled = [] { return true; };
        m_overlay = RecordingOverlay::create(options);
    }

    void TearDown() override
    {
        pump_for(1200ms); // the keeper and the delayed hides end
    }

    fs::path screenshot(std::string const& name)
    {
        auto const path = m_dir.path() / (name + ".png");
        testing::run_program("/usr/bin/import", { "-window", "root", path.string() }, { { "DISPLAY", s_server->display() } });
        std::error_code error;
        fs::create_directories(fs::path(KORVID_BINARY_DIR) / "screenshots", error);
        fs::copy_file(path, fs::path(KORVID_BINARY_DIR) / "screenshots" / (name + ".png"), fs::copy_options::overwrite_existing, error);
        return path;
    }

    bool visible() { return m_windows->is_visible(kOverlayLabel); }

    static inline testing::XServer* s_server { nullptr };
    static inline shell::GtkMainLoop* s_loop { nullptr };
    testing::TempDir m_dir;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::unique_ptr<shell::WebWindows> m_windows;
    std::shared_ptr<RecordingOverlay> m_overlay;
};

TEST_F(OverlayOnX, ShowsBottomCentreOnTheMonitorAndHidesAfterItsDelay)
{
    // Xvfb's one monitor, marked primary or not, is monitor 0: 1280 x 800 at scale 1.
    m_overlay->show_for_state("recording");
    ASSERT_TRUE(pump_until([&] { return geometry(s_server->display()) == "507 732 266 68"; })) << geometry(s_server->display());
    EXPECT_TRUE(visible());
    pump_for(500ms);
    auto const shot = screenshot("overlay-recording");
    EXPECT_TRUE(fs::file_size(shot) > 0);

    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.overlay_position = settings::OverlayPosition::Top; });
    m_overlay->show_for_state("streaming");
    ASSERT_TRUE(pump_until([&] { return geometry(s_server->display()) == "440 4 400 120"; })) << geometry(s_server->display());
    notices::Notice const notice { notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation, std::nullopt };
    m_overlay->present_notice(notice);
    pump_for(500ms);
    screenshot("overlay-live-notice");

    m_overlay->hide_recording_overlay();
    pump_for(200ms);
    EXPECT_TRUE(visible()) << "the page's fade-out still runs";
    ASSERT_TRUE(pump_until([&] { return !visible(); }, 2s));
}

TEST_F(OverlayOnX, ACancelRacingAQueuedShowNeverLeavesTheOverlayVisible)
{
    for (int round = 0; round < 3; ++round) {
        // The show is queued from the pipeline's thread; the cancel follows from another one
        // before the main thread has run the show.
        std::thread pipeline([&] { m_overlay->show_for_state("recording"); });
        pipeline.join();
        std::thread cancel([&] { m_overlay->hide_recording_overlay(); });
        cancel.join();
        pump_for(700ms);
        EXPECT_FALSE(visible()) << round;
    }
}

}
}
