/*
 * Exercises the shortcut entry points without a display server: registering, the cancel binding,
 * changing a binding, switching implementation and key recording. Tests that need an app build a
 * ShortcutHarness, whose lambda sets the keyboard implementation before the app exists, then call
 * a free function on it and check the error text, stored settings, log lines or JSON. None serves
 * where a call has to succeed with no key backend. VeskoKeys is used without initialize_shortcuts,
 * so its calls get as far as the missing state and fail there. The cancel flags are global, so the
 * test that uses them resets them itself.
 */
#include "shortcut_fixture.hpp"
#include "utils/json.hpp"

#include "actions/start_context.hpp"
#include "shortcut/commands.hpp"
#include "shortcut/platform_shortcuts.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/vesko_keys.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

using namespace korvid;
using namespace korvid::shortcut;
using korvid::testing::LogCapture;
using korvid::testing::ShortcutHarness;
using settings::KeyboardImplementation;

namespace {

// Uses the id for the first two fields and the same key text for the last two, so a call sees the
// same keys whichever of them it reads.
settings::ShortcutBinding binding(std::string id, std::string keys)
{
    return { id, id, "", keys, keys };
}

// The wanted and registered flags live outside the harness and would carry over from one test to
// the next in the same process, so a test that relies on them starts by clearing both.
struct CancelFlags {
    CancelFlags()
    {
        korvid::actions::start_context().CANCEL_SHORTCUT_WANTED = false;
        cancel_shortcut_registered().registered = false;
    }
    ~CancelFlags() { korvid::actions::start_context().CANCEL_SHORTCUT_WANTED = false; }
};

}

TEST(ShortcutRegistration, DispatchesOnTheImplementationOfTheMoment)
{
    // initialize_shortcuts is not called, so there is no VeskoKeys state. Getting that message
    // from both calls shows that both went to the VeskoKeys branch.
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::VeskoKeys; });
    EXPECT_EQ(register_shortcut(*h.app, binding("transcribe", "ctrl+space")).error().message(), "VeskoKeysState not initialized");
    EXPECT_EQ(unregister_shortcut(*h.app, binding("transcribe", "ctrl+space")).error().message(), "VeskoKeysState not initialized");
    // The same app now answers differently, so the setting is read at each call and not fixed when
    // the app is built.
    h.change([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    // With None the key text is not parsed, so even nonsense succeeds.
    EXPECT_TRUE(register_shortcut(*h.app, binding("transcribe", "not a key at all")));
    EXPECT_TRUE(unregister_shortcut(*h.app, binding("transcribe", "ctrl+space")));
}

TEST(ShortcutRegistration, TheCancelBindingFollowsTheWantedFlag)
{
    // Declared before the harness and so destroyed after it: the wanted flag is cleared once the
    // app is gone.
    CancelFlags flags;
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    LogCapture logs({ kLogTarget });
    // A start and a stop before any task ran: every task finds nothing to do.
    korvid::actions::start_context().CANCEL_SHORTCUT_WANTED = true;
    // Both writes go straight to the flag and start no work, so the call below finds only the
    // final false and registers nothing.
    korvid::actions::start_context().CANCEL_SHORTCUT_WANTED = false;
    register_cancel_shortcut(*h.app);
    EXPECT_FALSE(cancel_shortcut_registered().registered);

    // The registration may finish on another thread, so the test polls and takes the mutex for
    // each read.
    set_cancel_shortcut_wanted(*h.app, true);
    ASSERT_TRUE(korvid::testing::eventually([] {
        std::lock_guard lock(cancel_shortcut_registered().mutex);
        return cancel_shortcut_registered().registered;
    }));
    // Cleared only after registered was seen as true. Otherwise the wait below could pass on the
    // initial false, before anything had run.
    set_cancel_shortcut_wanted(*h.app, false);
    ASSERT_TRUE(korvid::testing::eventually([] {
        std::lock_guard lock(cancel_shortcut_registered().mutex);
        return !cancel_shortcut_registered().registered;
    }));

    // A failure is logged and not retried until the flag is written again.
    h.change([](auto& s) { s.keyboard_implementation = KeyboardImplementation::VeskoKeys; });
    // Writing the flag directly and calling once makes exactly one attempt, which is why exactly
    // one error line is expected below.
    korvid::actions::start_context().CANCEL_SHORTCUT_WANTED = true;
    register_cancel_shortcut(*h.app);
    EXPECT_FALSE(cancel_shortcut_registered().registered);
    EXPECT_EQ(logs.messages(log::Level::Error),
        (std::vector<std::string> { "Failed to register cancel shortcut: VeskoKeysState not initialized" }));
}

TEST(ShortcutCommands, ChangeBindingEdgeCases)
{
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    // Text of only spaces counts as empty, and the call itself returns an error.
    EXPECT_EQ(change_binding(*h.app, "transcribe", "   ").error().message(), "Binding cannot be empty");

    auto cancel = change_binding(*h.app, "cancel", "no parser takes this");
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->success);
    EXPECT_EQ(h.stored().bindings["cancel"].current_binding, "no parser takes this");

    // An unknown id fails in another way than blank text: the call returns a value, with success
    // false and the reason inside. The outer ASSERT_TRUE therefore says nothing about success.
    auto unknown = change_binding(*h.app, "no_such_binding", "f5");
    ASSERT_TRUE(unknown);
    // The missing binding is written as null and not left out, so the keys of the JSON object stay
    // the same.
    EXPECT_EQ(to_json(*unknown).dump(), R"({"success":false,"binding":null,"error":"Binding with id 'no_such_binding' not found in defaults"})");

    // Accepted text is stored as given, spaces and all.
    auto spaced = change_binding(*h.app, "korvid_command", " ctrl+k ");
    ASSERT_TRUE(spaced);
    EXPECT_TRUE(spaced->success);
    EXPECT_EQ(h.stored().bindings["korvid_command"].current_binding, " ctrl+k ");
}

