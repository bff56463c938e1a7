// Both shortcut implementations on a private X server, typed at through XTest.

#include "shortcut_fixture.hpp"
#include "utils/json.hpp"

#include "shell/global_shortcut.hpp"
#include "shortcut/commands.hpp"
#include "shortcut/platform_shortcuts.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/vesko_keys.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/x_server.hpp"
#include "utils/main_thread.hpp"
#include "vesko_keys/x_keyboard.hpp"

using namespace korvid;
using namespace korvid::shortcut;
using korvid::testing::eventually;
using korvid::testing::ShortcutHarness;
using settings::KeyboardImplementation;
using namespace std::chrono_literals;

namespace {

// The part of a coordinator input that a test can predict. The time is left out, so whole lists
// can be compared for equality.
struct Seen {
    std::string binding;
    std::string keys;
    bool pressed;
    bool operator==(Seen const&) const = default;
};

// Lets GoogleTest print readable entries when two lists differ. It has to stay in the namespace of
// Seen to be found.
std::ostream& operator<<(std::ostream& out, Seen const& s)
{
    return out << s.binding << " " << s.keys << (s.pressed ? " pressed" : " released");
}

// Gives each test its own X server and keyboard. The app is not built in SetUp, because the tests
// choose different implementations: a test must call app() before seen(), which reads from the
// harness.
class ShortcutsOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = korvid::testing::XServer::start();
        // A fatal failure here also keeps the test body from running, so the tests can rely on a
        // server and a connected keyboard.
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(*server);
        keyboard = std::make_unique<korvid::testing::XTestKeyboard>(m_server->display());
        ASSERT_TRUE(keyboard->connected());
    }

    void TearDown() override
    {
        service.reset(); // its handlers reach into the app
        harness.reset();
    }

    // Builds the harness and connects it to the private server, but registers nothing: that waits
    // for initialize_shortcuts, so a test can still replace callbacks first. The reference points
    // into the harness and ends with it.
    ShortcutApp& app(KeyboardImplementation implementation, std::function<void(settings::AppSettings&)> change = {})
    {
        harness = std::make_unique<ShortcutHarness>([&](settings::AppSettings& s) {
            s.keyboard_implementation = implementation;
            // Set before the caller's change runs, so a test can turn it off again. It decides
            // whether the post-processing binding is registered at start-up.
            s.post_process_enabled = true;
            if (change)
                change(s);
        });
        // Opened for key-hook tests as well, since falling back or switching to the shell needs
        // the service to be there.
        auto opened = shell::open_x11_global_shortcuts(main_loop.main(), m_server->display());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        service = std::move(*opened);
        harness->app->shell_shortcuts = service.get();
        // Points the key hook at the private server too, so both implementations see the keys
        // typed by the test. The display name is copied into the callback.
        harness->app->key_hook_options = [display = m_server->display()] {
            vesko::keys::ListenerOptions options;
            options.display = display;
            return options;
        };
        return *harness->app;
    }

    // Takes the inputs out of the channel, so each call reports only what came since the last one.
    // It returns after a full quiet period without a message, so an empty result costs that whole
    // time.
    std::vector<Seen> seen(std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<Seen> out;
        for (auto const& input : harness->inputs(quiet))
            out.push_back({ input.binding_id, input.hotkey_string, input.is_pressed });
        return out;
    }

    // Destruction runs from the bottom up, so the server goes last, after the loop and the
    // keyboard that were used with it.
    std::unique_ptr<korvid::testing::XServer> m_server;
    std::unique_ptr<korvid::testing::XTestKeyboard> keyboard;
    utils::MainLoopThread main_loop;
    std::unique_ptr<ShortcutHarness> harness;
    std::unique_ptr<shell::GlobalShortcutService> service;
};

}

