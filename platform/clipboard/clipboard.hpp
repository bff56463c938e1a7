#pragma once

// The system clipboard (the X11 CLIPBOARD selection), and the PRIMARY selection that terminals
// paste from and that holds what is marked in them. Content lives as long as its owner: the
// process-wide service keeps ours alive and serves it on request. Reads of another owner's
// content are conversions with a time-out; content we own is answered from memory.

#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvid::platform::clipboard {

// One target of the clipboard with its data as the owner delivered it.
struct ClipboardFormat {
    std::string target;       // "image/png", "UTF8_STRING", ...
    std::string type;         // the type the data came in; the target when empty
    int format { 8 };         // 8, 16 or 32 bits per item
    std::vector<std::uint8_t> data;
    bool operator==(ClipboardFormat const&) const = default;
};

// What we put on the clipboard: fixed formats, and optionally a text rendered only when a
// reader asks for it.
struct ClipboardOffer {
    std::vector<ClipboardFormat> formats;
    // Answers every text target (UTF8_STRING, STRING, TEXT, text/plain...).
    std::function<std::string()> render_text;
    // Called on the service's thread for each request of a text target, before rendering.
    std::function<void()> on_text_request;
    // Called on the service's thread once the reader has taken the whole rendered text, where
    // the service can tell (Wayland: the pipe has drained). A toolkit that reads the text in its
    // own time (GTK on Wayland) drops a read still under way when the clipboard changes, so the
    // user's content goes back only after this.
    std::function<void()> on_text_taken;
    // Called once when another owner (or a newer offer of ours) replaces this one.
    std::function<void()> on_lost;
};

enum class Selection { Clipboard, Primary };

struct ReadLimits {
    std::size_t max_bytes { 64u * 1024 * 1024 };
};

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Every data target of the current content, in the owner's order, each within the limit;
    // targets that fail or are too large are left out. Empty when nobody owns the clipboard.
    // The error says the owner could not be asked at all.
    virtual Result<std::vector<ClipboardFormat>> read_all(ReadLimits = {}, Selection = Selection::Clipboard) = 0;
    // The content as UTF-8 text; an error when it holds no text or cannot be read.
    virtual Result<std::string> read_text(Selection = Selection::Clipboard) = 0;

    // Takes the selection with `offer`; returns once we own it.
    virtual Result<void> own(ClipboardOffer offer, Selection = Selection::Clipboard) = 0;
    // Replaces the content by the text alone, with no markers.
    Result<void> write_text(std::string text, Selection which = Selection::Clipboard)
    {
        ClipboardOffer offer;
        offer.render_text = [text = std::move(text)] { return text; };
        return own(std::move(offer), which);
    }
    // Leaves the selection with no owner: empty.
    virtual Result<void> clear(Selection = Selection::Clipboard) = 0;

    // Counts every change of the selection's owner, ours included, from the moment the service
    // started; a change made through this service is counted before the call returns.
    virtual std::uint32_t sequence_number(Selection = Selection::Clipboard) = 0;
};

struct ServiceOptions {
    std::string display;                                          // $DISPLAY when empty
    std::chrono::milliseconds conversion_timeout { 1000 };        // each request to another owner
    std::chrono::milliseconds transfer_timeout { 5000 };          // a large transfer left unfinished
};

// The process's X11 clipboard service: its own connection and thread.
Result<std::shared_ptr<Clipboard>> start_x11_clipboard(ServiceOptions = {});

// Targets that describe the selection rather than carry its content.
bool is_meta_target(std::string const& target);
bool is_text_target(std::string const& target);

}
