#pragma once

#include "managers/history/history_manager.hpp"
#include "managers/history/log_target.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvid::managers::history::testing {

using korvid::testing::TempDir;

using RecordingSink = korvid::testing::RecordingEvents;

// Every record of this process while alive; contains() looks at the history target's.
class LogCapture : public korvid::testing::LogCapture {
public:
    LogCapture() : korvid::testing::LogCapture({ .target = {}, .debug_mode = true }) {}
    bool contains(log::Level level, std::string_view message) const
    {
        return korvid::testing::LogCapture::contains(level, message, kLogTarget);
    }
};

// Settings the tests change between calls.
struct FakeSettings {
    settings::RecordingRetentionPeriod period { settings::RecordingRetentionPeriod::Never };
    std::uint64_t history_limit { 500 };
    HistorySettings source();
};

// Raw access to a database file, for building old schemas and looking at what start-up left.
struct Database {
    explicit Database(std::filesystem::path path);
    void exec(std::string const& sql);
    std::int64_t integer(std::string const& sql);
    std::int64_t user_version() { return integer("PRAGMA user_version"); }
    // "name TYPE" per column, in physical order.
    std::vector<std::string> columns(std::string const& table = "transcription_history");
    bool has_table(std::string const& name);

    Connection connection;
};

// A minimal entry of a dictation made at `timestamp`.
HistoryEntry dictation(std::string file_name, std::int64_t timestamp, std::string text = "hello");

}
