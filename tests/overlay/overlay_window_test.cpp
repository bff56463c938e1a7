// The overlay window on a real X server (Xvfb with openbox) with the built overlay page: shown
// bottom-centre on the monitor under the pointer without taking the focus, drawing what each
// state asks for, hidden after its delay, and never left visible by a cancel that races a queued
// show. Screenshots land in build/screenshots.

#include "support/build_paths.hpp"
#include "credentials/credential_store.hpp"
#include "overlay/shell_overlay_window.hpp"
#include "settings/settings_fixtures.hpp"
#include "settings/settings_json.hpp"
#include "shell/gtk_main_loop.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>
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

// What the overlay page draws, as one line: the shape, its box in the window and its texts.
constexpr char kProbe[] = R"JS(
(() => {
    const root = document.getElementById("overlay");
    const shape = root && !root.hidden ? root.querySelector(".pill, .card") : null;
    if (!shape) return "nothing";
    const bars = shape.querySelectorAll(".bar").length;
    const box = `${shape.offsetLeft},${shape.offsetTop},${shape.offsetWidth}x${shape.offsetHeight}`;
    return `${shape.className.replace(/\s+/g, " ")} | ${box} in ${innerWidth}x${innerHeight} | bars=${bars} | ${shape.textContent}`;
})()
)JS";

constexpr char kPageStarted[] = "typeof window.__KORVID_DISPATCH__ === 'function' && /pos-/.test(document.getElementById('overlay')?.className ?? '')";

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
        ASSERT_TRUE(fs::exists(fs::path(KORVID_FRONTEND_DIST) / "src/overlay/index.html"))
            << "the built overlay page is missing in " << KORVID_FRONTEND_DIST << " (target korvid_frontend)";
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(),
            korvid::testing::test_environment({ "en-US" }));
        shell::WebWindowsConfig config;
        config.asset_root = KORVID_FRONTEND_DIST;
        // The page's four commands, answered as the command layer would; anything else is refused.
        config.commands = [this](shell::CommandCall call, shell::CommandReply reply) {
            {
                std::lock_guard lock(m_calls_lock);
                m_calls.push_back(call.name);
            }
            if (call.name == "get_app_settings")
                reply(settings::settings_to_json(settings::get_settings(*m_store)));
            else if (call.name == "korvid_toggle_mic_mute")
                reply(Json(true));
            else if (call.name == "cancel_operation" || call.name == "dismiss_overlay_notice")
                reply(Json(nullptr));
            else
                reply(Error::format("Command {} not found", call.name));
        };
        m_windows = std::make_unique<shell::WebWindows>(std::move(config));
        ASSERT_TRUE(m_windows->create(overlay_window_spec()));
        // The page has run its script once it has laid out its (empty) root.
        ASSERT_TRUE(pump_until([&] { return evaluate(kPageStarted) == "true"; })) << "the overlay page did not start: "
                                                                             << evaluate("document.documentElement.outerHTML");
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

    std::string evaluate(std::string const& script)
    {
        std::optional<Result<std::string>> answer;
        m_windows->evaluate(kOverlayLabel, script, [&](Result<std::string> result) { answer = std::move(result); });
        if (!pump_until([&] { return answer.has_value(); }, 10s))
            return "(no answer)";
        return *answer ? answer->value() : "(error) " + answer->error().message();
    }

    // Waits until the page draws something that holds every one of `expected`; gives back what
    // it draws.
    std::string drawn_with(std::vector<std::string> const& expected)
    {
        std::string drawn;
        pump_until([&] {
            drawn = evaluate(kProbe);
            return std::ranges::all_of(expected, [&](auto const& part) { return drawn.find(part) != std::string::npos; });
        });
        return drawn;
    }

    // Waits until the page has ended its entry animations (endless ones, like a pulse, go on)
    // and painted two frames after that, so the window holds the state as it stays.
    void wait_until_painted()
    {
        EXPECT_TRUE(pump_until([&] {
            return evaluate("document.getAnimations().every(a => a.effect?.getComputedTiming().iterations === Infinity"
                            " || (a.playState !== 'running' && !a.pending))")
                == "true";
        })) << "the page's animations did not end: "
            << evaluate("JSON.stringify(document.getAnimations().map(a => [a.animationName ?? a.id, a.playState, a.pending]))");
        evaluate("window.__painted = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = 1; }))");
        EXPECT_TRUE(pump_until([&] { return evaluate("window.__painted") == "1"; })) << "the page painted no frame";
        // What the web view painted reaches the X server with the toolkit's next draw.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        gdk_display_sync(gdk_display_get_default());
    }

    fs::path screenshot(std::string const& name)
    {
        wait_until_painted();
        return take_screenshot(name);
    }

    fs::path take_screenshot(std::string const& name)
    {
        auto const path = m_dir.path() / (name + ".png");
        testing::run_program("/usr/bin/import", { "-window", "root", path.string() }, { { "DISPLAY", s_server->display() } });
        std::error_code error;
        fs::create_directories(fs::path(korvid::testing::binary_dir()) / "screenshots", error);
        fs::copy_file(path, fs::path(korvid::testing::binary_dir()) / "screenshots" / (name + ".png"), fs::copy_options::overwrite_existing, error);
        return path;
    }

    // The colour of one screen pixel in a screenshot, as "srgb(r,g,b)".
    static std::string pixel(fs::path const& shot, int x, int y)
    {
        return testing::run_program("/usr/bin/convert", { shot.string(), "-format", fmt::format("%[pixel:p{{{},{}}}]", x, y), "info:" }, {})
            .out;
    }

    bool visible() { return m_windows->is_visible(kOverlayLabel); }

    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_calls_lock);
        return m_calls;
    }

    static inline testing::XServer* s_server { nullptr };
    static inline shell::GtkMainLoop* s_loop { nullptr };
    testing::TempDir m_dir;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::unique_ptr<shell::WebWindows> m_windows;
    std::shared_ptr<RecordingOverlay> m_overlay;
    std::mutex m_calls_lock;
    std::vector<std::string> m_calls;
};