TEST_F(ShortcutsOnX11, KeyHookBindingsReachTheCoordinatorAsPressAndRelease)
{
    auto& a = app(KeyboardImplementation::VeskoKeys);
    initialize_shortcuts(a);
    // The state exists only once the key hook has started, so this also rules out a silent
    // fallback to the shell.
    ASSERT_TRUE(vesko_keys::state(a));

    auto const before = std::chrono::steady_clock::now();
    // A chord presses its keys in order and releases them in reverse, so it should give exactly
    // one press and one release of the binding.
    keyboard->chord({ XK_Control_L, XK_space });
    auto inputs = harness->inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].binding_id, "transcribe");
    EXPECT_EQ(inputs[0].hotkey_string, "ctrl+space");
    EXPECT_TRUE(inputs[0].is_pressed);
    EXPECT_FALSE(inputs[1].is_pressed);
    // The clock was read before typing, so the times must run in order: before, press, release.
    // Equal readings are allowed.
    EXPECT_LE(before, inputs[0].at);
    EXPECT_LE(inputs[0].at, inputs[1].at);

    // The extra Shift must select the other binding alone. If the modifiers were matched loosely,
    // Ctrl+Space would fire too and add a "transcribe" pair to the list.
    keyboard->chord({ XK_Control_L, XK_Shift_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe_with_post_process", "ctrl+shift+space", true },
                          { "transcribe_with_post_process", "ctrl+shift+space", false } }));

    // The cancel binding is not registered at start-up.
    keyboard->chord({ XK_Escape });
    EXPECT_TRUE(seen(150ms).empty());
    // Silence is checked on the action as well as on the coordinator, so a cancel that took either
    // route would be noticed.
    EXPECT_TRUE(harness->cancel_action.calls().empty());
}

TEST_F(ShortcutsOnX11, KeyHookSuspendAndResume)
{
    auto& a = app(KeyboardImplementation::VeskoKeys);
    initialize_shortcuts(a);
    // The settings still hold the bindings while suspended, but none of them may fire.
    suspend_all_shortcuts(a);
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_TRUE(seen(200ms).empty());
    // Changes only the stored text and registers nothing. That F8 works afterwards shows that
    // resuming reads the settings afresh and does not bring back the list it suspended.
    harness->change([](auto& s) { s.bindings["transcribe"].current_binding = "f8"; });
    resume_all_shortcuts(a);
    keyboard->chord({ XK_F8 });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "f8", true }, { "transcribe", "f8", false } }));
}

TEST_F(ShortcutsOnX11, KeyRecordingStreamsEveryKeyAndThenGivesTheShortcutsBack)
{
    // A focused window stands in for the program the user is typing into, to show that recording
    // listens without swallowing the keys.
    korvid::testing::FocusedWindow window(m_server->display());
    ASSERT_TRUE(window.open());
    auto& a = app(KeyboardImplementation::VeskoKeys);
    initialize_shortcuts(a);
    ASSERT_TRUE(vesko_keys::start_recording(a, "transcribe"));
    std::this_thread::sleep_for(100ms); // the recording listener selects its events on its thread

    // Each key gives one event going down and one coming up: two keys make 4 events and three keys
    // make 6, the 10 expected below.
    keyboard->chord({ XK_Control_L, XK_a });
    keyboard->chord({ XK_Control_L, XK_Control_R, XK_space });
    // The modifiers are those left after the event, so releasing the last Ctrl gives an empty
    // string, but a released main key is still named. Holding both Ctrl keys turns "ctrl_left"
    // into plain "ctrl" and only then fills the list. Letting go of the right one brings
    // "ctrl_left" back.
    std::vector<std::string> const expected {
        R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
        R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})",
        R"({"modifiers":[],"key":"a","is_key_down":false,"hotkey_string":"ctrl_left+a"})",
        R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})",
        R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
        R"({"modifiers":["ctrl"],"key":null,"is_key_down":true,"hotkey_string":"ctrl"})",
        R"({"modifiers":["ctrl"],"key":"space","is_key_down":true,"hotkey_string":"ctrl+space"})",
        R"({"modifiers":["ctrl"],"key":"space","is_key_down":false,"hotkey_string":"ctrl+space"})",
        R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":"ctrl_left"})",
        R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})",
    };
    // Waits for at least the expected number. The exact comparison afterwards still fails if more
    // events had arrived by then.
    ASSERT_TRUE(eventually([&] { return harness->events->count("vesko-keys-event") >= expected.size(); }));
    std::vector<std::string> payloads;
    for (auto const& payload : harness->events->events("vesko-keys-event"))
        payloads.push_back(payload.dump());
    EXPECT_EQ(payloads, expected);
    // The dictation shortcut stayed quiet and its keys reached the window.
    EXPECT_TRUE(seen(100ms).empty());
    EXPECT_TRUE(eventually([&] { return window.received(XK_space); }));

    // A second start fails and gives the shortcuts back while the first recording goes on.
    EXPECT_EQ(vesko_keys::start_recording(a, "transcribe").error().message(), "Already recording");
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));
    // Ctrl and Space each go down and up, which adds 4 events to the first 10. They arrive only
    // because the first recording is still running.
    EXPECT_TRUE(eventually([&] { return harness->events->count("vesko-keys-event") >= expected.size() + 4; }));

    ASSERT_TRUE(vesko_keys::stop_recording(a));
    // The loop ends some time after the stop call. The count is taken only once no loop is left,
    // so that a late event cannot disturb the last comparison.
    ASSERT_TRUE(eventually([&] { return a.recording_loops.load() == 0; }));
    auto const after_stop = harness->events->count("vesko-keys-event");
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));
    EXPECT_EQ(harness->events->count("vesko-keys-event"), after_stop);
}

