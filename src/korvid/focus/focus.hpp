#pragma once

// Return to the start window: the window (and text field) where a dictation began gets the
// focus back just before the paste, and afterwards the focus goes back to the window the user
// had moved to. Two process-wide slots carry those windows from the start of a dictation to
// its end.

#include "clipboard/text_output.hpp"
#include "platform/focus/window_system.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace korvid::focus {

inline constexpr char kLogTarget[] = "korvid_app_lib::korvid::focus";
inline constexpr auto kActivationWait = std::chrono::milliseconds(400);
inline constexpr auto kActivationPoll = std::chrono::milliseconds(10);
inline constexpr auto kActivationSettle = std::chrono::milliseconds(60);
inline constexpr auto kReturnAfterPasteDelay = std::chrono::milliseconds(350);

using platform::focus::WindowId;

struct StartWindow {
    WindowId window;
    std::optional<WindowId> control;
    bool operator==(StartWindow const&) const = default;
};

// (`paste_into_start_field`, `return_after_paste`), read afresh.
std::pair<bool, bool> focus_settings(clipboard::TextOutput const&);

// At the start of a dictation: remembers the window in front and its focused field, and
// forgets the window of the previous dictation's return.
void remember_start_window(clipboard::TextOutput const&);
// Just before the paste: brings the start window back when the user has moved away.
void return_to_start_window(clipboard::TextOutput const&);
// After the paste: back to the window the user had moved to, when that is wanted.
void return_after_paste(clipboard::TextOutput const&);

// Activates the window and focuses the control inside it; true when the window is in front
// at the end.
bool activate_window(clipboard::TextOutput const&, WindowId window, std::optional<WindowId> control);

// The slots, for the dictation's start and end and for tests.
std::optional<StartWindow> start_window();
void set_start_window(std::optional<StartWindow>);
std::optional<WindowId> return_window();
std::optional<WindowId> take_return_window();

}
