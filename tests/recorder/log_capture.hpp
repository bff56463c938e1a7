/*
 * Hooks into the global log forwarder and stores each message it receives until the object is
 * destroyed, so a test can count them by prefix.
 */
#pragma once

#include "utils/logging.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::recorder::testing {

// Captures the log lines of the capture engine for the test's lifetime.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture()
    {
        korvid::log::set_debug_mode(true);
        korvid::log::set_file_log_level(5);
        korvid::log::set_webview_forwarder([this](korvid::log::Level, std::string_view, std::string_view message) {
            // Messages may arrive from other threads while a test is counting.
            std::lock_guard lock(mutex);
            lines.emplace_back(message);
        });
    }
    ~LogCapture()
    {
        // Detached first, because the forwarder holds `this`.
        korvid::log::set_webview_forwarder(nullptr);
        korvid::log::set_debug_mode(false);
    }
    // An empty prefix counts every line.
    int count(std::string_view prefix)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto const& line : lines)
            n += line.starts_with(prefix);
        return n;
    }
};

}
