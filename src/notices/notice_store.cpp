/*
 * Keeps the active notices, newest first with at most one per source, and passes changes on to the
 * event emitter, the tray and an overlay. Raising and clearing alter the list and emit under
 * m_mutex, then request the tray sync once it is released. The overlay and the tray callback are
 * held in m_links under a separate lock.
 */
#include "notices/notice_store.hpp"

#include "events/send.hpp"
#include "utils/logging.hpp"

#include <algorithm>

namespace korvid::notices {

// A null emitter is replaced by one that does nothing, so m_events can be used without a test.
NoticeStore::NoticeStore(std::shared_ptr<events::EventEmitter> events)
    : m_events(events ? std::move(events) : std::make_shared<events::NullEventEmitter>())
{
}

void NoticeStore::attach_overlay(std::shared_ptr<NoticeOverlay> overlay)
{
    m_links.with_locked([&](Links& links) { links.overlay = std::move(overlay); });
}

void NoticeStore::attach_tray_sync(std::function<void()> sync)
{
    m_links.with_locked([&](Links& links) { links.tray_sync = std::move(sync); });
}

void NoticeStore::raise_notice(Notice const& notice)
{
    if (notice.source == NoticeSource::Dictation) {
        // The pointer is copied out, so the overlay is called without the links lock and stays
        // alive during the call.
        if (auto overlay = m_links.with_locked([](Links const& links) { return links.overlay; }))
            overlay->present_notice(notice);
    }
    raise(notice);
}

void NoticeStore::raise(Notice const& notice)
{
    {
        std::lock_guard lock(m_mutex);
        // The new notice replaces the one of its source and goes to the front: [model, file]
        // becomes [file, model] after a new file notice.
        std::erase_if(m_notices, [&](Notice const& held) { return held.source == notice.source; });
        m_notices.insert(m_notices.begin(), notice);
        // Under the lock, so the web views see the changes in the order they happened.
        emit_notices_changed(notice);
    }
    request_tray_sync();
}

void NoticeStore::clear(NoticeSource source, NoticeCodeFilter filter)
{
    {
        std::lock_guard lock(m_mutex);
        // Nothing matched, so neither an event nor a tray sync is due.
        if (!remove_matching(source, filter))
            return;
        emit_notices_changed(std::nullopt);
    }
    // Outside the lock, so the callback may call active() without a deadlock.
    request_tray_sync();
}

bool NoticeStore::remove_matching(NoticeSource source, NoticeCodeFilter filter)
{
    return std::erase_if(m_notices, [&](Notice const& held) { return held.source == source && filter.matches(held.code); }) > 0;
}

std::vector<Notice> NoticeStore::active() const
{
    std::lock_guard lock(m_mutex);
    return m_notices;
}

void NoticeStore::dismiss_overlay_notice()
{
    if (auto overlay = m_links.with_locked([](Links const& links) { return links.overlay; }))
        overlay->dismiss_notice();
}

// The caller must hold m_mutex, as the whole list is copied into the payload.
void NoticeStore::emit_notices_changed(std::optional<Notice> raised)
{
    auto sent = events::send<events::NoticesChanged>(*m_events, NoticesChanged { m_notices, std::move(raised) });
    if (!sent)
        log::warn(kNoticesLogTarget, "Failed to emit notices-changed: {}", sent.error().message());
}

void NoticeStore::request_tray_sync()
{
    if (auto sync = m_links.with_locked([](Links const& links) { return links.tray_sync; }))
        sync();
}

}