TEST_F(ShortcutsOnX11, ShellServiceBindingsFireWhateverTheLockKeys)
{
    auto& a = app(KeyboardImplementation::Shell);
    initialize_shortcuts(a);
    keyboard->chord({ XK_Control_L, XK_space });
    // The shell reports keys in its own spelling, "Ctrl+Space", where the key hook gives
    // "ctrl+space". Other tests use this to tell which of the two delivered an input.
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "Ctrl+Space", true }, { "transcribe", "Ctrl+Space", false } }));

    keyboard->chord({ XK_Caps_Lock }); // Caps Lock on
    keyboard->chord({ XK_Num_Lock });  // and Num Lock
    // X counts Caps Lock and Num Lock as modifiers, and a key grab matches modifiers exactly. A
    // grab for Ctrl+Alt+Space alone would therefore miss this chord while the locks are on.
    keyboard->chord({ XK_Control_L, XK_Alt_L, XK_space });
    // Turns both locks off again. These strokes must add no input either, as the list below is
    // exact.
    keyboard->chord({ XK_Caps_Lock });
    keyboard->chord({ XK_Num_Lock });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "korvid_command", "Ctrl+Alt+Space", true },
                          { "korvid_command", "Ctrl+Alt+Space", false } }));
}

TEST_F(ShortcutsOnX11, ShellServiceErrorTexts)
{
    auto& a = app(KeyboardImplementation::Shell);
    // Another client holds Ctrl+Alt+K.
    Display* other = XOpenDisplay(m_server->display().c_str());
    ASSERT_TRUE(other);
    // Only one client can hold a given key and modifier combination on a window, so the service's
    // own grab of Ctrl+Alt+K on the root window must fail.
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
        GrabModeAsync);
    // Waits until the server has handled the grab. Without it the request could still sit in the
    // client's buffer, and the registration below might get there first.
    XSync(other, False);

    // The id stays the same in every case, so only the key text can make the difference.
    auto make = [](std::string keys) { return settings::ShortcutBinding { "transcribe", "", "", keys, keys }; };
    struct Case {
        std::string keys;
        std::string error;
    };
    // The order matters, because the cases share one service: "shift+f1" is registered first, so
    // "Shift + F1" is then refused as the same combination written another way. The error quotes
    // the text as given.
    std::vector<Case> const cases {
        { "ctrl+alt+k", "Couldn't register shortcut 'ctrl+alt+k': 'Ctrl+Alt+K' is taken by another program" },
        { "ctrl+", "Failed to parse shortcut 'ctrl+': empty key name in 'ctrl+'" },
        { "ctrl+xyz", "Failed to parse shortcut 'ctrl+xyz': unknown key 'xyz'" },
        { "shift+f1", "" },
        { "Shift + F1", "Shortcut 'Shift + F1' is already in use" },
    };
    for (auto const& c : cases) {
        auto result = register_platform_shortcut(a, make(c.keys));
        EXPECT_EQ(result ? std::string() : result.error().message(), c.error) << c.keys;
    }
    // With the shell, removing a combination that was not registered is an error. The key hook
    // treats the same request as success.
    EXPECT_EQ(unregister_platform_shortcut(a, make("f7")).error().message(),
        "Failed to unregister shortcut 'f7': 'F7' is not registered");
    EXPECT_TRUE(unregister_platform_shortcut(a, make("shift+f1")));

    // Once the other program lets go, the combination can be had.
    XUngrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other));
    // Closing the connection also sends what is still buffered, so the ungrab has reached the
    // server before the next attempt.
    XCloseDisplay(other);
    EXPECT_TRUE(register_platform_shortcut(a, make("ctrl+alt+k")));
    // The cancel binding's failure is logged and leaves it unregistered.
}

