#pragma once

// Keymaps of our own for the virtual keyboard: each keysym on a key of its own with a single
// level, so no held modifier changes the character a key gives. Key i of a keymap sits at the
// evdev code `keymap_code(i)`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvid::platform::wayland {

// The keys every keymap of ours starts with, at the codes a US keyboard has them: modifiers,
// Return, Tab and the other editing keys, the space bar and the letters a to z. Chords and held
// keys keep their meaning across keymap changes, and a target that reads the key's position
// (Chromium for a character it has no key code for) sees the letter's own key.
std::vector<std::uint32_t> const& base_keysyms();

// How many keys a keymap of ours holds: the base keys, then the other keys of the typing block
// and the keypad. Never a function, media or power key, which a target takes for a shortcut
// whatever keysym it carries (Chromium opens its help for the code of F1).
std::size_t keymap_capacity();
std::uint32_t keymap_code(std::size_t index);

// The keysym that types one code point; line feed and tab are the Return and Tab keys.
std::uint32_t keysym_for_character(char32_t);

// The XKB text of a keymap holding `keysyms` in order; modifier keysyms carry their modifier.
std::string keymap_text(std::vector<std::uint32_t> const& keysyms);

}
