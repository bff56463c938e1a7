#pragma once

// One desktop as a person has it: a private X server with openbox, a session bus, a PulseAudio
// daemon whose microphone plays tone-alphabet speech when the test speaks, a test window that
// logs what it receives, and the built korvid started on it as a new user with its own folders.
// The test's hands are XTest keys and the page's own controls (through the shell's test hooks).

#include "../paste/x_client.hpp"
#include "../shell/app_process.hpp"
#include "support/microphone_player.hpp"
#include "support/pulse_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvid::testing {

class Desktop : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string const& display() const { return m_x->display(); }
    std::filesystem::path data_folder() const { return m_home.data() / "korvid"; }
    std::filesystem::path models_folder() const { return data_folder() / "models"; }
    Json stored_settings() const;

    // Starts korvid (with these arguments) and waits until its main loop runs.
    AppProcess& start(std::vector<std::string> arguments = {});
    AppProcess& app() { return *m_app; }
    // Quits through the tray menu's handler and expects a clean end.
    void quit_through_tray();

    // The value of a JavaScript expression in the main window's page; null when it gives none.
    Json page(std::string const& expression);
    // Waits until the expression is true in the page; the failure names it and the page's text.
    ::testing::AssertionResult until_page(std::string const& expression, std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Calls a command through the page's bridge, as the front end does.
    Result<Json> invoke(std::string const& command, Json const& arguments = Json::object());
    // The window the shell's dump describes under this label (null when there is none).
    Json window(std::string const& label);
    ::testing::AssertionResult until_window(std::string const& label, bool visible, std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Waits until the tray shows the icon whose file name starts so ("tray_recording", ...).
    ::testing::AssertionResult until_tray_icon(std::string const& icon, std::chrono::milliseconds bound = std::chrono::seconds(30));

    // Walks the first-start pages: this model, the PulseAudio microphone, the default shortcut,
    // past the try-out, finish. Returns the microphone's name as the page stored it.
    std::string drive_onboarding(std::string const& model_id);

    // The page remembers every "recording-state-event" phase and every
    // "transcription-complete-event" payload from now on.
    void listen_to_dictations();
    std::vector<std::string> recording_phases();
    std::vector<Json> completions();
    ::testing::AssertionResult until_phase(std::string const& phase, std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(60));
    Json wait_for_completion(std::size_t count);

    // Plays the words as tone speech into the microphone and waits until they are in.
    void speak(std::string const& words);

    // Brings the window to the front as a click on it does (the window manager activates it).
    void activate(TargetWindow&);
    // The whole screen into the build folder, for the developer to look at.
    std::filesystem::path screenshot(std::string const& name);
    // Waits until the main window's part of the screen is a drawn page: many colours, not the
    // one or two of an empty window, and, when `element` (a selector) is given, that element's
    // background where the page lays it out, not a stale frame. The failure names the screenshot.
    ::testing::AssertionResult until_drawn(std::string const& name, std::string const& element = {},
        std::chrono::milliseconds bound = std::chrono::seconds(30));
    std::size_t log_count(std::string const& text) const;
    // The log's last lines, for failure messages.
    std::string log_tail(std::size_t lines = 60) const;

    AppHome m_home;

private:
    // Before the daemon: its feeding thread reads the player until the daemon goes.
    MicrophonePlayer m_microphone;
    std::unique_ptr<PulseServer> m_pulse;
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<SessionBus> m_bus;
    std::unique_ptr<AppProcess> m_app;
};

}
