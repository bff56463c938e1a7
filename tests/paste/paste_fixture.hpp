/*
 * Builds the environment that the paste tests run in and bundles it in app, the handle they pass
 * to the code under test. SetUp starts the server first, because the clipboard, the window system
 * and the simulator each connect to its display. Tests then steer the code through the settings
 * store and the fake integrity probe, or copy app and exchange one part, and observe it through
 * target windows.
 */
#pragma once

// One private X server per test, with the text output's real layers on it: the clipboard
// service, the XTest simulator, the window system, a main loop of our own and a settings store.

#include "clipboard/input.hpp"
#include "clipboard/text_output.hpp"
#include "credentials/credential_store.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/input/input_simulator.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "utils/utf8.hpp"
#include "x_client.hpp"
#include "support/english_environment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace korvid::testing {

// Integrity levels for the elevation rule, which X11 itself never reports.
class FakeIntegrity final : public platform::focus::IntegrityProbe {
public:
    platform::focus::ForegroundIntegrity value;
    // Empty until a test sets it, meaning that the own level is unknown.
    std::optional<std::uint32_t> own;
    platform::focus::ForegroundIntegrity foreground() override { return value; }
    std::optional<std::uint32_t> own_level() override { return own; }
};

// Input that refuses every key, as an X server without XTest would.
class RefusingSimulator final : public platform::input::InputSimulator {
public:
    Result<void> key(platform::input::KeySym, platform::input::KeyDirection) override { return Error("refused"); }
    Result<void> text(std::u32string_view) override { return Error("refused"); }
    // Nothing to release, as no press ever succeeds.
    void release_all() override { }
};

// Initialising succeeds and the first key fails. That is a different path from a state never
// initialised, which fails before any key is tried.
inline std::shared_ptr<clipboard::input::InputSimulationState> refusing_input()
{
    auto state = std::make_shared<clipboard::input::InputSimulationState>();
    (void)state->initialise([] {
        return Result<std::unique_ptr<platform::input::InputSimulator>>(std::make_unique<RefusingSimulator>());
    });
    return state;
}

class TextOutputTest : public ::testing::Test {
protected:
    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual bool needs_window_manager() const { return false; }

    // A failed ASSERT ends only this function and leaves the later members unset. A derived SetUp
    // must therefore check HasFatalFailure before it uses them.
    void SetUp() override
    {
        auto server = XServer::start({ .window_manager = needs_window_manager() });
        ASSERT_TRUE(server) << server.error().message();
        m_x = std::move(server).value();
        auto clipboard = platform::clipboard::start_x11_clipboard({ .display = display() });
        ASSERT_TRUE(clipboard) << clipboard.error().message();
        auto windows = platform::focus::open_x11_window_system(display());
        ASSERT_TRUE(windows) << windows.error().message();
        auto const environment = korvid::testing::english_environment();
        m_store = std::make_unique<settings::SettingsStore>(
            m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(), environment);
        m_integrity = std::make_shared<FakeIntegrity>();
        // The store and the main loop are plain pointers to objects the fixture owns, so no copy
        // of app may be used after the test has ended.
        app.settings = m_store.get();
        app.main_thread = &m_main.main();
        app.input = std::make_shared<clipboard::input::InputSimulationState>();
        app.clipboard = std::move(clipboard).value();
        app.windows = std::shared_ptr<platform::focus::WindowSystem>(std::move(windows).value());
        app.integrity = m_integrity;
        auto const name = display();
        auto initialised = app.input->initialise([name] { return platform::input::open_xtest_simulator(name); });
        ASSERT_TRUE(initialised) << initialised.error().message();
    }

    // Needs the running server: m_x is null until SetUp has stored it.
    std::string const& display() const { return m_x->display(); }

    // The clipboard paste's pauses cut short, for tests that paste many times.
    void short_paste_pauses()
    {
        change_settings([](auto& s) {
            s.paste_delay_ms = 20;
            s.paste_delay_after_ms = 20;
        });
    }

    void change_settings(std::function<void(settings::AppSettings&)> const& change)
    {
        settings::update_settings(*m_store, change);
    }

    // A target window that has the keyboard focus.
    std::unique_ptr<TargetWindow> focused_target(TargetWindow::Options options = {})
    {
        // The caller owns the window and must keep it alive for as long as it should receive
        // input.
        auto target = std::make_unique<TargetWindow>(display(), std::move(options));
        focus(target->window());
        return target;
    }

    void focus(XWindow window) { set_input_focus(display(), window); }

    // Members are destroyed from the bottom up: app goes first, then the main loop thread, the
    // store and its directory, and the server last, after everything connected to it.
    std::unique_ptr<XServer> m_x;
    TempDir m_dir;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<FakeIntegrity> m_integrity;
    utils::MainLoopThread m_main;
    clipboard::TextOutput app;
};

}
