#pragma once

// What the managers send out, kept for the tests to read: every event, and every change of a
// real notice store.

#include "events/event_emitter.hpp"
#include "notices/notice_store.hpp"
#include "utils/json.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

namespace korvid::testing {

// Records every emitted event; can be told to fail like a shell without web views, or to throw
// on one event as a broken bridge would.
class RecordingEvents final : public events::EventEmitter {
public:
    struct Event {
        std::string name;
        Json payload;
        std::optional<std::string> window {}; // none: to every web view
    };

    Result<void> emit(std::string_view name, Json const& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return Error(*m_failure);
        if (m_throw_on && *m_throw_on == name)
            throw std::runtime_error("the bridge broke on " + std::string(name));
        m_events.push_back({ std::string(name), payload });
        return {};
    }
    Result<void> emit_to(std::string_view window, std::string_view name, Json const& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return Error(*m_failure);
        m_events.push_back({ std::string(name), payload, std::string(window) });
        return {};
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The payloads of one event, in order.
    std::vector<Json> events(std::string_view name) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Json> payloads;
        for (auto const& event : m_events) {
            if (event.name == name)
                payloads.push_back(event.payload);
        }
        return payloads;
    }
    std::size_t count(std::string_view name) const { return events(name).size(); }
    void fail_with(std::optional<std::string> error)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(error);
    }
    void throw_on(std::optional<std::string> name)
    {
        std::lock_guard lock(m_mutex);
        m_throw_on = std::move(name);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_throw_on;
};

// A real notice store whose "notices-changed" events and overlay requests are kept.
class RecordingNotices {
public:
    RecordingNotices() { m_store->attach_overlay(m_overlay); }

    std::shared_ptr<notices::NoticeStore> const& store() const { return m_store; }

    // The "raised" of each "notices-changed", in order: none for a clear.
    std::vector<std::optional<notices::Notice>> changes() const
    {
        std::vector<std::optional<notices::Notice>> changes;
        for (auto const& payload : m_events->events("notices-changed"))
            changes.push_back(payload["raised"].is_null() ? std::nullopt : std::optional(notice_from_json(payload["raised"])));
        return changes;
    }
    // The notices raised (into the store, with or without the overlay), in order.
    std::vector<notices::Notice> raised() const
    {
        std::vector<notices::Notice> raised;
        for (auto const& change : changes()) {
            if (change)
                raised.push_back(*change);
        }
        return raised;
    }
    // The notices that went to the overlay too.
    std::vector<notices::Notice> overlaid() const
    {
        std::lock_guard lock(m_overlay->mutex);
        return m_overlay->notices;
    }

    static notices::Notice notice_from_json(Json const& json)
    {
        return { *notices::notice_code_from_name(json["code"].get<std::string>()),
            json["level"] == "error" ? notices::NoticeLevel::Error : notices::NoticeLevel::Warning,
            *notices::notice_source_from_name(json["source"].get<std::string>()),
            json["detail"].is_null() ? std::nullopt : std::optional<std::string>(json["detail"].get<std::string>()) };
    }

private:
    struct Overlay final : notices::NoticeOverlay {
        void present_notice(notices::Notice const& notice) override
        {
            std::lock_guard lock(mutex);
            notices.push_back(notice);
        }
        void dismiss_notice() override { }
        std::mutex mutex;
        std::vector<notices::Notice> notices;
    };

    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    std::shared_ptr<notices::NoticeStore> m_store = std::make_shared<notices::NoticeStore>(m_events);
    std::shared_ptr<Overlay> m_overlay = std::make_shared<Overlay>();
};

}
