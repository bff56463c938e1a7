#pragma once

// A saved copy of every clipboard target, taken before a transient write and put back after
// it. Restored content carries the history-exclusion markers, so histories that recorded it
// once do not record it again.

#include "clipboard/text_output.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "utils/result.hpp"

#include <optional>
#include <vector>

namespace korvid::clipboard_snapshot {

inline constexpr char kLogTarget[] = "korvid_app_lib::korvid::clipboard_snapshot::imp";
inline constexpr std::size_t kMaxFormatBytes = 64u * 1024 * 1024;

using SnapshotFormat = platform::clipboard::ClipboardFormat;

struct ClipboardSnapshot {
    std::vector<SnapshotFormat> formats;
    bool empty() const { return formats.empty(); }
};

// None when the clipboard's owner could not be asked; a warning is logged then.
std::optional<ClipboardSnapshot> capture(clipboard::TextOutput const&);
// Puts the snapshot back; an empty one leaves the clipboard empty and unmarked. Logs its own
// warning on failure.
void restore(clipboard::TextOutput const&, ClipboardSnapshot);
// The same, reporting the failure instead of logging it.
Result<void> write_back(platform::clipboard::Clipboard&, ClipboardSnapshot,
    platform::clipboard::Selection = platform::clipboard::Selection::Clipboard);

}
