// The listener and the hotkey manager on a private X server, typed at through XTest.

#include <gtest/gtest.h>

#include "vesko-keys/manager/hotkey_manager.hpp"

#include "support/eventually.hpp"
#include "support/x_server.hpp"
#include "vesko_keys/x_keyboard.hpp"

#include <thread>

using namespace vesko::keys;
using korvid::testing::eventually;
using korvid::testing::FocusedWindow;
using korvid::testing::XServer;
using korvid::testing::XTestKeyboard;
using namespace std::chrono_literals;

namespace {

// Stands in for the session watcher so a test can raise a session change by hand. The one callback
// is guarded by a mutex because the test polls and emits while the listener may be setting or
// clearing it. An empty callback means detached.
class FakeSessionWatcher final : public SessionWatcher {
public:
    void set_callback(Callback callback) override
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }
    bool attached()
    {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_callback);
    }
    // Calls the callback with the mutex held, so a callback that calls back into this watcher on
    // the same thread would deadlock. In return, a set_callback from another thread waits until a
    // running callback has ended. With no callback set, the change is dropped.
    void emit(SessionChange change)
    {
        std::lock_guard lock(m_mutex);
        if (m_callback)
            m_callback(change);
    }

private:
    std::mutex m_mutex;
    Callback m_callback;
};

class X11Keys : public ::testing::Test {
protected:
    // Each test gets a server of its own. A failed ASSERT here makes gtest skip the test body, so
    // the tests use the server and the keyboard without checking them.
    void SetUp() override
    {
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(*server);
        keyboard = std::make_unique<XTestKeyboard>(m_server->display());
        ASSERT_TRUE(keyboard->connected());
    }

    // Every listener must be pointed at the private server; tests change the returned copy for
    // their own bounds or watcher.
    ListenerOptions options() const
    {
        ListenerOptions o;
        o.display = m_server->display();
        return o;
    }

    // Returns null after a recorded failure, because ASSERT cannot be used in a function that
    // returns a value. Callers therefore assert the pointer before they use it.
    std::unique_ptr<HotkeyManager> manager(ListenerOptions o)
    {
        auto created = HotkeyManager::create(std::move(o));
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        return created ? std::move(*created) : nullptr;
    }

    // The text must be one that parses, since the result is dereferenced unchecked. A refused
    // registration fails the test but still returns a default id, so the test runs on.
    HotkeyId add(HotkeyManager& m, std::string_view text)
    {
        auto id = m.register_hotkey(*parse_hotkey(text));
        EXPECT_TRUE(id) << text;
        return id ? *id : HotkeyId {};
    }

    // Every hotkey event that arrives within a short quiet period after the last one.
    static std::vector<HotkeyEvent> drain(HotkeyManager& m, std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<HotkeyEvent> events;
        // The deadline is computed anew for each event, so a steady stream is read to its end.
        // When nothing comes, the call lasts the whole quiet time.
        while (auto e = m.recv_until(std::chrono::steady_clock::now() + quiet))
            events.push_back(*e);
        return events;
    }

    // Declared before the keyboard, so it is destroyed after it: the keyboard closes its
    // connection while the server still runs.
    std::unique_ptr<XServer> m_server;
    std::unique_ptr<XTestKeyboard> keyboard;
};

// Ids count up from 0 in order of registration in each new manager, so tests can write them as
// plain numbers.
HotkeyEvent pressed(std::uint32_t id) { return { HotkeyId { id }, HotkeyState::Pressed }; }
HotkeyEvent released(std::uint32_t id) { return { HotkeyId { id }, HotkeyState::Released }; }

}

TEST_F(X11Keys, OnlyTheMatchingCombinationFires)
{
    auto m = manager(options());
    ASSERT_TRUE(m);
    EXPECT_EQ(add(*m, "ctrl+space").value, 0u);
    EXPECT_EQ(add(*m, "ctrl+shift+space").value, 1u);

    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));

    keyboard->chord({ XK_Control_L, XK_Shift_L, XK_space });
    EXPECT_EQ(drain(*m), (std::vector { pressed(1), released(1) }));

    // Ctrl let go first: the release comes with it, the later Space release gives nothing.
    keyboard->press(XK_Control_L);
    keyboard->press(XK_space);
    keyboard->release(XK_Control_L);
    keyboard->release(XK_space);
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
}

