/*
 * Applies the retention rule to the history and deletes entries together with their recordings. A
 * clean-up selects unsaved entries without a source name, by count or by age, reads them all into
 * memory and hands them to the deletion, which works on a connection of its own. Each row is
 * deleted before its file, and no transaction spans the rows, so an error partway leaves the
 * earlier deletions in place.
 */
#include "managers/history/history_manager.hpp"

#include "managers/history/log_target.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "utils/logging.hpp"

#include <system_error>

namespace korvid::managers::history {

namespace {

using settings::RecordingRetentionPeriod;

// Lengths in seconds, with a month counted as 30 days: Months3 is 90 * 86400 = 7776000. Absent for
// a period without an age limit, which makes the clean-up delete nothing.
std::optional<std::int64_t> period_seconds(RecordingRetentionPeriod period)
{
    switch (period) {
    case RecordingRetentionPeriod::Days3: return 259200;
    case RecordingRetentionPeriod::Weeks2: return 1209600;
    case RecordingRetentionPeriod::Months3: return 7776000;
    default: return std::nullopt;
    }
}

// Reads every row before anything is deleted; the statement is finished when this returns, so
// the idle connection holds no lock while the deletions run.
Result<std::vector<RowToDelete>> collect_rows(Statement& statement)
{
    std::vector<RowToDelete> rows;
    while (TRY(statement.step()))
        rows.push_back({ TRY(statement.column_int64("id")), TRY(statement.column_text("file_name")) });
    return rows;
}

}

Result<void> HistoryManager::cleanup_old_entries() const
{
    auto const period = m_settings.retention_period();
    if (period == RecordingRetentionPeriod::Never)
        return {};

    if (period == RecordingRetentionPeriod::PreserveLimit) {
        std::uint64_t const limit = m_settings.history_limit();
        auto connection = TRY(Connection::open(m_database_path));
        auto statement = TRY(connection.prepare("SELECT id, file_name FROM transcription_history "
                                                "WHERE saved = 0 AND source_name IS NULL ORDER BY timestamp DESC"));
        auto rows = TRY(collect_rows(statement));
        // The rows come newest first, so dropping the first `limit` leaves the oldest: with 7 rows
        // and a limit of 5, the last two are deleted. The size check keeps the erase within the
        // vector.
        if (rows.size() > limit) {
            rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit));
            std::size_t const removed = TRY(delete_entries(rows));
            if (removed > 0)
                log::debug(kLogTarget, "Cleaned up {} old history entries by count", removed);
        }
        return {};
    }

    auto const seconds = period_seconds(period);
    if (!seconds)
        return {};
    auto connection = TRY(Connection::open(m_database_path));
    // The query compares with `<`, so an entry exactly as old as the period stays: at 1000000 with
    // Days3 the cutoff is 740800, and a timestamp of 740800 is kept.
    std::int64_t const cutoff = m_clock->unix_seconds() - *seconds;
    auto statement = TRY(connection.prepare("SELECT id, file_name FROM transcription_history "
                                            "WHERE saved = 0 AND source_name IS NULL AND timestamp < ?1"));
    TRY(statement.bind(1, cutoff));
    auto const rows = TRY(collect_rows(statement));
    std::size_t const removed = TRY(delete_entries(rows));
    if (removed > 0)
        log::debug(kLogTarget, "Cleaned up {} old history entries based on retention period", removed);
    return {};
}

Result<std::size_t> HistoryManager::delete_entries(std::vector<RowToDelete> const& rows) const
{
    if (rows.empty())
        return std::size_t { 0 };
    auto connection = TRY(Connection::open(m_database_path));
    auto statement = TRY(connection.prepare("DELETE FROM transcription_history WHERE id = ?1"));

    std::size_t removed = 0;
    for (auto const& row : rows) {
        TRY(statement.bind(1, row.id));
        auto deleted = statement.run();
        // Reset before the result is checked, because SQLite refuses to bind to a statement that
        // has been stepped and not reset.
        statement.reset();
        TRY(std::move(deleted));

        // The row goes even when its file cannot: nothing refers to the file afterwards. A
        // stored name that is not a bare file name is never followed out of the folder.
        auto stored = stored_recording_path(row.file_name);
        if (!stored) {
            log::warn(kLogTarget, "Not deleting the recording of history entry {}: {}", row.id, stored.error().message());
            continue;
        }
        auto const path = std::move(stored).value();
        std::error_code error;
        // Looks at the link itself, not its target, as the removal does. A recording that is
        // already gone is skipped quietly and not counted.
        auto const status = std::filesystem::symlink_status(path, error);
        if (error || status.type() == std::filesystem::file_type::not_found)
            continue;
        if (!std::filesystem::remove(path, error)) {
            if (error)
                log::error(kLogTarget, "Failed to delete WAV file {}: {}", path.string(), error.message());
            continue;
        }
        log::debug(kLogTarget, "Deleted old WAV file: {}", path.string());
        ++removed;
    }
    return removed;
}

}