TEST_F(OverlayOnX, DrawsEachStateInsideItsWindowAboveTheBottomEdge)
{
    // Xvfb's one monitor, marked primary or not, is monitor 0: 1280 x 800 at scale 1. The window
    // reaches the work area's bottom edge; the pill fills it but for the 18-pixel strip below.
    m_overlay->show_for_state(overlay::OverlayMode::Recording);
    ASSERT_TRUE(pump_until([&] { return geometry(s_server->display()) == "507 732 266 68"; })) << geometry(s_server->display());
    EXPECT_TRUE(visible());
    m_windows->emit("recording-ready", Json(nullptr));
    for (int i = 0; i < 12; ++i)
        m_windows->emit("mic-level", Json(Json::array({ 0.9, 0.2, 0.7, 1.0, 0.4, 0.8, 0.3, 0.6, 0.5, 0.1 })));
    auto drawn = drawn_with({ "pill |", "| 0,0,266x50 in 266x68 |", "bars=9" });
    EXPECT_NE(drawn.find("| 0,0,266x50 in 266x68 | bars=9"), std::string::npos) << drawn;
    EXPECT_EQ(evaluate("document.querySelector('.dot').className"), "\"dot ready\"");
    screenshot("overlay-recording");

    m_overlay->show_for_state(overlay::OverlayMode::Transcribing);
    drawn = drawn_with({ "Transcribing..." });
    EXPECT_NE(drawn.find("| 0,0,266x50 in 266x68 | bars=0"), std::string::npos) << drawn;
    screenshot("overlay-transcribing");

    m_overlay->show_for_state(overlay::OverlayMode::Processing);
    drawn = drawn_with({ "Processing..." });
    EXPECT_NE(drawn.find("| 0,0,266x50 in 266x68 | bars=0"), std::string::npos) << drawn;
    screenshot("overlay-processing");

    m_overlay->present_notice({ notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation,
        "<b>xdotool</b> exited with 1" });
    drawn = drawn_with({ "Failed to Paste Text" });
    EXPECT_NE(drawn.find("level-error"), std::string::npos) << drawn;
    // The screen itself tells when the pill is drawn: its middle differs from the background.
    auto shot = screenshot("overlay-notice");
    ASSERT_TRUE(pump_until([&] {
        if (pixel(shot, 640, 732 + 25) != pixel(shot, 20, 20))
            return true;
        shot = take_screenshot("overlay-notice");
        return false;
    })) << "the notice pill never reached the screen";
    // The notice pill is narrower than the window: beside it the screen shows through, with
    // nothing left of the wider pills drawn before it, and the strip below it is clear too.
    EXPECT_EQ(pixel(shot, 507 + 6, 732 + 25), pixel(shot, 20, 20));
    EXPECT_EQ(pixel(shot, 640, 792), pixel(shot, 20, 20));
    EXPECT_NE(pixel(shot, 640, 732 + 25), pixel(shot, 20, 20)) << "the pill itself is drawn";

    for (auto const& name : calls())
        EXPECT_EQ(name, "get_app_settings") << "the page called a command by itself";
}

TEST_F(OverlayOnX, TheLiveCardAtTheTopShowsANoticeDetailAsTextAndHidesAfterItsDelay)
{
    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.overlay_position = settings::OverlayPosition::Top; });
    m_overlay->show_for_state(overlay::OverlayMode::Streaming);
    ASSERT_TRUE(pump_until([&] { return geometry(s_server->display()) == "440 4 400 120"; })) << geometry(s_server->display());
    m_windows->emit("recording-ready", Json(nullptr));
    m_windows->emit("stream-text-event", Json::object({ { "committed", "Dear <i>team</i>, the numbers" }, { "tentative", "look good" } }));
    auto drawn = drawn_with({ "card", "| 0,0,400x", "in 400x120", "Dear <i>team</i>, the numbers look good" });
    EXPECT_NE(drawn.find("Dear <i>team</i>, the numbers look good"), std::string::npos) << drawn;
    screenshot("overlay-streaming");

    m_windows->emit("stream-text-event", Json::object({ { "committed", "" }, { "tentative", "" } }));
    m_overlay->present_notice({ notices::NoticeCode::PostProcessFailed, notices::NoticeLevel::Warning, notices::NoticeSource::Dictation,
        "<img src=x onerror=alert(1)> timed out" });
    drawn = drawn_with({ "Pasted Without Post-Processing" });
    EXPECT_NE(drawn.find("<img src=x onerror=alert(1)> timed out"), std::string::npos) << drawn;
    EXPECT_EQ(evaluate("document.querySelectorAll('#overlay img, #overlay b, #overlay i').length"), "0");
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
        std::thread pipeline([&] { m_overlay->show_for_state(overlay::OverlayMode::Recording); });
        pipeline.join();
        std::thread cancel([&] { m_overlay->hide_recording_overlay(); });
        cancel.join();
        pump_for(700ms);
        EXPECT_FALSE(visible()) << round;
    }
}

}
}
