/*
 * Brings a history database to the schema this code works with. The version recorded by an earlier
 * migration scheme is taken over first, then a foreign file is refused, the pending migrations
 * run, and missing columns are added last. SQLite's user_version links these steps, so the
 * takeover has to come before the version is read for the others.
 */
#include "managers/history/schema.hpp"

#include "managers/history/log_target.hpp"
#include "utils/logging.hpp"

#include <array>

namespace korvid::managers::history {

namespace {

// Index i holds migration i + 1. None has a reverse step.
constexpr std::array<char const*, kSchemaVersion> kMigrations {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    file_name TEXT NOT NULL,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "    title TEXT NOT NULL,\n"
    "    transcription_text TEXT NOT NULL\n"
    ");",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

struct RepairColumn {
    char const* name;
    char const* statement;
};

// No migration number covers these columns; each is looked up by name on every call. The lookup is
// needed because SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already
// there. They are nullable, so existing rows read as NULL.
constexpr std::array<RepairColumn, 3> kRepairColumns { {
    { "source_name", "ALTER TABLE transcription_history ADD COLUMN source_name TEXT" },
    { "language", "ALTER TABLE transcription_history ADD COLUMN language TEXT" },
    { "language_source", "ALTER TABLE transcription_history ADD COLUMN language_source TEXT" },
} };

// Binds the text to ?1 and reads the first row as a truth value; no row means false. The SQL must
// name its result column `flag`.
Result<bool> query_flag(Connection& connection, char const* sql, std::string_view bound_text)
{
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, bound_text));
    if (!TRY(statement.step()))
        return false;
    return TRY(statement.column_int64("flag")) != 0;
}

// A failed query counts as no table, so the takeover is skipped and the migration goes on.
bool earlier_table_exists(Connection& connection)
{
    auto exists = query_flag(connection,
        "SELECT COUNT(*) > 0 AS flag FROM sqlite_master WHERE type = 'table' AND name = ?1", kEarlierMigrationTable);
    return exists.has_value() && *exists;
}

// The highest migration the earlier scheme applied successfully; 0 when it cannot be read.
std::int64_t earlier_applied_version(Connection& connection)
{
    auto statement = connection.prepare(
        "SELECT COALESCE(MAX(version), 0) AS version FROM _sqlx_migrations WHERE success = 1");
    if (statement.is_error() || !statement->step().value_or(false))
        return 0;
    return statement->column_int64("version").value_or(0);
}

// Copies the earlier scheme's version into user_version, unless one of at least 1 is set already.
// With 3 recorded there, the migrations then start at number 4 and do not add again the columns
// that 2 and 3 brought.
Result<void> take_over_earlier_tracking(Connection& connection)
{
    if (!earlier_table_exists(connection))
        return {};
    if (TRY(connection.user_version()) >= 1)
        return {};
    std::int64_t const version = earlier_applied_version(connection);
    if (version <= 0)
        return {};
    log::info(kLogTarget, "Taking over migration tracking from {} at version {}", kEarlierMigrationTable, version);
    TRY(connection.set_user_version(version));
    log::info(kLogTarget, "Migration tracking converted: user_version set to {}", version);
    return {};
}

// A version-0 file that holds tables of its own is some other program's database. Migrating it
// would write our table into it, so it is refused before anything is written. Names that begin
// with "sqlite_" (any letter case) are reserved for SQLite's own tables, such as the counters of
// AUTOINCREMENT and the statistics ANALYZE keeps; they never make a file foreign.
Result<void> refuse_foreign_database(Connection& connection)
{
    auto statement = TRY(connection.prepare(
        "SELECT COUNT(*) AS count FROM sqlite_master "
        "WHERE tbl_name NOT IN ('transcription_history', ?1) AND tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
    TRY(statement.bind(1, std::string_view(kEarlierMigrationTable)));
    if (TRY(statement.step()) && TRY(statement.column_int64("count")) > 0)
        return Error("history.db is not a history database: it holds tables of another program");
    return {};
}

// Runs the migrations after `from_version` and the version update in one transaction. user_version
// lies in the database file and rolls back with the tables, so after a failure a later call can
// start again from the old version. From version 2, the first to run is number 3, at index 2; a
// negative start would index before the array.
Result<void> run_migrations(Connection& connection, std::int64_t from_version)
{
    TRY(connection.execute_batch("BEGIN DEFERRED"));
    auto const migrate = [&]() -> Result<void> {
        for (std::int64_t number = from_version + 1; number <= kSchemaVersion; ++number)
            TRY(connection.execute_batch(kMigrations[static_cast<std::size_t>(number - 1)]));
        TRY(connection.set_user_version(kSchemaVersion));
        return connection.execute_batch("COMMIT");
    };
    // The rollback's own result is dropped, so that the caller gets the error that stopped the
    // migration.
    if (auto result = migrate(); result.is_error()) {
        (void)connection.execute_batch("ROLLBACK");
        return result;
    }
    return {};
}

Result<void> repair_columns(Connection& connection)
{
    for (auto const& column : kRepairColumns) {
        bool const present = TRY(query_flag(connection,
            "SELECT COUNT(*) > 0 AS flag FROM pragma_table_info('transcription_history') WHERE name = ?1",
            column.name));
        if (present)
            continue;
        TRY(connection.execute_batch(column.statement));
        log::info(kLogTarget, "Added the {} column to transcription history", column.name);
    }
    return {};
}

}

Result<void> migrate_history_database(Connection& connection)
{
    TRY(take_over_earlier_tracking(connection));

    std::int64_t const before = TRY(connection.user_version());
    log::debug(kLogTarget, "Database version before migration: {}", before);

    if (before == 0)
        TRY(refuse_foreign_database(connection));
    // A negative version starts from 0 to keep the array index in range. A newer database keeps
    // its version, though the column repair below still applies to it.
    if (before < kSchemaVersion)
        TRY(run_migrations(connection, before < 0 ? 0 : before));
    else if (before > kSchemaVersion)
        log::warn(kLogTarget, "history.db is from a newer version of Vesko; opening it without migrating");

    TRY(repair_columns(connection));

    std::int64_t const after = TRY(connection.user_version());
    // `before` was read after the takeover, so a version that was only taken over is not reported
    // as a migration.
    if (before < after)
        log::info(kLogTarget, "Database migrated from version {} to {}", before, after);
    else
        log::debug(kLogTarget, "Database already at latest version {}", after);
    return {};
}

}
