/*
 * Keeps log records in memory for a test to look at after the code it drives has run. Construction
 * installs a sink that appends under a mutex, and readers get copies taken under the same mutex,
 * so other threads may go on logging meanwhile. Destruction puts an empty sink in place.
 */
#pragma once

// Collects every log record of the test process.

#include "utils/logging.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace korvid::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture()
    {
        log::set_record_sink([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            // The views are copied into strings, since a record outlives the call that delivers
            // it.
            m_records.push_back({ level, std::string(target), std::string(message) });
        });
    }
    // The sink holds `this`, so it has to be replaced before the members go.
    ~LogCapture() { log::set_record_sink([](log::Level, std::string_view, std::string_view) {}); }

    std::vector<LogRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // Messages that contain `part`, in order.
    std::vector<std::string> matching(std::string_view part) const
    {
        std::vector<std::string> found;
        // records() locks and hands back a copy; holding the mutex here too would lock it twice on
        // one thread.
        for (auto const& record : records())
            if (record.message.find(part) != std::string::npos)
                found.push_back(record.message);
        return found;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}
