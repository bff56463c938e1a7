/*
 * Runs the input layer on the fixture's main loop and checks it against what a real X window
 * records: key events as "+name" and "-name", typed text, and the keys still down on the server. A
 * test hands over an action that takes a reply, and the result of that reply, or an error when
 * none comes, is what it asserts. The exception is the failed-chord test, which calls the chord
 * functions directly on its own thread with a simulator that refuses one key.
 */
#include "paste_fixture.hpp"
#include "support/human_keys.hpp"

#include <X11/keysym.h>

namespace korvid::testing {
namespace {

using clipboard::input::InputSimulator;
using platform::input::KeyDirection;
using platform::input::KeySym;
using settings::AutoSubmitKey;
using settings::PasteMethod;

using InputTest = TextOutputTest;

// The real simulator, failing the first event of one key, as an X server that refuses a
// request would.
class FailingSimulator final : public InputSimulator {
public:
    FailingSimulator(std::unique_ptr<InputSimulator> real, KeySym fail_on) : m_real(std::move(real)), m_fail_on(fail_on) {}
    Result<void> key(KeySym key, KeyDirection direction) override
    {
        // Any direction but Release is refused, so a clean-up release of the same key still
        // reaches the server and keys_down shows what the chord really left behind.
        if (key == m_fail_on && direction != KeyDirection::Release)
            return Error("injected failure");
        return m_real->key(key, direction);
    }
    Result<void> text(std::u32string_view text) override { return m_real->text(text); }
    void release_all() override { m_real->release_all(); }

private:
    std::unique_ptr<InputSimulator> m_real;
    KeySym m_fail_on;
};

// The action must send its reply on or pass it to the function it calls. The result of that reply
// comes back here, so the tests' actions may capture locals by reference.
Result<void> on_main(clipboard::TextOutput const& app, std::function<void(clipboard::input::Reply)> action)
{
    return clipboard::input::run_input_on_main_thread(*app.main_thread, std::move(action));
}

TEST_F(InputTest, ChordsAndAutoSubmitKeysSendTheirKeysInOrder)
{
    using clipboard::input::send_paste_chord;
    using clipboard::input::run_auto_submit;
    struct Case {
        char const* name;
        std::function<void(clipboard::TextOutput const&, clipboard::input::Reply)> action;
        std::vector<std::string> events;
    };
    // The method is captured by value because the parameter is gone by the time the returned
    // action runs.
    auto chord = [](PasteMethod method) { return [method](auto const& a, auto r) { send_paste_chord(a, method, std::move(r)); }; };
    auto submit = [](AutoSubmitKey key) { return [key](auto const& a, auto r) { run_auto_submit(a, key, std::move(r)); }; };
    Case const cases[] = {
        { "ctrl_v", chord(PasteMethod::CtrlV), { "+Control_L", "+v", "-v", "-Control_L" } },
        { "shift_insert", chord(PasteMethod::ShiftInsert), { "+Shift_L", "+Insert", "-Insert", "-Shift_L" } },
        { "ctrl_shift_v", chord(PasteMethod::CtrlShiftV), { "+Control_L", "+Shift_L", "+v", "-v", "-Shift_L", "-Control_L" } },
        { "enter", submit(AutoSubmitKey::Enter), { "+Return", "-Return" } },
        { "ctrl_enter", submit(AutoSubmitKey::CtrlEnter), { "+Control_L", "+Return", "-Return", "-Control_L" } },
        { "cmd_enter", submit(AutoSubmitKey::CmdEnter), { "+Super_L", "+Return", "-Return", "-Super_L" } },
    };
    for (auto const& c : cases) {
        // A new window per case starts with an empty event list, so one case's keys cannot count
        // for the next.
        auto target = focused_target(TargetWindow::not_reading());
        auto sent = on_main(app, [&](auto reply) { c.action(app, std::move(reply)); });
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
        // Events reach the window after the reply. Waiting for at least the expected number lets a
        // surplus event through to the comparison below, which then prints the whole list.
        EXPECT_TRUE(eventually([&] { return target->key_events().size() >= c.events.size(); }));
        EXPECT_EQ(target->key_events(), c.events) << c.name;
    }
}

// The user's finger still on a key the output needs: the output presses the twin on the other
// side, so the user letting go of theirs (from a keyboard, or through XTest as here) in the
// middle of the output lets go of nothing of ours. Ctrl+V stays Ctrl+V, a capital a capital.
TEST_F(InputTest, AModifierTheUserHoldsIsPressedOnItsTwinForTheOutput)
{
    struct Case {
        char const* name;
        char const* held;
        std::function<void(clipboard::input::Reply)> action;
        // Includes the events of the user's own key, since the window sees those too.
        std::vector<std::string> events;
        std::string typed;
    };
    // In both lists the held left key goes up before its right twin goes down, although the test
    // lets go only after on_main has returned. For "Ab" the right Shift is down around "a" alone,
    // so "b" arrives as a small letter.
    Case const cases[] = {
        { "ctrl_v", "Control_L", [&](auto r) { clipboard::input::send_paste_chord(app, PasteMethod::CtrlV, std::move(r)); },
            { "+Control_L", "-Control_L", "+Control_R", "+v", "-v", "-Control_R" }, "" },
        { "capital", "Shift_L", [&](auto r) { clipboard::input::type_text(app, "Ab", false, std::move(r)); },
            { "+Shift_L", "-Shift_L", "+Shift_R", "+a", "-a", "-Shift_R", "+b", "-b" }, "Ab" },
    };
    auto hands = XTestHands::open(display());
    ASSERT_TRUE(hands) << hands.error().message();
    for (auto const& c : cases) {
        auto target = focused_target(TargetWindow::not_reading());
        (*hands)->press(c.held);
        auto sent = on_main(app, c.action);
        (*hands)->release(c.held);
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
        EXPECT_TRUE(eventually([&] { return target->key_events().size() >= c.events.size(); }));
        EXPECT_EQ(target->key_events(), c.events) << c.name;
        EXPECT_EQ(target->typed_utf8(), c.typed) << c.name;
        // Neither the user's key nor the twin may stay down, or the next case would start with a
        // modifier held.
        EXPECT_TRUE(keys_down(display()).empty()) << c.name;
    }
}

// These methods must give an error and not fall back to some default chord.
TEST_F(InputTest, NonClipboardMethodHasNoChord)
{
    auto target = focused_target(TargetWindow::not_reading());
    for (auto method : { PasteMethod::Direct, PasteMethod::None, PasteMethod::ExternalScript }) {
        auto sent = on_main(app, [&](auto reply) { clipboard::input::send_paste_chord(app, method, std::move(reply)); });
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "Invalid paste method for clipboard paste");
    }
    // That nothing arrives cannot be waited for as a condition, so a fixed pause gives a stray
    // event time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(target->key_events().empty());
}

TEST_F(InputTest, DirectTypingReachesTheTargetInAnyScript)
{
    std::string many_distinct; // more characters than the keyboard map has free keys
    // U+4E00 to U+4F2B, 300 different characters in one text. X keycodes run from 8 to 255, 248 at
    // most, so one keycode for each character would not be enough.
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c)
        utils::append_utf8(many_distinct, c);
    std::string const texts[] = {
        "Grüße aus Köln, Maß für Maß",
        many_distinct,
        "emoji 😀👍🏽 and CJK 漢字かなカナ한국어",
        "Ελληνικά, русский, עברית, العربية",
    };
    for (auto const& text : texts) {
        auto target = focused_target();
        auto typed = on_main(app, [&](auto reply) { clipboard::input::type_text(app, text, false, std::move(reply)); });
        ASSERT_TRUE(typed) << typed.error().message();
        // Every character as sent, however far behind a loaded machine leaves the target.
        EXPECT_TRUE(eventually([&] { return target->typed_utf8() == text; }, std::chrono::seconds(60))) << target->typed_utf8();
        // Checked once the text has arrived complete, so a key still down here was left behind by
        // the typing.
        EXPECT_TRUE(keys_down(display()).empty());
    }
}

