#pragma once

// What the listener reports, and the set of hotkeys whose input it swallows.

#include "vesko-keys/hotkey/hotkey.hpp"
#include "vesko-keys/hotkey/poison_mutex.hpp"

#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_set>

namespace vesko::keys {

struct KeyEvent {
    static constexpr std::uint32_t kKeyKind = 0;      // a key or mouse button went down or up
    static constexpr std::uint32_t kModifierKind = 1; // a modifier changed

    std::uint32_t kind { kKeyKind };
    std::uint32_t changed_modifier { 0 }; // the one flag that changed (modifier kind)
    Modifiers modifiers;                  // the tracked modifiers after the change
    bool is_key_down { false };
    std::uint8_t key { kNoKey };          // kNoKey for a modifier change
    // When the key moved, by the system's own time stamp of the input where the back end can
    // read it on this machine's steady clock, else when the listener read it. Tap or hold is
    // judged from these, not from when a slower thread got round to the event.
    std::chrono::steady_clock::time_point at {};

    // The same change of the same key, whenever it happened.
    bool operator==(KeyEvent const& other) const
    {
        return kind == other.kind && changed_modifier == other.changed_modifier && modifiers == other.modifiers
            && is_key_down == other.is_key_down && key == other.key;
    }
};

// The keys a person holds down right now: injected input (XTest, or input during an injection
// the program marked) is not part of it.
struct HeldKeys {
    Modifiers modifiers;
    std::bitset<kKeyCount> keys;

    bool holds(Key key) const { return keys.test(static_cast<std::size_t>(key)); }
    bool operator==(HeldKeys const&) const = default;
};

// Shared by the manager (which changes it) and the listener (which only looks things up). The
// generation grows with every change, so the listener's back end knows when to redo its grabs.
struct BlockingSetValue {
    std::unordered_set<Hotkey, HotkeyHash> hotkeys;
    // Written by the listener's back end: hotkeys whose own key combination another program
    // holds, so their input still reaches the focused window.
    std::unordered_set<Hotkey, HotkeyHash> taken;
    std::uint64_t generation { 0 };
};
using BlockingSet = PoisonableMutex<BlockingSetValue>;

// The matching rule between a hotkey's required modifiers and the held ones.
bool modifiers_match(Modifiers required, Modifiers current);

// True when some hotkey of the set has this key (no key only matching no key) and its modifiers
// match; false without a set or with a poisoned one.
bool blocking_set_matches(BlockingSet* set, Modifiers current, std::optional<Key> key);

}
