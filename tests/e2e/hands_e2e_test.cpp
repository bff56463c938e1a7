// The built korvid under human hands: its own key listener on Ctrl+Space, the fed microphone,
// and the text landing in xterm and in mousepad. Taps of 80, 150 and 300 ms start and stop a
// toggle; holds let Space go 0, 150 and 500 ms before Ctrl, or Ctrl first; a second tap comes
// while the text goes out. Last, a window that never reads the paste: the notice says why and
// that the text is on the clipboard. Every dictation lands whole and exactly once, no recording starts
// that a hand did not start, and the user's clipboard is theirs again after each.

#include "desktop.hpp"

#include "../paste/desktop_app.hpp"
#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "support/human_keys.hpp"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program as a paste target and how it tells what it holds.
struct Target {
    std::string name;
    std::unique_ptr<DesktopApp> app;
    std::function<std::optional<std::string>()> holds;
};

class HumanHandsE2E : public Desktop {
protected:
    void SetUp() override
    {
        Desktop::SetUp();
        if (HasFatalFailure())
            return;
        auto hands = XTestHands::open(display());
        ASSERT_TRUE(hands) << hands.error().message();
        m_hands = std::move(hands).value();
    }

    std::size_t started() { return std::size_t(std::count(m_phases_seen.begin(), m_phases_seen.end(), "started")); }

    // The phases the page saw, kept for the whole test.
    void refresh_phases() { m_phases_seen = recording_phases(); }

    void tap(std::chrono::milliseconds hold)
    {
        m_hands->play(human_chord({ "Control_L" }, "space", hold, 30ms, fmt::format("tap {}ms", hold.count())));
    }

    // A hand on Ctrl+Space: a tap of `tap` to start and another to stop, or a hold that lets
    // Space go `ctrl_later` before Ctrl (Ctrl first when negative).
    struct Hand {
        std::string name;
        std::chrono::milliseconds tap { 0 };
        std::chrono::milliseconds ctrl_later { 0 };
    };

    // One dictation of `words` by this hand; returns when korvid reported it complete.
    void dictate(Hand const& hand, std::string const& words)
    {
        auto const begun = completions().size();
        ++m_started;
        if (hand.tap.count() > 0) {
            tap(hand.tap);
            ASSERT_TRUE(until_phase("locked", ++m_locked)) << hand.name;
            ASSERT_NO_FATAL_FAILURE(speak(words));
            tap(hand.tap);
        } else {
            m_hands->press("Control_L");
            std::this_thread::sleep_for(kFingerGap);
            m_hands->press("space");
            ASSERT_TRUE(until_phase("started", m_started)) << hand.name;
            ASSERT_NO_FATAL_FAILURE(speak(words));
            if (hand.ctrl_later < 0ms) {
                m_hands->release("Control_L");
                std::this_thread::sleep_for(-hand.ctrl_later);
                m_hands->release("space");
            } else {
                m_hands->release("space");
                std::this_thread::sleep_for(hand.ctrl_later);
                m_hands->release("Control_L");
            }
        }
        auto const done = wait_for_completion(begun + 1);
        EXPECT_EQ(done["outcome"], "typed") << hand.name << ": " << done.dump() << "\n" << log_tail();
    }

