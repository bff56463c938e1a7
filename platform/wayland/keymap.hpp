#pragma once

// Keymaps of our own for the virtual keyboard: each keysym on a key of its own with a single
// level, so no held modifier changes the character a key gives. Key i is evdev code i + 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvid::platform::wayland {

// XKB keycodes 9..255: Xwayland, which every X client behind it reads, takes none above 255.
inline constexpr std::size_t kMaxKeymapKeys = 247;

// The keysym that types one code point; line feed and tab are the Return and Tab keys.
std::uint32_t keysym_for_character(char32_t);

// The XKB text of a keymap holding `keysyms` in order; modifier keysyms carry their modifier.
std::string keymap_text(std::vector<std::uint32_t> const& keysyms);

}