TEST_F(InputTest, TextWithNulTypesNothing)
{
    auto target = focused_target();
    // The length of 4 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "ab".
    auto typed = on_main(app, [&](auto reply) { clipboard::input::type_text(app, std::string("ab\0c", 4), false, std::move(reply)); });
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().message().starts_with("Failed to send text directly: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Not even the "ab" before the NUL is typed, so the text has to be refused before its first
    // key.
    EXPECT_TRUE(target->key_events().empty());
}

TEST_F(InputTest, FailedChordLeavesNoKeyDown)
{
    struct Case {
        char const* name;
        // A plain function on the simulator, without the app or the main loop, so the failing
        // simulator can be passed in directly.
        Result<void> (*chord)(InputSimulator&);
        KeySym fails;
        std::string error;
    };
    // The failures come at different depths: with one modifier down, or with Control and Shift
    // both down when V is refused. Each needs a different set of keys released.
    Case const cases[] = {
        { "ctrl_v at V", clipboard::input::press_ctrl_v, XK_v, "Failed to click V key: injected failure" },
        { "shift_insert at Insert", clipboard::input::press_shift_insert, XK_Insert,
            "Failed to click Insert key: injected failure" },
        { "ctrl_shift_v at Shift", clipboard::input::press_ctrl_shift_v, XK_Shift_L,
            "Failed to press Shift key: injected failure" },
        { "ctrl_shift_v at V", clipboard::input::press_ctrl_shift_v, XK_v, "Failed to click V key: injected failure" },
    };
    auto const name = display();
    for (auto const& c : cases) {
        // A state of its own per case, because the simulator is chosen when the state is
        // initialised and each case wraps a different failing key.
        clipboard::input::InputSimulationState state;
        ASSERT_TRUE(state.initialise([&]() -> Result<std::unique_ptr<InputSimulator>> {
            // A failure to open the real simulator leaves the lambda here and becomes the result
            // of initialise.
            auto real = TRY(platform::input::open_xtest_simulator(name));
            return std::unique_ptr<InputSimulator>(new FailingSimulator(std::move(real), c.fails));
        }));
        auto locked = state.lock();
        ASSERT_TRUE(locked);
        // The first star opens the result of lock, the second reaches the simulator behind it.
        auto sent = c.chord(**locked);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().message(), c.error) << c.name;
        // Read without waiting, so the releases must have been sent before the chord function
        // returned its error.
        EXPECT_EQ(keys_down(display()), std::vector<int> {}) << c.name;
    }
}

TEST_F(InputTest, RunnerReportsAGoneOrDroppingMainThread)
{
    {
        utils::MainLoop loop;
        // Quit before anything runs the loop. The call has to come back with an error instead of
        // waiting for a reply that nobody will send.
        loop.quit();
        auto result = clipboard::input::run_input_on_main_thread(loop, [](auto reply) { reply.send({}); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Failed to run input on the main thread: The main thread is not running");
    }
    // The reply is destroyed unsent when the lambda returns, which must wake the waiting caller
    // with an error.
    auto dropped = on_main(app, [](auto reply) { (void)reply; });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "Main thread dropped the input request");

    // A copy of the handle shares the other services, so exchanging its input leaves the fixture's
    // own as it was.
    auto absent = app;
    absent.input = std::make_shared<clipboard::input::InputSimulationState>();
    auto chord = on_main(absent, [&](auto reply) {
        clipboard::input::send_paste_chord(absent, PasteMethod::CtrlV, std::move(reply));
    });
    ASSERT_FALSE(chord);
    EXPECT_EQ(chord.error().message(), clipboard::input::kNotInitialised);
}

}
}