TEST_F(ShortcutsOnX11, SwitchingImplementationsResetsWhatTheNewOneRejects)
{
    auto& a = app(KeyboardImplementation::Shell);
    initialize_shortcuts(a);

    // The stored bindings are valid for both implementations, so this switch resets nothing and
    // publishes no settings-changed event.
    auto first = change_keyboard_implementation_setting(a, "vesko_keys");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->reset_bindings.empty());
    EXPECT_EQ(harness->events->count("settings-changed"), 0u);
    keyboard->chord({ XK_Control_L, XK_space });
    // The lower-case spelling shows that the key hook now delivers. A single pair shows that the
    // shell has let go of its own registration.
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));

    // Picks keys that only the key hook accepts: the shell does not support fn, so the switch back
    // has to reset this binding.
    auto changed = change_binding(a, "korvid_command", "fn+f1");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->success);

    auto back = change_keyboard_implementation_setting(a, "shell");
    ASSERT_TRUE(back);
    // Only the binding that the shell rejects returns to its default, "ctrl+alt+space". The
    // transcribe binding is not listed and still works below.
    EXPECT_EQ(back->reset_bindings, (std::vector<std::string> { "korvid_command" }));
    EXPECT_EQ(harness->stored().bindings["korvid_command"].current_binding, "ctrl+alt+space");
    EXPECT_EQ(harness->stored().keyboard_implementation, KeyboardImplementation::Shell);
    auto events = harness->events->events("settings-changed");
    // One event in the whole test, so the change of binding before it did not publish this event
    // either.
    ASSERT_EQ(events.size(), 1u);
    // The reset bindings are in the command's answer; the event has the one shape of every change.
    EXPECT_EQ(events[0].dump(), R"({"setting":"keyboard_implementation","value":"shell"})");
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "Ctrl+Space", true }, { "transcribe", "Ctrl+Space", false } }));

    // The key-hook state stays for a later switch back; nothing is registered with it now.
    ASSERT_TRUE(vesko_keys::state(a));
    // None has to silence both routes: the shell's registrations go, and the key hook that is
    // still there must not fire.
    auto none = change_keyboard_implementation_setting(a, "none");
    ASSERT_TRUE(none);
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_TRUE(seen(200ms).empty());
}

TEST_F(ShortcutsOnX11, AKeyHookThatCannotStartFallsBackToTheShell)
{
    auto& a = app(KeyboardImplementation::VeskoKeys);
    // Replaces the callback set by app() with one that names a display the hook cannot open. This
    // has to come before initialize_shortcuts, which starts the hook.
    a.key_hook_options = [] {
        vesko::keys::ListenerOptions options;
        options.display = ":65000";
        return options;
    };
    initialize_shortcuts(a);
    EXPECT_FALSE(vesko_keys::state(a));
    // The fallback is written to the settings and is not just a choice for this run.
    EXPECT_EQ(harness->stored().keyboard_implementation, KeyboardImplementation::Shell);
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "Ctrl+Space", true }, { "transcribe", "Ctrl+Space", false } }));
}

