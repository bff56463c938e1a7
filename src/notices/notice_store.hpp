#pragma once

// The active notices, at most one per source, newest first. Raising replaces the slot of its
// source, tells every web view with "notices-changed" and asks the tray to refresh; a dictation
// notice is also shown in the recording overlay. Callable from any thread; nothing here fails.

#include "events/event_emitter.hpp"
#include "notices/notice.hpp"
#include "utils/guarded.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvid::notices {

inline constexpr char kNoticesLogTarget[] = "korvid_app_lib::notices";

// What a dictation notice does to the recording overlay; the overlay implements it.
class NoticeOverlay {
public:
    virtual ~NoticeOverlay() = default;
    // Hides the overlay when it is disabled, otherwise shows the notice in it (handed to the
    // main thread). Runs before the store learns of the notice, never under the store's lock.
    virtual void present_notice(Notice const&) = 0;
    // Hides the overlay when it still shows the notice last put there.
    virtual void dismiss_notice() = 0;
};

class NoticeStore {
public:
    explicit NoticeStore(std::shared_ptr<events::EventEmitter>);

    // The overlay and the tray are created after the store; until then raising skips them.
    void attach_overlay(std::shared_ptr<NoticeOverlay>);
    void attach_tray_sync(std::function<void()>);

    // The one way a subsystem reports a notice: a dictation notice also goes to the overlay.
    void raise_notice(Notice const&);
    // The same but for the overlay, which is left alone: it may show a dictation in progress.
    void raise_notice_without_overlay(Notice const&);
    // Removes the notice of `source` when the filter matches its code; tells the web views and
    // the tray only when something was removed.
    void clear(NoticeSource, NoticeCodeFilter);

    // A copy of the store, newest first.
    std::vector<Notice> active() const;
    // The overlay's click on its notice card; the store keeps the notice.
    void dismiss_overlay_notice();

private:
    struct Links {
        std::shared_ptr<NoticeOverlay> overlay;
        std::function<void()> tray_sync;
    };

    // The in-list step of `clear`, under the store lock.
    bool remove_matching(NoticeSource, NoticeCodeFilter);
    void emit_notices_changed(std::optional<Notice> raised);
    void request_tray_sync();

    std::shared_ptr<events::EventEmitter> m_events;
    mutable std::mutex m_mutex;
    std::vector<Notice> m_notices;
    utils::Guarded<Links> m_links;
};

}
