/*
 * Turns a chord into timed key strokes, flattens those into one ordered list of presses and
 * releases, and plays the list against a steady clock. Each stroke sent is recorded with its time
 * under a mutex, so another thread can look up a stroke or wait for it. The general player sleeps
 * between strokes, while the XTest one hands the delays to the X server. Both end in the same
 * record, which the lookups rely on.
 */
#include "support/human_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace korvid::testing {

using namespace std::chrono_literals;

// With one modifier, a hold of 150 ms and `modifiers_after` of 30, the modifier goes down at 0,
// the key at 40 and up at 190, and the modifier up at 220. With -300 the modifier would leave at
// -110, so the lower limit makes it 50. Several modifiers go down in turn but are all let go at
// the same moment.
ChordPlan human_chord(std::vector<std::string> const& modifiers, std::string const& key, std::chrono::milliseconds hold,
    std::chrono::milliseconds modifiers_after, std::string name)
{
    ChordPlan plan { std::move(name), {} };
    auto const key_down = kFingerGap * static_cast<int>(modifiers.size());
    auto const key_up = key_down + hold;
    // A modifier let go "before" the key still went down before it and stays at least a moment.
    auto const modifiers_up = std::max(key_up + modifiers_after, key_down + 10ms);
    for (std::size_t i = 0; i < modifiers.size(); ++i) {
        auto const down = kFingerGap * static_cast<int>(i);
        plan.keys.push_back({ modifiers[i], down, modifiers_up - down });
    }
    plan.keys.push_back({ key, key_down, hold });
    if (plan.name.empty())
        plan.name = "hold " + std::to_string(hold.count()) + "ms, modifiers up " + std::to_string(modifiers_after.count())
            + "ms after the key";
    return plan;
}

// The sort is stable, so strokes of the same moment and direction keep the plan's order: modifiers
// let go together leave in the order they were listed.
std::vector<KeyMove> moves_of(ChordPlan const& plan)
{
    std::vector<KeyMove> moves;
    for (auto const& stroke : plan.keys) {
        moves.push_back({ stroke.key, true, stroke.down_at });
        moves.push_back({ stroke.key, false, stroke.down_at + stroke.hold });
    }
    // Same moment: a press before a release, so a zero hold is still a press and a release.
    std::stable_sort(moves.begin(), moves.end(),
        [](KeyMove const& a, KeyMove const& b) { return a.at < b.at || (a.at == b.at && a.down && !b.down); });
    return moves;
}

// Every moment is measured from the one `begin`, so a late stroke does not push back the later
// ones; those already due go out at once. Recording is left to press() and release().
void KeyHands::perform(std::vector<KeyMove> const& moves)
{
    auto const begin = Clock::now();
    for (auto const& move : moves) {
        std::this_thread::sleep_until(begin + move.at); // the hand's own pace, not a wait for an effect
        if (move.down)
            press(move.key);
        else
            release(move.key);
    }
}

void KeyHands::note(std::string const& key, bool down)
{
    {
        std::lock_guard lock(m_lock);
        // The time is taken under the lock, which keeps the record in time order even with several
        // threads; wait_for() depends on that when it stops its backward search.
        m_played.push_back({ key, down, Clock::now() });
    }
    m_noted.notify_all();
}

std::vector<KeyHands::Played> KeyHands::played() const
{
    std::lock_guard lock(m_lock);
    return m_played;
}

std::optional<KeyHands::Clock::time_point> KeyHands::last(std::string const& key, bool down) const
{
    std::lock_guard lock(m_lock);
    for (auto it = m_played.rbegin(); it != m_played.rend(); ++it)
        if (it->key == key && it->down == down)
            return it->at;
    return std::nullopt;
}

std::optional<KeyHands::Clock::time_point> KeyHands::wait_for(std::string const& key, bool down, Clock::time_point since,
    Clock::time_point deadline) const
{
    std::unique_lock lock(m_lock);
    std::optional<Clock::time_point> found;
    // The record is checked before the first sleep, so a stroke already sent since `since` counts.
    // The search runs on past a match, newest to oldest, so the earliest matching stroke at or
    // after `since` is the one returned.
    m_noted.wait_until(lock, deadline, [&] {
        for (auto it = m_played.rbegin(); it != m_played.rend() && it->at >= since; ++it)
            if (it->key == key && it->down == down)
                found = it->at;
        return found.has_value();
    });
    return found;
}

Result<std::unique_ptr<XTestHands>> XTestHands::open(std::string const& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return Error::format("cannot open the X display '{}' for the test's hands", display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection, &event, &error, &major, &minor)) {
        // No XTestHands owns the connection yet, so it is closed by hand here.
        XCloseDisplay(connection);
        return Error::format("the X display '{}' has no XTest", display);
    }
    std::unique_ptr<XTestHands> hands(new XTestHands());
    hands->m_display = connection;
    return hands;
}

XTestHands::~XTestHands()
{
    if (m_display)
        XCloseDisplay(static_cast<Display*>(m_display));
}

// Finds the physical key only: a name that needs Shift gets no Shift press. Keycode 0 is no real
// key in X, so it covers both an unknown name and a keysym the current keyboard lacks.
unsigned XTestHands::code_of(std::string const& key) const
{
    KeySym const keysym = XStringToKeysym(key.c_str());
    KeyCode const code = keysym == NoSymbol ? 0 : XKeysymToKeycode(static_cast<Display*>(m_display), keysym);
    if (code == 0)
        throw std::invalid_argument("no key on this keyboard is called '" + key + "'");
    return code;
}

void XTestHands::send(std::string const& key, bool down)
{
    auto* display = static_cast<Display*>(m_display);
    XTestFakeKeyEvent(display, code_of(key), down ? True : False, CurrentTime);
    // Waits until the server has processed the stroke, so the time noted next is not merely when
    // it was queued.
    XSync(display, False);
    note(key, down);
}

void XTestHands::perform(std::vector<KeyMove> const& moves)
{
    auto* display = static_cast<Display*>(m_display);
    auto const begin = Clock::now();
    for (auto const& move : moves) {
        // Each stroke goes out as soon as the one before has been taken, and XTest's delay holds
        // it back on the server until its moment.
        auto const ahead = std::chrono::duration_cast<std::chrono::milliseconds>(begin + move.at - Clock::now());
        // The delay is relative to now: a stroke due at 190 ms and sent at 41 ms gets 149. One
        // already due gets CurrentTime, which is 0 and means no delay.
        XTestFakeKeyEvent(display, code_of(move.key), move.down ? True : False,
            ahead.count() > 0 ? static_cast<unsigned long>(ahead.count()) : CurrentTime);
        XSync(display, False);
        note(move.key, move.down);
    }
}

}