TEST_F(ShortcutsOnX11, AShellReleaseNeverOvertakesItsPress)
{
    auto& a = app(KeyboardImplementation::Shell);
    initialize_shortcuts(a);
    // A main thread that is briefly busy: the release waits for the press.
    main_loop.main().post([] { std::this_thread::sleep_for(200ms); });
    keyboard->chord({ XK_Control_L, XK_space });
    // The quiet time has to be longer than the 200 ms for which the main thread is busy, or the
    // collection could end before the press arrives.
    EXPECT_EQ(seen(1000ms), (std::vector<Seen> { { "transcribe", "Ctrl+Space", true }, { "transcribe", "Ctrl+Space", false } }));
    // One that stays busy past the bound: the press is withdrawn with its release, never sent late.
    main_loop.main().post([] { std::this_thread::sleep_for(1500ms); });
    keyboard->chord({ XK_Control_L, XK_space });
    // Waits 2000 ms, longer than the 1500 ms block, so a press sent late would still be caught.
    // With the default 300 ms an empty list would prove nothing.
    EXPECT_TRUE(seen(2000ms).empty());
}

TEST_F(ShortcutsOnX11, KeyRecordingEndsByItselfWhenItsWindowGoesOrItsTimeIsUp)
{
    auto& a = app(KeyboardImplementation::VeskoKeys);
    // Atomic because the recording loop asks about the window from its own thread while the test
    // changes the answer.
    std::atomic<bool> main_window_open { true };
    a.window_open = [&](std::string const& label) { return label == "main" && main_window_open.load(); };
    initialize_shortcuts(a);
    auto state = vesko_keys::state(a);
    ASSERT_TRUE(state);

    ASSERT_TRUE(vesko_keys::start_recording(a, "transcribe", "main"));
    // stop_recording is not called: the loop has to notice by itself that the window named at the
    // start is gone.
    main_window_open = false;
    ASSERT_TRUE(eventually([&] { return a.recording_loops.load() == 0; }));
    EXPECT_FALSE(state->recording_mode_active);
    // Ending this way must also give the shortcuts back, just as an explicit stop does.
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));

    // An empty label ties the recording to no window, so only the 300 ms limit can end it.
    ASSERT_TRUE(vesko_keys::start_recording(a, "transcribe", "", 300ms));
    // Typed within the limit, while the shortcuts are still suspended. The same chord fires once
    // the loop has ended.
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_TRUE(seen(100ms).empty());
    ASSERT_TRUE(eventually([&] { return a.recording_loops.load() == 0; }));
    EXPECT_FALSE(state->recording_mode_active);
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));
}

TEST_F(ShortcutsOnX11, KeyRecordingStartedRightAfterAStopKeepsItsOwnTimeLimit)
{
    auto& a = app(KeyboardImplementation::VeskoKeys);
    initialize_shortcuts(a);
    auto state = vesko_keys::state(a);
    ASSERT_TRUE(state);

    // The first loop, with a short limit, has not woken since the stop when the next starts.
    ASSERT_TRUE(vesko_keys::start_recording(a, "transcribe", "", 300ms));
    ASSERT_TRUE(vesko_keys::stop_recording(a));
    // Sets the active flag again before the first loop has looked at it. A loop that trusted the
    // flag alone would take this recording for its own and end it when its 300 ms are up.
    ASSERT_TRUE(vesko_keys::start_recording(a, "transcribe"));
    // The old loop ends at its next wake and leaves the new recording alone, also past its limit.
    ASSERT_TRUE(eventually([&] { return a.recording_loops.load() == 1; }));
    EXPECT_TRUE(state->recording_mode_active);
    keyboard->chord({ XK_Control_L, XK_space });
    // The 500 ms of silence reach past the first loop's 300 ms limit, so the check of the flag
    // that follows would show if the old loop had ended the new recording.
    EXPECT_TRUE(seen(500ms).empty()) << "the shortcuts stay quiet while the new recording runs";
    EXPECT_TRUE(state->recording_mode_active);
    // The second recording has no short limit, so it is stopped here and its loop is waited for
    // before the fixture is torn down.
    ASSERT_TRUE(vesko_keys::stop_recording(a));
    ASSERT_TRUE(eventually([&] { return a.recording_loops.load() == 0; }));
}