    void run_cells(Target& target, std::string& expected)
    {
        Hand const hands[] = {
            // A press held as long as the threshold (300 ms by default) is a hold: the longest
            // tap stays below it by more than a busy machine may delay the hand's release (the
            // server, which stamps the key, saw a 280 ms tap and, with every core busy, a 250 ms
            // one as a hold).
            { "tap 80ms", 80ms }, { "tap 150ms", 150ms }, { "tap 200ms", 200ms },
            { "hold, Space up 0ms before Ctrl", 0ms, 0ms }, { "hold, Space up 150ms before Ctrl", 0ms, 150ms },
            { "hold, Space up 500ms before Ctrl", 0ms, 500ms }, { "hold, Ctrl up first", 0ms, -60ms },
        };
        static char const* const kWords[] = { "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf" };
        for (std::size_t cell = 0; cell < std::size(hands); ++cell) {
            ASSERT_TRUE(target.app->activate()) << target.name;
            ASSERT_NO_FATAL_FAILURE(dictate(hands[cell], kWords[cell]));
            check_landed(target, expected, kWords[cell], hands[cell].name);
        }

        // A second tap while the text goes out: the first text still lands whole, and the tap
        // is the user's: it starts a recording that ends with their next tap. It comes once the
        // chord is in (the text is there) while the paste still waits for the reads to go quiet
        // and gives the clipboard back; the key input marks only its own keys as injected.
        ASSERT_TRUE(target.app->activate());
        auto const begun = completions().size();
        ++m_started;
        tap(120ms);
        ASSERT_TRUE(until_phase("locked", ++m_locked));
        ASSERT_NO_FATAL_FAILURE(speak("juliett"));
        tap(120ms);
        EXPECT_TRUE(eventually([&] { return target.holds() == expected + "juliett"; }, 20s, 20ms)) << log_tail();
        // The paste goes on a few hundred milliseconds after the chord: the pause after it,
        // the reads going quiet, the clipboard given back.
        std::this_thread::sleep_for(120ms);
        ++m_started;
        tap(120ms);
        EXPECT_TRUE(eventually([&] { return completions().size() >= begun + 1; }, 60s)) << log_tail();
        ASSERT_TRUE(until_phase("locked", ++m_locked)) << "the second tap was not heard";
        check_landed(target, expected, "juliett", "tap while the text goes out");
        ASSERT_NO_FATAL_FAILURE(speak("kilo"));
        tap(120ms);
        EXPECT_TRUE(eventually([&] { return completions().size() >= begun + 2; }, 60s)) << log_tail();
        check_landed(target, expected, "kilo", "the second tap's own dictation");
    }

    void check_landed(Target& target, std::string& expected, std::string const& words, std::string const& hand)
    {
        auto const wanted = expected + words;
        std::optional<std::string> held;
        bool const whole = eventually([&] { return (held = target.holds()) == wanted; }, 20s, 200ms);
        EXPECT_TRUE(whole) << target.name << " [" << hand << "]: holds \"" << held.value_or("<unreadable>") << "\", wanted \""
                           << wanted << "\"\n" << log_tail();
        ++m_cells[target.name];
        if (whole)
            ++m_landed[target.name];
        expected = held && held->starts_with(expected) ? *held : wanted;
        // No recording that no hand started, the clipboard the user's again, no key left down.
        refresh_phases();
        EXPECT_EQ(started(), m_started) << target.name << " [" << hand << "]: a recording started by itself\n" << log_tail();
        EXPECT_TRUE(eventually([&] { return read_clipboard_target(display(), "UTF8_STRING") == bytes_of("vorher kopiert"); }, 10s))
            << target.name << " [" << hand << "]: the clipboard was not given back";
        EXPECT_TRUE(eventually([&] { return keys_down(display()).empty(); }, 2s)) << target.name << " [" << hand << "]: a key stayed down";
    }

    // The main window to the front, as a click on it in the task bar does.
    void raise_main_window()
    {
        auto const main = window("main");
        ASSERT_TRUE(main.is_object() && main.contains("xid")) << main.dump();
        Display* d = XOpenDisplay(display().c_str());
        ASSERT_NE(d, nullptr);
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = main["xid"].get<unsigned long>();
        event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d, False);
        XCloseDisplay(d);
        std::this_thread::sleep_for(500ms);
    }

    std::unique_ptr<XTestHands> m_hands;
    std::vector<std::string> m_phases_seen;
    std::size_t m_started { 0 };
    std::size_t m_locked { 0 };
    std::map<std::string, int> m_cells, m_landed;
};

