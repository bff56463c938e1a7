/*
 * Copies the clipboard's formats into a snapshot and later offers them again with the privacy
 * formats added. The snapshot is moved along and consumed, so each one can be put back once.
 */
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "clipboard/clipboard.hpp"
#include "utils/logging.hpp"

namespace korvid::clipboard_snapshot {

std::optional<ClipboardSnapshot> capture(clipboard::TextOutput const& app)
{
    // A missing clipboard takes the same path as a failed read.
    auto formats = app.clipboard ? app.clipboard->read_all({ kMaxFormatBytes })
                                 : Result<std::vector<SnapshotFormat>>(Error("no clipboard"));
    if (!formats) {
        log::warn(kLogTarget, "Korvid: Zwischenablage nicht zu öffnen, keine Sicherung");
        return std::nullopt;
    }
    return ClipboardSnapshot { std::move(formats).value() };
}

Result<void> write_back(platform::clipboard::Clipboard& clipboard, ClipboardSnapshot snapshot,
    platform::clipboard::Selection which)
{
    if (snapshot.empty())
        return clipboard.clear(which);
    platform::clipboard::ClipboardOffer offer;
    offer.formats = clipboard::privacy_formats();
    // Formats without data are skipped; if none has data, the markers alone are offered.
    for (auto& format : snapshot.formats)
        if (!format.data.empty())
            offer.formats.push_back(std::move(format));
    return clipboard.own(std::move(offer), which);
}

void restore(clipboard::TextOutput const& app, ClipboardSnapshot snapshot)
{
    // Success here means the offer was accepted.
    if (!app.clipboard || !write_back(*app.clipboard, std::move(snapshot)))
        log::warn(kLogTarget, "Korvid: Zwischenablage nicht zu öffnen, alter Inhalt nicht zurückgeschrieben");
}

}
