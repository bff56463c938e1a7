/*
 * Lends the clipboard to one paste: it saves the contents, offers the text, sends the chord, waits
 * for a request and then restores. If the text cannot be offered, it returns before the chord is
 * sent.
 */
#include "platform/wayland/clipboard_paste.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace korvid::platform::wayland {

Result<bool> paste_through_clipboard(clipboard::Clipboard& board, std::string const& text, std::function<Result<void>()> const& chord,
    std::chrono::milliseconds request_bound, std::chrono::milliseconds settle)
{
    auto previous = board.read_all();
    struct Asked {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked { false };
    };
    // Shared with the callback, because the clipboard may hold the offer longer than this call
    // lasts.
    auto asked = std::make_shared<Asked>();
    clipboard::ClipboardOffer offer;
    offer.render_text = [text] { return text; };
    offer.on_text_request = [asked] {
        {
            std::lock_guard lock(asked->mutex);
            asked->asked = true;
        }
        asked->changed.notify_all();
    };
    TRY(board.own(std::move(offer)));
    auto const sent = chord();
    bool taken = false;
    if (sent) {
        std::unique_lock lock(asked->mutex);
        // The flag is tested before waiting, so a request that came during the chord still counts.
        taken = asked->changed.wait_for(lock, request_bound, [&] { return asked->asked; });
    }
    if (taken)
        std::this_thread::sleep_for(settle);
    if (previous && !previous->empty()) {
        clipboard::ClipboardOffer old;
        old.formats = std::move(previous).value();
        (void)board.own(std::move(old));
    } else {
        (void)board.clear();
    }
    // Returned only now, so that a failed chord still gets the clipboard restored.
    TRY(sent);
    return taken;
}

}
