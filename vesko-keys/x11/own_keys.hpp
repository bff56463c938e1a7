#pragma once

// The program's own XTest key events, told apart from everyone else's exactly. Every program's
// XTest input comes through the same XTest device, so the key hook cannot tell ours by where it
// came from, and a window of time around our output would also swallow a person's keys sent
// through XTest (a remote desktop, an on-screen keyboard) and pass them on to the target as if
// nothing had seen them. Instead the program's XTest simulators note each key event before it
// goes out, and the key hook claims each XTest key event it reads against those notes.
//
// The server processes one connection's requests in order, so one simulator's events come back
// in the order it sent them, among other programs' events. A press can come back as nothing:
// the server drops the press of a modifier (or of any key when auto-repeat is off) that is down
// on the device already; a release always comes back. An event that matches a noted one may
// therefore skip noted presses of the same simulator, never a noted release. To end what a
// dropped press left behind, a simulator sends a fence after its output: the release of a key
// that is up, which reaches no window but comes back like any event, in order (also behind a
// keyboard frozen by a grab, where the server holds the events back). Once the fence is back,
// nothing noted before it still comes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vesko::keys {

class OwnXTestKeys {
public:
    using Source = std::uint64_t;

    // One injecting connection; its events are matched in its own order.
    Source new_source();
    // Before the event goes to the server.
    void sending(Source, unsigned keycode, bool pressed);
    // Before the source sends the release of `keycode`, a key that is up, as its fence.
    void fencing(Source, unsigned keycode);

    // For the key hook, on its own thread: an XTest key event read from the server; true when it
    // is one of ours, which is then used up.
    bool claim(unsigned keycode, bool pressed);

private:
    struct Noted {
        Source source;
        unsigned keycode;
        bool pressed;
        bool fence;
        std::chrono::steady_clock::time_point at;
    };
    void note(Noted);
    std::mutex m_mutex;
    std::deque<Noted> m_noted;
    Source m_next_source { 1 };
};

}
