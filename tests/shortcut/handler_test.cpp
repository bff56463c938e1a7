/*
 * Feeds key events to handle_shortcut_event and checks where each one ends up. Dictation bindings
 * become inputs for the transcription coordinator, "cancel" and "test" run their own actions, and
 * an unknown id only leaves a warning. Each test builds its own ShortcutHarness, sends presses and
 * releases through the handler, then reads back the recorded inputs, action calls or captured log
 * messages.
 */
#include "shortcut_fixture.hpp"

#include "shortcut/handler.hpp"
#include "support/log_capture.hpp"

using namespace korvid;
using namespace korvid::shortcut;
using korvid::testing::LogCapture;
using korvid::testing::ShortcutHarness;
using settings::ShortcutActivation;

TEST(ShortcutHandler, DictationBindingsReachTheCoordinatorWithTheSettingsOfTheMoment)
{
    ShortcutHarness h([](auto& s) {
        s.shortcut_activation = ShortcutActivation::PushToTalk;
        s.hold_threshold_ms = 1500;
    });
    auto const before = std::chrono::steady_clock::now();
    handle_shortcut_event(*h.app, "transcribe", "ctrl+space", true);
    // Changed between press and release: the press must keep PushToTalk and the release must carry
    // Toggle, so settings are read per event and not cached from the press.
    h.change([](auto& s) { s.shortcut_activation = ShortcutActivation::Toggle; });
    handle_shortcut_event(*h.app, "transcribe", "ctrl+space", false);
    handle_shortcut_event(*h.app, "korvid_command", "ctrl+k", true);
    auto inputs = h.inputs(std::chrono::milliseconds(50));
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].binding_id, "transcribe");
    EXPECT_EQ(inputs[0].hotkey_string, "ctrl+space");
    EXPECT_TRUE(inputs[0].is_pressed);
    EXPECT_EQ(inputs[0].activation, ShortcutActivation::PushToTalk);
    // 1500 ms is 1 s plus 500,000,000 ns; the fraction must survive the conversion.
    EXPECT_EQ(inputs[0].hold_threshold, std::chrono::seconds(1) + std::chrono::nanoseconds(500000000));
    EXPECT_FALSE(inputs[0].forced);
    EXPECT_GE(inputs[0].at, before);
    EXPECT_FALSE(inputs[1].is_pressed);
    EXPECT_EQ(inputs[1].activation, ShortcutActivation::Toggle);
    EXPECT_LE(inputs[0].at, inputs[1].at);
    EXPECT_EQ(inputs[2].binding_id, "korvid_command");
    // A zero threshold stays zero and is not replaced by a default.
    EXPECT_EQ(hold_threshold(0), std::chrono::nanoseconds(0));
}

TEST(ShortcutHandler, OtherBindingsGoToTheirActions)
{
    ShortcutHarness h;
    LogCapture logs({ kHandlerLogTarget });
    handle_shortcut_event(*h.app, "cancel", "escape", true);  // no recording: nothing, silently
    handle_shortcut_event(*h.app, "cancel", "escape", false);
    h.recording = true;
    handle_shortcut_event(*h.app, "cancel", "escape", true);
    handle_shortcut_event(*h.app, "cancel", "escape", false); // a release never acts
    handle_shortcut_event(*h.app, "test", "f9", true);
    handle_shortcut_event(*h.app, "test", "f9", false);
    EXPECT_EQ(h.cancel_action.calls(), (std::vector<std::string> { "start cancel escape" }));
    EXPECT_EQ(h.test_action.calls(), (std::vector<std::string> { "start test f9", "stop test f9" }));
    // Checked before the unknown ids below, which do warn; it also covers the cancel press made
    // with no recording.
    EXPECT_TRUE(logs.records().empty());

    // Differs from "transcribe" only in its capital, so ids are matched case-sensitively.
    handle_shortcut_event(*h.app, "Transcribe", "ctrl+space", true);
    handle_shortcut_event(*h.app, "my_binding", "f2", false);
    EXPECT_EQ(logs.messages(log::Level::Warn),
        (std::vector<std::string> {
            "No action defined in ACTION_MAP for shortcut ID 'Transcribe'. Shortcut: 'ctrl+space', Pressed: true",
            "No action defined in ACTION_MAP for shortcut ID 'my_binding'. Shortcut: 'f2', Pressed: false" }));
    // Neither the action bindings nor the unknown ids may leak into the coordinator's inputs.
    EXPECT_TRUE(h.inputs(std::chrono::milliseconds(20)).empty());
}

TEST(ShortcutHandler, AnEventBeforeTheCoordinatorExistsIsDropped)
{
    ShortcutHarness h;
    // Empties the slot under its lock while the app itself stays alive, so the handler must cope
    // with a missing coordinator by warning.
    h.app->coordinator.with_locked([](auto& slot) { slot.reset(); });
    LogCapture logs({ kHandlerLogTarget });
    handle_shortcut_event(*h.app, "transcribe", "ctrl+space", true);
    EXPECT_EQ(logs.messages(log::Level::Warn), (std::vector<std::string> { "TranscriptionCoordinator is not initialized" }));
}