TEST_F(ShortcutsOnX11, KeyHookRegistrationEdgeCases)
{
    // Turning post-processing off keeps its binding out at start-up, which leaves Ctrl+Shift+Space
    // free for the last case.
    auto& a = app(KeyboardImplementation::VeskoKeys, [](auto& s) { s.post_process_enabled = false; });
    initialize_shortcuts(a);
    auto state = vesko_keys::state(a);
    ASSERT_TRUE(state);
    auto make = [](std::string id, std::string keys) { return settings::ShortcutBinding { id, "", "", keys, keys }; };
    struct Case {
        settings::ShortcutBinding binding;
        std::string error;
    };
    // In the first case the combination is refused although the id "test" is new: what counts is
    // that Ctrl+Space is held, and the message gives the number of the registration that holds it.
    std::vector<Case> const cases {
        { make("test", "ctrl+space"), "Failed to register hotkey: Hotkey already registered: Ctrl+Space (id: HotkeyId(1))" },
        { make("test", "ctrl+xyz"), "Failed to parse hotkey 'ctrl+xyz': Unknown key: xyz" },
        // korvid_command took id 0, transcribe id 1 (the defaults in their map order); with
        // post-processing off the third binding was left out.
        { make("transcribe_with_post_process", "ctrl+shift+space"), "" },
    };
    for (auto const& c : cases) {
        // Goes straight to the key-hook state, past the choice of implementation, so the hook's
        // own error texts come back.
        auto result = vesko_keys::register_shortcut(*state, c.binding);
        EXPECT_EQ(result ? std::string() : result.error().message(), c.error) << c.binding.current_binding;
    }
    // A binding registered again with another key answers to both; unregistering it releases
    // only the newer one.
    ASSERT_TRUE(vesko_keys::register_shortcut(*state, make("transcribe", "f6")));
    keyboard->chord({ XK_F6 });
    keyboard->chord({ XK_Control_L, XK_space });
    // Each input carries the key text it was registered with, so the two registrations of one id
    // can be told apart.
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "f6", true }, { "transcribe", "f6", false },
                          { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));
    ASSERT_TRUE(vesko_keys::unregister_shortcut(a, make("transcribe", "f6")));
    ASSERT_TRUE(vesko_keys::unregister_shortcut(a, make("transcribe", "f6"))); // not registered: success
    keyboard->chord({ XK_F6 });
    keyboard->chord({ XK_Control_L, XK_space });
    // F6 is silent now while Ctrl+Space still fires: removal goes by the registration for that key
    // and does not clear the id as a whole.
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false } }));
}

namespace {

// openbox with its own key bindings holds Alt+Space for its window menu.
class ShortcutsUnderOpenbox : public ShortcutsOnX11 {
protected:
    // Replaces the base SetUp without calling it, so only one server is started, this one with a
    // window manager. The app() helper and TearDown are inherited unchanged.
    void SetUp() override
    {
        auto server = korvid::testing::XServer::start({ .window_manager = true });
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(*server);
        keyboard = std::make_unique<korvid::testing::XTestKeyboard>(m_server->display());
        ASSERT_TRUE(keyboard->connected());
    }
};

}

TEST_F(ShortcutsUnderOpenbox, KeyHookRefusesANewChoiceTheWindowManagerHoldsAndKeepsTheOthers)
{
    auto& a = app(KeyboardImplementation::VeskoKeys, [](auto& s) { s.post_process_enabled = false; });
    initialize_shortcuts(a);
    ASSERT_TRUE(vesko_keys::state(a));
    auto const before = a.read_settings().bindings.at("transcribe").current_binding;

    // The refusal comes back inside the answer, with success false, and not as an error of the
    // call. Here the key text is valid and only the registration fails.
    auto refused = change_binding(a, "transcribe", "alt+space");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->error.value_or(""), "Failed to register shortcut: 'alt+space' is taken by another program, often "
                                            "the window manager, which would receive it too. Choose another shortcut.");
    // A refused choice must not be saved, or the next start would try to register the combination
    // that was just turned down.
    EXPECT_EQ(a.read_settings().bindings.at("transcribe").current_binding, before);

    // A free combination is accepted right afterwards, so the refusal does not block later
    // changes.
    auto accepted = change_binding(a, "transcribe", "ctrl+f9");
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->success) << accepted->error.value_or("");
    keyboard->chord({ XK_Control_L, XK_F9 });
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+f9", true }, { "transcribe", "ctrl+f9", false } }));
}

