#pragma once

// The listener's state machine over abstract key input: which modifiers are held (each side
// apart), which modifier presses were swallowed and must have their release swallowed too, when
// a key or button completes a registered hotkey and is swallowed, and which events go out.
// The back end turns the windowing system's input into `RawInput` and carries out the decision;
// nothing here waits or touches the system, so the hook path never stalls here.
//
// Two inputs exist only on Windows (the left-Ctrl event generated for AltGr, and the listener's
// own injected menu-mask key) and one output (the menu mask); they stay part of the machine so
// that their rules are tested, while the X11 back end never produces or acts on them.

#include "vesko-keys/listener/key_event.hpp"

#include <functional>
#include <optional>

namespace vesko::keys {

struct RawInput {
    enum class Source : std::uint8_t { Modifier, Key, MouseButton };
    Source source { Source::Key };
    std::uint32_t modifier_flag { 0 }; // Modifier: the one side flag of this key
    std::optional<Key> key;            // Key and MouseButton; none for a key the library does not name
    bool pressed { false };
    bool altgr_fake_ctrl { false };    // Windows only: the left-Ctrl event generated for AltGr
    bool own_injection { false };      // Windows only: the listener's own menu-mask key
    // The modifiers physically held right now, where the back end can read them at the moment
    // of the input; reconciliation runs only when this is given.
    std::optional<Modifiers> physical;
    std::chrono::steady_clock::time_point at {}; // goes into the events this input causes
};

struct Decision {
    bool swallow { false };
    bool inject_menu_mask { false }; // Windows only: hide a swallowed Windows key or Alt
};

enum class SessionChange : std::uint8_t {
    Resumed,   // resume from suspend
    Connected, // console or remote connect
    Unlocked,
    Locked,
};

class ListenerCore {
public:
    using Sink = std::function<void(KeyEvent const&)>;

    // Without a blocking set nothing is ever swallowed.
    ListenerCore(Sink sink, BlockingSet* blocking_set);

    Decision on_input(RawInput const&);
    // A lock clears the held keys; the others clear them and ask for the hooks to be re-armed.
    // True when the back end should re-arm.
    bool on_session_change(SessionChange, Modifiers physical);
    // Sends the releases of tracked modifiers that are no longer down, in the fixed order.
    void reconcile(Modifiers physical, std::chrono::steady_clock::time_point at = {});

    Modifiers modifiers() const { return m_modifiers; }
    Modifiers swallowed() const { return m_swallowed; }

private:
    Decision on_modifier(RawInput const&);
    Decision on_key(RawInput const&);
    void reset_mask_when_released();

    Sink m_sink;
    BlockingSet* m_blocking_set;
    Modifiers m_modifiers;
    Modifiers m_swallowed;
    bool m_altgr_ctrl { false };
    bool m_mask_sent { false };
};

}
