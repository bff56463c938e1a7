#pragma once

// How X11 key codes and pointer buttons read as the library's modifier flags and keys.
// Punctuation keys follow their physical position (the evdev code behind the key code), so a
// hotkey names the same key on every layout; everything else follows the unshifted key symbol.

#include "vesko-keys/hotkey/hotkey.hpp"

#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <vector>

namespace vesko::keys::x11 {

struct KeyClass {
    std::uint32_t modifier_flag { 0 }; // a modifier key: its one side flag
    std::optional<Key> key;            // any other key the library names
};

class Keymap {
public:
    // Reads the connection's current keyboard mapping.
    void load(Display*);

    KeyClass const& classify(unsigned keycode) const { return m_classes[keycode & 0xff]; }
    std::vector<unsigned> keycodes_for_key(Key) const;
    std::vector<unsigned> keycodes_for_modifier(std::uint32_t flag) const;
    // The side flags of the modifier keys down in an XQueryKeymap vector.
    Modifiers held_modifiers(char const keys[32]) const;
    // The core modifier bits (ShiftMask, Mod1Mask, ...) that a held modifier key of one of these
    // side flags sets in an event's state, one entry per distinct value; keys outside the
    // modifier map set none and are left out.
    std::vector<unsigned> state_masks(std::uint32_t side_flags) const;
    // The bit of Num_Lock, which like Caps Lock may be set in any event's state.
    unsigned num_lock_mask() const { return m_num_lock_mask; }

private:
    std::array<KeyClass, 256> m_classes {};
    std::array<unsigned, 256> m_state_masks {};
    unsigned m_num_lock_mask { 0 };
};

// The side flag of a modifier key symbol, or 0.
std::uint32_t modifier_flag_for_keysym(unsigned long keysym);
// The key of an unshifted key symbol (and, for punctuation, its physical code), or none.
std::optional<Key> key_for_keysym(unsigned long keysym, unsigned keycode);
// The library's key for a pointer button (1 left, 2 middle, 3 right, 8 back, 9 forward).
std::optional<Key> key_for_button(unsigned button);
std::optional<unsigned> button_for_key(Key);

}
