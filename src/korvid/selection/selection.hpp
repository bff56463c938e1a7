#pragma once

// Command mode's view of the marked text: the target copies its selection (Control+C), the
// change of the clipboard is awaited, the text read and the user's clipboard written back. A
// terminal gets no Control+C: its marked text is the PRIMARY selection.

#include "clipboard/input.hpp"
#include "clipboard/text_output.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace korvid::selection {

inline constexpr char kLogTarget[] = "korvid_app_lib::korvid::selection";
inline constexpr auto kChangePoll = std::chrono::milliseconds(20);
inline constexpr auto kChangeLimit = std::chrono::milliseconds(400);
inline constexpr auto kReadDelay = std::chrono::milliseconds(30);
inline constexpr auto kCopyHold = std::chrono::milliseconds(30);

// Blocking; none when nothing usable was copied. The text is returned as read, not trimmed.
std::optional<std::string> copy_selection(clipboard::TextOutput const&);

// Main-thread action: Control+C with every modifier of the shortcut released first.
void send_copy_chord(clipboard::TextOutput const&, clipboard::input::Reply);

}