TEST_F(HumanHandsE2E, TapsAndHoldsIntoXtermAndMousepadLandWhole)
{
    transcribe::fixtures::write_model(models_folder() / "tone.gguf");
    start();
    ASSERT_TRUE(until_window("main", true, 60s));
    ASSERT_TRUE(until_page("!!document.querySelector('.onboarding')"));
    drive_onboarding("tone");
    ASSERT_FALSE(HasFailure()) << "the onboarding did not come to its end";
    listen_to_dictations();

    // The user's clipboard holds a text of its own, from a window of its own.
    TargetWindow owner(display(), {});
    owner.own_clipboard({ { "UTF8_STRING", bytes_of("vorher kopiert") } });
    ASSERT_TRUE(eventually([&] { return owner.owns_clipboard(); }, 10s));

    auto const folder = m_home.root / "targets";
    fs::create_directories(folder);

    Target xterm { "xterm", nullptr, {} };
    auto const received = folder / "xterm-received.txt";
    auto started_terminal = start_terminal(display(), terminals()[0], folder, "stty -icanon -echo; exec cat > " + received.string() + "\n");
    ASSERT_TRUE(started_terminal) << started_terminal.error().message();
    xterm.app = std::move(started_terminal).value();
    ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 30s));
    xterm.holds = [&] { return file_text(received); };
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(run_cells(xterm, expected));

    Target mousepad { "mousepad", nullptr, {} };
    auto const file = folder / "mousepad.txt";
    std::ofstream(file).flush();
    auto started_editor = DesktopApp::start(display(), "/usr/bin/mousepad", { "--disable-server", file.string() }, { { "NO_AT_BRIDGE", "1" } });
    ASSERT_TRUE(started_editor) << started_editor.error().message();
    mousepad.app = std::move(started_editor).value();
    ASSERT_TRUE(eventually([&] { return mousepad.app->title().find("mousepad.txt") != std::string::npos; }, 30s));
    mousepad.holds = [&]() -> std::optional<std::string> {
        auto const before = fs::last_write_time(file);
        m_hands->play(human_chord({ "Control_L" }, "s", 90ms, 30ms, "save"));
        eventually([&] { return fs::last_write_time(file) != before; }, 1s, 20ms);
        return file_text(file);
    };
    expected.clear();
    ASSERT_NO_FATAL_FAILURE(run_cells(mousepad, expected));

    // A program that never reads the pasted text: the dictation fails, the text stays on the
    // clipboard, and the notice says both, in the overlay and in the main window.
    TargetWindow deaf(display(), TargetWindow::not_reading());
    ASSERT_NO_FATAL_FAILURE(activate(deaf));
    auto const before = completions().size();
    ++m_started;
    tap(120ms);
    ASSERT_TRUE(until_phase("locked", ++m_locked));
    ASSERT_NO_FATAL_FAILURE(speak("lima"));
    tap(120ms);
    auto const failed = wait_for_completion(before + 1);
    EXPECT_EQ(failed["outcome"], "failed") << failed.dump();
    screenshot("notice_overlay");
    EXPECT_EQ(read_clipboard_target(display(), "UTF8_STRING"), bytes_of("lima"));
    EXPECT_TRUE(until_page("document.body.innerText.includes('Der Text liegt in der Zwischenablage')"));
    raise_main_window();
    EXPECT_EQ(page("(() => { document.querySelector('.notice-button').click(); return true; })()"), true);
    EXPECT_TRUE(until_page("!document.querySelector('#notice-panel').hidden"));
    screenshot("notice_panel");
    std::cout << "notice: " << page("document.querySelector('#notice-panel').innerText").dump() << "\n";

    for (auto const& [name, cells] : m_cells)
        std::cout << fmt::format("{} through korvid: {} of {} landed whole\n", name, m_landed[name], cells);
    quit_through_tray();
}

}
}
