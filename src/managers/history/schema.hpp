#pragma once

// The table transcription_history, its numbered migrations (PRAGMA user_version counts them) and
// the repair of columns that later versions added outside the numbering.

#include "managers/history/sqlite_connection.hpp"
#include "utils/result.hpp"

#include <cstdint>

namespace korvid::managers::history {

inline constexpr std::int64_t kSchemaVersion = 4;

// The table in which the earlier migration scheme recorded applied migrations. Read, never written.
inline constexpr char kEarlierMigrationTable[] = "_sqlx_migrations";

// Brings the database on this connection to the current schema. A database from a newer version
// is left at its version; a database that is not a history database is refused untouched.
Result<void> migrate_history_database(Connection&);

}