TEST(ShortcutCommands, AnInvalidKeyStringKeepsTheStoredBinding)
{
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::VeskoKeys; });
    // Keeps the whole binding, so the comparison at the end would also catch a change in a field
    // other than the key text.
    auto const before = h.stored().bindings["transcribe"];
    // "ctrl" is known and "xyz" is not. The error is about the key and not about the missing
    // VeskoKeys state, so the text is validated before any registration is tried.
    auto changed = change_binding(*h.app, "transcribe", "ctrl+xyz");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Invalid shortcut for VeskoKeys: Unknown key: xyz");
    EXPECT_EQ(h.stored().bindings["transcribe"], before);
}

TEST(ShortcutCommands, KeyStringValidationPerImplementation)
{
    ShortcutHarness h;
    struct Case {
        KeyboardImplementation implementation;
        std::string_view text;
        std::string_view error; // empty: accepted
    };
    // The rules differ by implementation: Shell refuses fn and chords of modifiers alone,
    // VeskoKeys takes fn and modifiers tied to one side, and None takes even empty text. Case and
    // spaces around the plus do not hide a key: "Ctrl + FN + a" is still refused for its fn.
    Case const cases[] = {
        { KeyboardImplementation::Shell, "   ", "Shortcut cannot be empty" },
        { KeyboardImplementation::Shell, "ctrl+shift",
            "Shortcuts for the shell's global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers" },
        { KeyboardImplementation::Shell, "Ctrl + FN + a", "The 'fn' key is not supported by the shell's global shortcuts" },
        { KeyboardImplementation::VeskoKeys, " ", "Shortcut cannot be empty" },
        { KeyboardImplementation::VeskoKeys, "a+b",
            "Invalid shortcut for VeskoKeys: Invalid hotkey format: Multiple keys specified: already have a key, found 'b'" },
        { KeyboardImplementation::VeskoKeys, "ctrl_left+shift_right+f5", "" },
        { KeyboardImplementation::VeskoKeys, "fn+f1", "" },
        { KeyboardImplementation::None, "", "" },
    };
    for (auto const& c : cases) {
        // The implementation is an argument here, so one harness serves every row.
        auto result = validate_for_implementation(*h.app, c.text, c.implementation);
        // Success is turned into an empty string, so one comparison covers accepted and refused
        // rows.
        EXPECT_EQ(result ? std::string() : result.error().message(), c.error) << c.text;
    }
}

