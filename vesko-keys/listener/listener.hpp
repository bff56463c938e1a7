#pragma once

// The listener: one thread that sees every key and mouse button system-wide, reports each
// relevant change as a `KeyEvent` on an unbounded channel, and swallows exactly the input that
// completes a hotkey of its blocking set, so the focused window never sees it. A listener
// without a blocking set only watches.
//
// On X11 it watches XInput2 raw events on the root window and holds synchronous passive grabs
// on exactly the keys and buttons of the blocking set; a grabbed press is answered at once
// (swallowed, or replayed to the focused window unchanged), and a watchdog replays it when the
// answer is overdue, so a stall never freezes the keyboard.

#include "vesko-keys/listener/key_event.hpp"
#include "vesko-keys/listener/session_watcher.hpp"
#include "vesko-keys/x11/own_keys.hpp"
#include "utils/channel.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vesko::keys {

inline constexpr std::chrono::milliseconds kListenerWake { 10 };
inline constexpr std::chrono::milliseconds kGrabAnswerBound { 100 };
inline constexpr std::chrono::milliseconds kGrabSyncBound { 2000 };

struct ListenerOptions {
    std::string display;                              // empty: $DISPLAY
    std::shared_ptr<SessionWatcher> session_watcher;  // none: no session changes are seen
    std::chrono::milliseconds grab_answer_bound { kGrabAnswerBound };
    // Test seam: the listener thread waits this long before it answers a grabbed press, as a
    // stalled listener would.
    std::chrono::milliseconds answer_stall { 0 };
    // Test seam: runs on the listener thread before it changes its grabs for a changed blocking
    // set, as a busy server's slow grabs would take that time.
    std::function<void()> before_grab_change;
    // The program's own XTest key events, noted by its simulators as they send them: each XTest
    // key event that matches one is the program's, fires no hotkey and holds no key; everyone
    // else's XTest input counts like a keyboard's.
    std::shared_ptr<OwnXTestKeys> own_xtest_keys;
    // Whether input that moved at that moment is the program's own injection through a road
    // whose events cannot be told apart (a compositor's virtual keyboard reaching Xwayland): all
    // input of that time is ignored, and afterwards the held keys are read from the server again.
    std::function<bool(std::chrono::steady_clock::time_point)> injecting_at;
    // Called on the listener thread whenever the keys a person holds change.
    std::function<void(HeldKeys const&)> held_keys_changed;
};

using KeyEventReceiver = korvid::utils::Channel<KeyEvent>::Receiver;

class KeyboardListener {
public:
    struct Backend;
    explicit KeyboardListener(std::unique_ptr<Backend>);
    ~KeyboardListener(); // stops the listener
    KeyboardListener(KeyboardListener const&) = delete;
    KeyboardListener& operator=(KeyboardListener const&) = delete;

    KeyEventReceiver& events();
    // Waits until the grabs follow the blocking set as of `generation`; false when the bound
    // passed or the listener has ended.
    bool wait_for_grabs(std::uint64_t generation, std::chrono::milliseconds bound = kGrabSyncBound);
    // Ends the keyboard grab that a swallowed press holds while its key is still down, so that
    // input goes to the focused window again; true once no such grab is held (or the listener
    // has ended), false when the bound passed.
    bool end_keyboard_grab(std::chrono::milliseconds bound = kGrabSyncBound);
    // Ends the thread (within one wake), then releases the channel's sending end.
    void stop();

private:
    std::unique_ptr<Backend> m_backend;
};

// Starts the listener thread; fails only when the windowing system cannot be reached (no
// display, no XInput2), with a `Platform` error.
KeyResult<std::unique_ptr<KeyboardListener>> start_listener(
    std::shared_ptr<BlockingSet> blocking_set, ListenerOptions options = {});
void stop_listener(KeyboardListener&);

}
