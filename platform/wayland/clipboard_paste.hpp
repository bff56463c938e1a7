#pragma once

// A text put on the clipboard for one paste chord, and the clipboard given back after it: the
// road both Wayland keyboards take for characters they cannot type.

#include "platform/clipboard/clipboard.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace korvid::platform::wayland {

// Offers `text`, sends `chord`, and waits up to `request_bound` for the focused window to ask
// for the text (then `settle` more, for it to finish reading). The clipboard gets back what it
// held in every case. The answer says whether the window asked; a failed chord is the error.
Result<bool> paste_through_clipboard(clipboard::Clipboard&, std::string const& text, std::function<Result<void>()> const& chord,
    std::chrono::milliseconds request_bound, std::chrono::milliseconds settle);

}
