/*
 * Lets the history tests reach the database file behind the manager's back and build the inputs
 * they feed it. A Database owns its own connection, so what it reads is what the file holds and
 * not what a manager remembers. Failures in opening, exec() and integer() surface as exceptions,
 * which end the running test at the broken set-up step.
 */
#include "history_test_support.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace korvid::managers::history::testing {

// Both lambdas capture this and read the field when called, so a test can change period or
// history_limit after the manager is built. The FakeSettings must therefore stay at its address
// and outlive whoever holds the result.
HistorySettings FakeSettings::source()
{
    return { [this] { return period; }, [this] { return history_limit; } };
}

namespace {

// Database needs a ready Connection in its initializer list, where an error Result can't be handed
// back, hence the exception.
Connection open_or_throw(std::filesystem::path const& path)
{
    auto connection = Connection::open(path);
    if (!connection)
        throw std::runtime_error(connection.error().message());
    return std::move(connection).value();
}

}

Database::Database(std::filesystem::path path) : connection(open_or_throw(path)) {}

void Database::exec(std::string const& sql)
{
    auto result = connection.execute_batch(sql.c_str());
    if (!result)
        throw std::runtime_error(result.error().message() + " in " + sql);
}

std::int64_t Database::integer(std::string const& sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(connection.handle())) + " in " + sql);
    // A query without rows is an error here, not 0. The statement is finalized before the throw
    // because nothing else would release it.
    if (sqlite3_step(statement) != SQLITE_ROW) {
        sqlite3_finalize(statement);
        throw std::runtime_error("no row for " + sql);
    }
    auto const value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

std::vector<std::string> Database::columns(std::string const& table)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection.handle(), "SELECT name, type FROM pragma_table_info(?1) ORDER BY cid", -1, &statement,
        nullptr);
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> names;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite's text pointers last only until the next step, so each pair is copied at once,
        // for example as "id INTEGER".
        names.push_back(std::string(reinterpret_cast<char const*>(sqlite3_column_text(statement, 0))) + " "
            + reinterpret_cast<char const*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return names;
}

bool Database::has_table(std::string const& name)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
        &statement, nullptr);
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool const found = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
    sqlite3_finalize(statement);
    return found;
}

HistoryEntry dictation(std::string file_name, std::int64_t timestamp, std::string text)
{
    HistoryEntry entry;
    entry.file_name = std::move(file_name);
    entry.timestamp = timestamp;
    entry.transcription_text = std::move(text);
    return entry;
}

}