// The X modifier state has a single Control bit for both sides, so a grab alone cannot tell left
// from right. Right Ctrl with A gives nothing, while both Ctrl keys with A fire, because the left
// one is among those held.
TEST_F(X11Keys, SidedModifiersAreTheCoresDecision)
{
    auto m = manager(options());
    ASSERT_TRUE(m);
    add(*m, "lctrl+a");
    keyboard->chord({ XK_Control_R, XK_a });
    EXPECT_TRUE(drain(*m).empty());
    keyboard->chord({ XK_Control_L, XK_a });
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
    keyboard->chord({ XK_Control_L, XK_Control_R, XK_a });
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
}

TEST_F(X11Keys, SwallowedKeysNeverReachTheFocusedWindowOthersDo)
{
    FocusedWindow window(m_server->display());
    ASSERT_TRUE(window.open());
    auto m = manager(options());
    ASSERT_TRUE(m);
    add(*m, "ctrl+space");

    keyboard->chord({ XK_Control_L, XK_space }); // swallowed
    keyboard->chord({ XK_space });               // Space alone is replayed to the window
    keyboard->chord({ XK_Shift_L, XK_space });   // so is Shift+Space
    keyboard->chord({ XK_b });                   // not grabbed at all
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
    // The b was typed last, so once it has arrived every earlier press that was let through has
    // arrived too, and the list below can be compared at once.
    EXPECT_TRUE(eventually([&] { return window.received(XK_b); }));
    // Of the seven presses typed, two are missing here: the Space of the first chord, which was
    // swallowed, and nothing else but the Ctrl before it stays, since a modifier alone is not held
    // back.
    std::vector<KeySym> const expected { XK_Control_L, XK_space, XK_Shift_L, XK_space, XK_b };
    EXPECT_EQ(window.presses(), expected);

    // Once unregistered, the combination reaches the window again.
    ASSERT_TRUE(m->unregister(HotkeyId { 0 }));
    keyboard->chord({ XK_Control_L, XK_space });
    // The chord adds two presses, Ctrl and Space, so the count goes from 5 to 7.
    EXPECT_TRUE(eventually([&] { return window.presses().size() == expected.size() + 2; }));
    EXPECT_EQ(window.presses().back(), static_cast<KeySym>(XK_space));
    EXPECT_TRUE(drain(*m, 100ms).empty());
}

