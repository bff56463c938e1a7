#pragma once

// Collects the log records of the test process while it lives.

#include "utils/logging.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    struct Options {
        std::string target;      // only this target's records; empty: every record
        bool debug_mode { false }; // turn debug mode on while alive (transcripts are logged unredacted)
    };
    LogCapture() : LogCapture(Options {}) {}
    explicit LogCapture(Options);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogRecord> records() const;
    // Messages of one level, in order.
    std::vector<std::string> messages(log::Level) const;
    // Messages that contain `part`, in order.
    std::vector<std::string> matching(std::string_view part) const;
    // Messages that start with `prefix`.
    int count(std::string_view prefix) const;
    bool contains(log::Level, std::string_view message, std::string_view target) const;
    bool contains_text(std::string_view fragment) const;
    // Every message, each followed by a line break.
    std::string all_text() const;
    // Runs `action` on the logging thread for every later message that contains `part`.
    void on_message(std::string part, std::function<void()> action);
    void clear();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    bool m_debug_mode;
};

}
