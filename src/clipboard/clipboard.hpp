#pragma once

// The small clipboard pieces that the paste, its transaction and the selection copy share:
// the history-exclusion markers and the plain text write.

#include "clipboard/text_output.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "utils/result.hpp"

#include <string>
#include <vector>

namespace korvid::clipboard {

inline constexpr char kLogTarget[] = "korvid_app_lib::clipboard";

// The targets that keep clipboard histories and monitors away from transient content: the
// three registered markers (4-byte little-endian values) and KDE's password-manager hint.
std::vector<platform::clipboard::ClipboardFormat> privacy_formats();

// Writes the text with no markers; "Failed to write to clipboard: {}" on failure.
Result<void> write_text_via_plugin(TextOutput const&, std::string text);

}