TEST(ShortcutCommands, SwitchingToTheSameImplementationDoesNothing)
{
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    auto same = change_keyboard_implementation_setting(*h.app, "none");
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->reset_bindings.empty());
    // The count covers the harness's whole life, so neither its own settings change at
    // construction nor the command published this event.
    EXPECT_EQ(h.events->count("settings-changed"), 0u);
    EXPECT_EQ(to_json(*same).dump(), R"({"success":true,"reset_bindings":[]})");
}

TEST(ShortcutCommands, InitializeRunsOncePerRun)
{
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    LogCapture logs;
    initialize_shortcuts(*h.app);
    // The second call stops at a guard: it adds its own message, while the other two lines stay at
    // one each.
    initialize_shortcuts(*h.app);
    EXPECT_EQ(logs.count("Built-in keyboard shortcuts disabled; use CLI flags or signals"), 1);
    EXPECT_EQ(logs.count("Shortcuts already initialized"), 1);
    EXPECT_EQ(logs.count("Shortcuts initialized successfully"), 1);
}

TEST(KeyRecording, RefusedUnlessTheKeyHookIsActive)
{
    // Recording passes two checks in order, first the active implementation and then the state.
    // Under None both start and stop fail at the first.
    ShortcutHarness h([](auto& s) { s.keyboard_implementation = KeyboardImplementation::None; });
    EXPECT_EQ(vesko_keys::start_recording(*h.app, "transcribe").error().message(),
        "vesko-keys is not the active keyboard implementation");
    EXPECT_EQ(vesko_keys::stop_recording(*h.app).error().message(), "vesko-keys is not the active keyboard implementation");
    // This gets past the first check, so the error changes to the one for the missing state.
    h.change([](auto& s) { s.keyboard_implementation = KeyboardImplementation::VeskoKeys; });
    EXPECT_EQ(vesko_keys::start_recording(*h.app, "transcribe").error().message(), "VeskoKeysState not initialized");
}

TEST(KeyRecording, EventPayloads)
{
    using vesko::keys::Key;
    using vesko::keys::KeyEvent;
    using M = vesko::keys::Modifiers;
    // Without a key the event becomes a modifier event. The bits are the modifiers held, with
    // separate bits for left and right.
    auto event = [](std::uint32_t bits, std::optional<Key> key, bool down) {
        return KeyEvent { key ? KeyEvent::kKeyKind : KeyEvent::kModifierKind, 0, M { bits }, down, vesko::keys::key_number(key) };
    };
    struct Case {
        KeyEvent event;
        std::string_view json;
    };
    // The modifiers list names a modifier only when it is not tied to one side: CTRL_LEFT gives an
    // empty list, while CTRL with SHIFT_RIGHT gives just "ctrl". The sided names appear in
    // hotkey_string alone. Fn does the reverse: CMD with FN and the left arrow lists "super" and
    // "fn", but the string is "super+left".
    Case const cases[] = {
        { event(M::CTRL_LEFT, Key::A, true), R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})" },
        { event(M::CTRL | M::SHIFT_RIGHT, Key::F5, true),
            R"({"modifiers":["ctrl"],"key":"f5","is_key_down":true,"hotkey_string":"ctrl+shift_right+f5"})" },
        { event(M::OPT_LEFT, std::nullopt, true), R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"alt_left"})" },
        { event(0, std::nullopt, false), R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})" },
        { event(M::CMD | M::FN, Key::LeftArrow, false),
            R"({"modifiers":["super","fn"],"key":"left","is_key_down":false,"hotkey_string":"super+left"})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(vesko_keys::to_json(vesko_keys::recording_event(c.event)).dump(), c.json);
}
