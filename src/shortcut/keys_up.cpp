/*
 * Holds back text output until the keys of the last dictation shortcut are up, and tells the
 * program's own injected keys from the user's by time. The key hook publishes the held keys and
 * the handler notes the shortcut, both into one locked record whose changes wake the waiting
 * output. Injection windows are kept in a second record with its own lock: an `InjectionMark`
 * opens one for its lifetime, and `injecting_at` compares event times with them.
 */
#include "shortcut/keys_up.hpp"

#include "utils/logging.hpp"

#include <X11/keysym.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace korvid::shortcut {

using vesko::keys::HeldKeys;
using vesko::keys::Hotkey;
using vesko::keys::Modifiers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::shortcut";

struct KeyState {
    std::mutex mutex;
    std::condition_variable changed;
    // None means that no key state is known, which is different from a state with no keys down.
    std::optional<HeldKeys> held;
    std::optional<Hotkey> last_shortcut;
    std::function<bool()> end_grab;
};

KeyState& key_state()
{
    static KeyState state;
    return state;
}

// One remaining key is enough: for Ctrl+Space with Space already up, a held Ctrl still counts as
// down. Modifiers are compared by family, so the Ctrl on the other side counts too.
bool shortcut_down(HeldKeys const& held, Hotkey const& hotkey)
{
    if (hotkey.key && held.holds(*hotkey.key))
        return true;
    for (auto family : { Modifiers::CMD, Modifiers::SHIFT, Modifiers::CTRL, Modifiers::OPT })
        if (hotkey.modifiers.intersects(family) && held.modifiers.intersects(family))
            return true;
    return false;
}

struct Window {
    std::uint64_t id;
    Clock::time_point begin;
    // Empty for as long as the injection is running.
    std::optional<Clock::time_point> end;
};

struct Marks {
    std::mutex mutex;
    std::deque<Window> windows;
    std::uint64_t next_id { 1 };
};

Marks& marks()
{
    static Marks state;
    return state;
}

}