TEST_F(X11Keys, AStalledAnswerIsReplayedByTheWatchdog)
{
    FocusedWindow window(m_server->display());
    ASSERT_TRUE(window.open());
    auto o = options();
    // The stall of 1500 ms is longer than the 1000 ms allowed below, and the bound of 50 ms far
    // shorter. A b that arrives in time can only have been freed by the bound, not by the late
    // answer.
    o.answer_stall = 1500ms;
    o.grab_answer_bound = 50ms;
    auto m = manager(o);
    ASSERT_TRUE(m);
    add(*m, "ctrl+space");

    auto const start = std::chrono::steady_clock::now();
    keyboard->press(XK_Control_L);
    keyboard->press(XK_space);
    // The frozen keyboard thaws within the bound, long before the stalled thread answers.
    keyboard->press(XK_b);
    EXPECT_TRUE(eventually([&] { return window.received(XK_b); }, 1000ms, 1ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    keyboard->release(XK_b);
    keyboard->release(XK_space);
    keyboard->release(XK_Control_L);
    // No wait is needed: Space was typed before b, and the check for b has already read the
    // window's events that far.
    EXPECT_TRUE(window.received(XK_space));
}

TEST_F(X11Keys, RegistrationErrorsAndIds)
{
    auto m = manager(options());
    ASSERT_TRUE(m);
    EXPECT_EQ(add(*m, "ctrl+a").value, 0u);
    // Both spellings parse to the same hotkey, and the error names it in its normal form together
    // with the id that holds it.
    auto duplicate = m->register_hotkey(*parse_hotkey("control+a"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "Hotkey already registered: Ctrl+A (id: HotkeyId(0))");
    EXPECT_EQ(add(*m, "lctrl+a").value, 1u); // a refused registration used no id
    ASSERT_TRUE(m->unregister(HotkeyId { 1 }));
    auto twice = m->unregister(HotkeyId { 1 });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Hotkey with id HotkeyId(1) not found");
    // Comes last because the manager answers every later call here with the internal error, even
    // the removal of id 0, which is still registered.
    m->poison_state_for_tests();
    EXPECT_EQ(m->register_hotkey(*parse_hotkey("f5")).error().message(), "Internal error: Mutex poisoned");
    EXPECT_EQ(m->unregister(HotkeyId { 0 }).error().message(), "Internal error: Mutex poisoned");
}

TEST_F(X11Keys, ModifierOnlyHotkeyAndHeldKeyFireOnce)
{
    auto m = manager(options());
    ASSERT_TRUE(m);
    add(*m, "ctrl+alt");
    add(*m, "f5");
    keyboard->press(XK_Control_L);
    keyboard->press(XK_Alt_L);
    keyboard->release(XK_Alt_L);
    keyboard->release(XK_Control_L);
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
    // Presses with no release between them stand for a held key that repeats; five of them must
    // give one pressed event, and the single release one released event.
    for (int repeat = 0; repeat < 5; ++repeat)
        keyboard->press(XK_F5);
    keyboard->release(XK_F5);
    EXPECT_EQ(drain(*m), (std::vector { pressed(1), released(1) }));
}

TEST_F(X11Keys, AResumeRearmsTheGrabsAndStoppingDisconnects)
{
    FocusedWindow window(m_server->display());
    ASSERT_TRUE(window.open());
    auto watcher = std::make_shared<FakeSessionWatcher>();
    auto o = options();
    o.session_watcher = watcher;
    auto m = manager(o);
    ASSERT_TRUE(m);
    add(*m, "ctrl+space");
    // The callback may be set only after the manager has been created, and a change emitted before
    // that would be lost.
    ASSERT_TRUE(eventually([&] { return watcher->attached(); }));

    ::testing::internal::CaptureStderr();
    watcher->emit(SessionChange::Resumed);
    keyboard->chord({ XK_Control_L, XK_space });
    keyboard->chord({ XK_b });
    EXPECT_EQ(drain(*m), (std::vector { pressed(0), released(0) }));
    EXPECT_TRUE(eventually([&] { return window.received(XK_b); }));
    auto const stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(stderr_text.find("vesko-keys: re-armed hooks after session/power change"), std::string::npos) << stderr_text;
    // Space is absent, which shows that the grab still swallows the combination after the re-arm,
    // while b passes as before.
    EXPECT_EQ(window.presses(), (std::vector<KeySym> { XK_Control_L, XK_b }));

    // The test holds its own reference to the watcher, so it can still be asked after the manager
    // is gone. The callback must be cleared by then, or a later change would call into a destroyed
    // listener.
    m.reset();
    EXPECT_FALSE(watcher->attached());
}

TEST_F(X11Keys, AListenerWithoutASetWatchesOnlyAndEndsWithItsChannel)
{
    FocusedWindow window(m_server->display());
    ASSERT_TRUE(window.open());
    auto listener = start_listener(nullptr, options());
    ASSERT_TRUE(listener);
    std::this_thread::sleep_for(100ms); // the raw-event selection is made on the listener thread
    keyboard->chord({ XK_Shift_L, XK_a });
    std::vector<KeyEvent> events;
    while (auto e = (*listener)->events().recv_until(std::chrono::steady_clock::now() + 300ms))
        events.push_back(*e);
    // The modifier set is the state after the event: Shift's own press already contains it, and
    // its release leaves the set empty. Modifier events carry no key, and key events carry 0 as
    // their modifier.
    std::vector<KeyEvent> const expected {
        { KeyEvent::kModifierKind, Modifiers::SHIFT_LEFT, { Modifiers::SHIFT_LEFT }, true, kNoKey },
        { KeyEvent::kKeyKind, 0, { Modifiers::SHIFT_LEFT }, true, key_number(Key::A) },
        { KeyEvent::kKeyKind, 0, { Modifiers::SHIFT_LEFT }, false, key_number(Key::A) },
        { KeyEvent::kModifierKind, Modifiers::SHIFT_LEFT, {}, false, kNoKey },
    };
    EXPECT_EQ(events, expected);
    // With no hotkey set nothing is swallowed, so Shift and A both reach the window; it records
    // presses only, hence 2.
    EXPECT_TRUE(eventually([&] { return window.presses().size() == 2; }));

    stop_listener(**listener);
    korvid::utils::ChannelStatus status;
    // The loop above has emptied the channel, so the status tells of the closed sender and not of
    // events left over.
    EXPECT_FALSE((*listener)->events().try_recv(&status));
    EXPECT_EQ(status, korvid::utils::ChannelStatus::Disconnected);
}

// Needs no server and so no fixture. The failure to open the display must come back from the start
// call itself, not later through the channel.
TEST(X11KeysStart, NoDisplayIsAPlatformError)
{
    ListenerOptions o;
    o.display = ":65000";
    auto listener = start_listener(nullptr, o);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, KeyHookError::Kind::Platform);
    EXPECT_EQ(listener.error().message(), "Platform error: cannot open the X display ':65000'");
}
