#pragma once

// Human hands for key tests. People do not press keys the way a script does: a tap lasts
// 80-300 ms, the modifier goes down a moment before the key, and the fingers leave in either
// order, Space often well before Ctrl. A plan gives each key its own moment of pressing and its
// own hold; `KeyHands::play` performs it at that real pace and notes when each stroke went out.
//
// Keys are named by their X keysym names ("Control_L", "space", "a"), so plans read the same
// on any layout and any back end. `XTestHands` types through XTest on an X server; a back end
// for another system only implements `press` and `release`.

#include "utils/result.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvid::testing {

// One key of a plan: pressed `down_at` after the plan begins, let go `hold` later.
struct KeyStroke {
    std::string key;
    std::chrono::milliseconds down_at { 0 };
    std::chrono::milliseconds hold { 0 };
};

struct ChordPlan {
    std::string name; // for failure messages: "tap 150ms", "Space up 300ms before Ctrl"
    std::vector<KeyStroke> keys;
};

// A hand on a keyboard: modifiers go down first, `kFingerGap` apart, then the key, which is
// held `hold`; the modifiers are let go `modifiers_after` after the key (negative: before it).
inline constexpr std::chrono::milliseconds kFingerGap { 40 };
ChordPlan human_chord(std::vector<std::string> const& modifiers, std::string const& key,
    std::chrono::milliseconds hold, std::chrono::milliseconds modifiers_after = std::chrono::milliseconds(30),
    std::string name = {});

// One stroke of a hand: `key` goes down or up `at` after the hand begins.
struct KeyMove {
    std::string key;
    bool down { false };
    std::chrono::milliseconds at { 0 };
};

// A plan's strokes in the order they happen.
std::vector<KeyMove> moves_of(ChordPlan const&);

class KeyHands {
public:
    using Clock = std::chrono::steady_clock;
    struct Played {
        std::string key;
        bool down { false };
        Clock::time_point at; // when the stroke had reached the system
    };

    virtual ~KeyHands() = default;
    // Each returns once the system has taken the stroke (for XTest: the server processed it).
    virtual void press(std::string const& key) = 0;
    virtual void release(std::string const& key) = 0;

    // Performs the plan at its real pace; returns when its last key is up.
    void play(ChordPlan const& plan) { perform(moves_of(plan)); }
    // Performs the strokes at their real pace, each at its moment after the call (keys held
    // before it may be let go, keys pressed may stay down); returns once the last has gone out.
    virtual void perform(std::vector<KeyMove> const&);
    // Strokes sent so far, by `play` and by direct presses and releases alike.
    std::vector<Played> played() const;
    // When the last stroke of `key` in that direction went out.
    std::optional<Clock::time_point> last(std::string const& key, bool down) const;
    // Waits, from another thread than the one playing, for a stroke of `key` in that direction
    // that went out at or after `since`: when it went out; none by `deadline`. What answers a
    // hand (a dictation's output after the shortcut) follows its real strokes this way, which a
    // loaded machine may send later than the plan says.
    std::optional<Clock::time_point> wait_for(std::string const& key, bool down, Clock::time_point since,
        Clock::time_point deadline) const;

protected:
    void note(std::string const& key, bool down);

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_noted;
    std::vector<Played> m_played;
};

// XTest on an X server, from a connection of its own.
class XTestHands final : public KeyHands {
public:
    static Result<std::unique_ptr<XTestHands>> open(std::string const& display);
    ~XTestHands() override;

    void press(std::string const& key) override { send(key, true); }
    void release(std::string const& key) override { send(key, false); }
    // The server keeps the plan's pace: each stroke is sent ahead of its moment, which XTest
    // waits for on the server, and so the server stamps the keys at the plan's moments. Paced
    // by the test's own sleep, a loaded machine woke the test late for a 200 ms tap's release,
    // and the server stamped a 371 ms hold.
    void perform(std::vector<KeyMove> const&) override;

private:
    XTestHands() = default;
    void send(std::string const& key, bool down);
    unsigned code_of(std::string const& key) const;
    void* m_display { nullptr };
};

}