TEST_F(ShortcutsUnderOpenbox, KeyHookBindingWhoseCombinationAnotherProgramHoldsRaisesANoticeUntilItMoves)
{
    // Another program took Ctrl+Space before the shortcuts start.
    Display* other = XOpenDisplay(m_server->display().c_str());
    ASSERT_TRUE(other);
    // Holds Space with Ctrl alone. Ctrl+Alt+Space is another combination and stays free, which is
    // why only one notice is expected.
    XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
        GrabModeAsync);
    // Makes sure the grab is in place before the shortcuts start, since the notice depends on
    // finding it there.
    XSync(other, False);

    using namespace korvid::notices;
    auto& a = app(KeyboardImplementation::VeskoKeys, [](auto& s) { s.post_process_enabled = false; });
    // Publishes through the harness's events, so changes of the notices can be counted. It has to
    // be attached before initialize_shortcuts, which raises the first one.
    auto store = std::make_shared<NoticeStore>(harness->events);
    a.notices = store;
    korvid::testing::LogCapture logs;
    initialize_shortcuts(a);
    ASSERT_TRUE(vesko_keys::state(a));
    // A taken combination is handled differently at start-up than as a new choice: the saved
    // binding is registered all the same and only a notice is raised, while change_binding refuses
    // it.
    EXPECT_EQ(store->active(),
        (std::vector<Notice> { { NoticeCode::ShortcutTaken, NoticeLevel::Warning, NoticeSource::Shortcut, "ctrl+space" } }));
    EXPECT_TRUE(logs.contains(log::Level::Warn,
        "Shortcut 'ctrl+space' (transcribe) is taken by another program, often the window manager: it still works, but "
        "that program receives it too. Choose another shortcut or free it there.",
        kVeskoKeysLogTarget));

    // Both bindings fire: the taken one too, and command mode's free one.
    keyboard->chord({ XK_Control_L, XK_space });
    keyboard->chord({ XK_Control_L, XK_Alt_L, XK_space });
    // The key hook sees the keys in spite of the other client's grab, so the taken binding gives a
    // normal press and release.
    EXPECT_EQ(seen(), (std::vector<Seen> { { "transcribe", "ctrl+space", true }, { "transcribe", "ctrl+space", false },
                          { "korvid_command", "ctrl+alt+space", true }, { "korvid_command", "ctrl+alt+space", false } }));

    // A key recording's suspension leaves the notice alone.
    auto const published = harness->events->count("notices-changed");
    suspend_all_shortcuts(a);
    resume_all_shortcuts(a);
    // An unchanged count also rules out a notice that was cleared and raised again, which a look
    // at the active list would miss.
    EXPECT_EQ(harness->events->count("notices-changed"), published);
    // Without built-in shortcuts nothing is taken; back on the key listener it is again.
    ASSERT_TRUE(change_keyboard_implementation_setting(a, "none"));
    EXPECT_TRUE(store->active().empty());
    ASSERT_TRUE(change_keyboard_implementation_setting(a, "vesko_keys"));
    // The other client still holds Ctrl+Space, so registering the saved binding again finds the
    // same conflict.
    EXPECT_EQ(store->active().size(), 1u);
    // It goes once the binding moves to a free combination.
    auto moved = change_binding(a, "transcribe", "ctrl+f9");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->success) << moved->error.value_or("");
    EXPECT_TRUE(store->active().empty());
    // The three changes are the notice cleared by switching to none, raised again by switching
    // back, and cleared by the move to Ctrl+F9.
    EXPECT_EQ(harness->events->count("notices-changed"), published + 3);

    XUngrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other));
    XCloseDisplay(other);
}