ShortcutRelease wait_for_shortcut_release(std::chrono::milliseconds bound)
{
    auto& state = key_state();
    auto const began = Clock::now();
    std::unique_lock lock(state.mutex);
    ShortcutRelease result;
    // Reads the shared state, so it may only be called with the mutex held.
    auto const down = [&] { return state.held && state.last_shortcut && shortcut_down(*state.held, *state.last_shortcut); };
    if (!state.held)
        return result; // the shortcut service reports no key state
    // The deadline is fixed from `began`, so repeated key events do not extend the wait. Losing
    // the key state also ends it, since `down` is then false.
    state.changed.wait_until(lock, began + bound, [&] { return !down(); });
    // The hook may have stopped during the wait; the outcome then stays `Unknown`.
    if (!state.held)
        return result;
    result.outcome = down() ? ShortcutRelease::Outcome::StillHeld : ShortcutRelease::Outcome::Released;
    result.held = state.held->modifiers.without(Modifiers::FN);
    // Copied under the lock but called after it is released: a callback that published key state
    // would otherwise block on this same mutex.
    auto const end_grab = result.outcome == ShortcutRelease::Outcome::StillHeld ? state.end_grab : std::function<bool()> {};
    lock.unlock();
    result.held_keysyms = modifier_keysyms(result.held);
    if (result.outcome == ShortcutRelease::Outcome::StillHeld) {
        log::warn(kLogTarget, "The shortcut's keys are still down after {} ms; the output goes out without them",
            bound.count());
        // The key hook swallowed the press of a key still down and holds the keyboard until it
        // goes up: the output would reach the hook instead of the target.
        if (end_grab && !end_grab())
            log::warn(kLogTarget, "The key hook did not let go of the keyboard; the output may not reach the target");
    }
    else if (auto const waited = Clock::now() - began; waited >= std::chrono::milliseconds(1))
        log::debug(kLogTarget, "Output waited {} ms for the shortcut's keys to be let go",
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    return result;
}

std::optional<Modifiers> held_modifiers()
{
    auto& state = key_state();
    std::lock_guard lock(state.mutex);
    if (!state.held)
        return std::nullopt;
    return state.held->modifiers.without(Modifiers::FN);
}

std::vector<unsigned long> modifier_keysyms(Modifiers held)
{
    // The table order is the result order, not the order of pressing: right Ctrl with left Shift
    // gives Control_R, then Shift_L.
    static constexpr std::pair<std::uint32_t, unsigned long> kKeysyms[] = {
        { Modifiers::CTRL_LEFT, XK_Control_L }, { Modifiers::CTRL_RIGHT, XK_Control_R },
        { Modifiers::SHIFT_LEFT, XK_Shift_L }, { Modifiers::SHIFT_RIGHT, XK_Shift_R },
        { Modifiers::OPT_LEFT, XK_Alt_L }, { Modifiers::OPT_RIGHT, XK_Alt_R },
        { Modifiers::CMD_LEFT, XK_Super_L }, { Modifiers::CMD_RIGHT, XK_Super_R },
    };
    std::vector<unsigned long> keysyms;
    for (auto [flag, keysym] : kKeysyms)
        if (held.contains(flag))
            keysyms.push_back(keysym);
    return keysyms;
}

std::shared_ptr<vesko::keys::OwnXTestKeys> own_xtest_keys()
{
    static auto const keys = std::make_shared<vesko::keys::OwnXTestKeys>();
    return keys;
}

InjectionMark::InjectionMark()
{
    auto& state = marks();
    std::lock_guard lock(state.mutex);
    // The destructor finds its window by this id, because marks can overlap and removals at the
    // front shift the positions.
    m_id = state.next_id++;
    state.windows.push_back({ m_id, Clock::now(), std::nullopt });
}

InjectionMark::~InjectionMark()
{
    // Removal works from the front only, so a window still open there keeps the closed ones behind
    // it until it ends.
    auto& state = marks();
    std::lock_guard lock(state.mutex);
    auto const now = Clock::now();
    for (auto& window : state.windows)
        if (window.id == m_id)
            window.end = now;
    // Closed windows are kept while the key hook may still read input of their time.
    while (!state.windows.empty() && state.windows.front().end
        && *state.windows.front().end + std::chrono::seconds(10) < now)
        state.windows.pop_front();
}

bool injecting_at(Clock::time_point at)
{
    auto& state = marks();
    std::lock_guard lock(state.mutex);
    // A window from 1000 ms to 1200 ms covers stamps from 998 ms to 1250 ms with the margins; an
    // open one has no upper limit.
    for (auto const& window : state.windows) {
        // The server stamps in whole milliseconds: an injection right after the mark began may
        // carry a stamp a millisecond before it.
        if (at + std::chrono::milliseconds(2) >= window.begin && (!window.end || at <= *window.end + kInjectionEcho))
            return true;
    }
    return false;
}

void note_dictation_shortcut(std::optional<Hotkey> hotkey)
{
    auto& state = key_state();
    {
        std::lock_guard lock(state.mutex);
        state.last_shortcut = hotkey;
    }
    // A wait in progress tests against the new shortcut from now on, so it has to look again.
    state.changed.notify_all();
}

void set_keyboard_grab_end(std::function<bool()> end_grab)
{
    auto& state = key_state();
    std::lock_guard lock(state.mutex);
    // Wakes nobody, because the wait condition does not depend on it; it is read once the wait is
    // over.
    state.end_grab = std::move(end_grab);
}

void publish_held_keys(std::optional<HeldKeys> held)
{
    auto& state = key_state();
    {
        std::lock_guard lock(state.mutex);
        // Storing none also ends a wait in progress, so output is not held up for the full bound
        // when the hook stops.
        state.held = held;
    }
    state.changed.notify_all();
}

}
