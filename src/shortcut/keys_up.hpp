#pragma once

// What the text output needs of the keyboard: the physical keys of the shortcut that ended a
// dictation must be up before any injected key reaches the target, or the target reads the
// paste chord with Ctrl and Space still down (Ctrl+Ctrl+V, Ctrl+Shift+Insert) and typed
// letters as its own shortcuts. And the key hook must not take the program's own injected keys
// for the user's: the XTest road notes each key it sends, other roads mark the time they inject.
//
// The key state comes from the key hook, where it runs (it sees every key on X11). The shell's
// global-shortcut service and compositor bindings report no key state: the wait then says so
// and returns at once.
// On sway (wlroots) that is enough: the virtual keyboard the output types with is a keyboard of
// the seat of its own, and clients get the modifiers of the keyboard whose key came last, so
// the user's held Ctrl neither joins the chord nor makes typed letters shortcuts there.

#include "vesko-keys/listener/key_event.hpp"
#include "vesko-keys/x11/own_keys.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvid::shortcut {

// How long the output waits for the shortcut's keys; tests pass a shorter bound.
inline constexpr std::chrono::milliseconds kShortcutReleaseBound { 1000 };
// Keys injected through a road that cannot be told apart reach the key hook a little after the
// injection returned (Xwayland stamps them when the compositor forwards them).
inline constexpr std::chrono::milliseconds kInjectionEcho { 50 };

struct ShortcutRelease {
    enum class Outcome {
        Released,  // the shortcut's keys are up (or no shortcut key was involved)
        StillHeld, // the bound passed with some of them down
        Unknown,   // no key state is known here: nothing was waited for
    };
    Outcome outcome { Outcome::Unknown };
    // The user's modifiers physically down when the wait ended, whichever shortcut they belong
    // to; the output lets these go for its injected keys and puts them back afterwards.
    vesko::keys::Modifiers held;
    // `held` as X keysyms (Control_L, Shift_R, Alt_L, Super_L, ...), in a fixed order.
    std::vector<unsigned long> held_keysyms;
};

// Waits, woken by key events, until the keys of the dictation shortcut that fired last are up,
// at most `bound`. Call it before any text output: paste chord, typing, the selection copy,
// the auto-submit key.
ShortcutRelease wait_for_shortcut_release(std::chrono::milliseconds bound = kShortcutReleaseBound);

// The user's modifiers down right now; none when no key state is known.
std::optional<vesko::keys::Modifiers> held_modifiers();
std::vector<unsigned long> modifier_keysyms(vesko::keys::Modifiers);

// The one record of the process's own XTest key events: every XTest simulator notes its keys
// here as it sends them, and the key hook claims them, so that no injected key starts or stops
// a dictation while everyone else's XTest keys still count.
std::shared_ptr<vesko::keys::OwnXTestKeys> own_xtest_keys();

// For a road whose keys the key hook cannot tell from a keyboard's (a compositor's virtual
// keyboard, uinput): held for as long as it injects keys; the key hook ignores all input of that
// time (and `kInjectionEcho` after).
class InjectionMark {
public:
    InjectionMark();
    ~InjectionMark();
    InjectionMark(InjectionMark const&) = delete;
    InjectionMark& operator=(InjectionMark const&) = delete;

private:
    std::uint64_t m_id;
};

// For the key hook: whether input that moved at `at` falls in a marked injection.
bool injecting_at(std::chrono::steady_clock::time_point at);

// The shortcut side feeds these.
// The dictation shortcut whose event reached the coordinator last (none: not a key shortcut).
void note_dictation_shortcut(std::optional<vesko::keys::Hotkey>);
// The keys the user holds, from the key hook; none when the hook stops.
void publish_held_keys(std::optional<vesko::keys::HeldKeys>);
// How the key hook ends the keyboard grab of a swallowed press whose key is still down (true
// once it holds none): a wait that ends at its bound with the shortcut's key down calls it, so
// the output reaches the focused window and not the key hook. None: no key hook runs.
void set_keyboard_grab_end(std::function<bool()>);

}
