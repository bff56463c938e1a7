#pragma once

// What the managers send out, kept for the tests to read: every event, and every notice raised,
// stored or cleared.

#include "events/event_emitter.hpp"
#include "notices/notice.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvid::testing {

// Records every emitted event; can be told to fail like a shell without web views.
class RecordingEvents final : public events::EventEmitter {
public:
    struct Event {
        std::string name;
        Json payload;
    };

    Result<void> emit(std::string_view name, Json const& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return Error(*m_failure);
        m_events.push_back({ std::string(name), payload });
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

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::optional<std::string> m_failure;
};

class RecordingNotices final : public notices::NoticeSink {
public:
    enum class Kind { Raise, Store, Clear };
    struct Record {
        Kind kind;
        std::optional<notices::Notice> notice; // raise and store
        notices::NoticeSource source;
        std::optional<notices::NoticeCode> code; // clear: none for any code
    };

    void raise_notice(notices::Notice const& notice) override { add({ Kind::Raise, notice, notice.source, notice.code }); }
    void store_notice(notices::Notice const& notice) override { add({ Kind::Store, notice, notice.source, notice.code }); }
    void clear_notice(notices::NoticeSource source, notices::NoticeCodeFilter filter) override
    {
        add({ Kind::Clear, std::nullopt, source, filter.code() });
    }

    std::vector<Record> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // The notices raised (with the overlay), in order.
    std::vector<notices::Notice> raised() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<notices::Notice> notices;
        for (auto const& record : m_records) {
            if (record.kind == Kind::Raise)
                notices.push_back(*record.notice);
        }
        return notices;
    }

private:
    void add(Record record)
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(std::move(record));
    }

    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

}
