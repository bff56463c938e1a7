#pragma once

// A thin layer over the SQLite C API for the history database. Values only ever travel as bound
// parameters; SQL text is always a constant of this subsystem.

#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvid::managers::history {

// Long enough for the job thread, the dictation's store step and the command handlers to take
// turns on the file without any of them failing.
inline constexpr int kBusyTimeoutMs = 5000;

class Statement;

// One connection per operation; closed when it goes out of scope.
class Connection {
public:
    static Result<Connection> open(std::filesystem::path const& database_path, int busy_timeout_ms = kBusyTimeoutMs);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);

    // Runs a batch of constant SQL statements.
    Result<void> execute_batch(char const* sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;

    // `PRAGMA user_version` takes no bound parameter; the number is written as a literal.
    Result<std::int64_t> user_version();
    Result<void> set_user_version(std::int64_t);

    sqlite3* handle() const { return m_db; }

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db { nullptr };
};

// A prepared statement. Column reads check the value's storage class and fail with an error that
// names the column, so a damaged row is reported instead of being read as some default.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, std::optional<std::string> const& value);
    Result<void> bind_null(int index);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps a statement that returns no rows.
    Result<void> run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    // Columns are found by name.
    Result<std::int64_t> column_int64(std::string_view name) const;
    Result<bool> column_bool(std::string_view name) const;
    Result<std::string> column_text(std::string_view name) const;
    Result<std::optional<std::string>> column_optional_text(std::string_view name) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
    Result<int> column_index(std::string_view name) const;
    Error column_type_error(int index, std::string_view name) const;
    Result<void> check_bind(int code);

    sqlite3* m_db { nullptr };
    sqlite3_stmt* m_statement { nullptr };
};

// True when SQLite reads the file as damaged or as no database at all. A missing, locked or
// unreadable file is not damaged: it must never be set aside for that.
bool database_is_damaged(std::filesystem::path const& database_path);

}
