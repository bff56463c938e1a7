/*
 * Wraps SQLite connections and prepared statements in move-only owners that release their handles,
 * and hands SQLite's failures on as Error values. A caller opens a Connection, prepares a
 * Statement, binds its parameters, then steps it and reads columns by name while step() yields
 * true. A Statement keeps its connection's raw handle to look up error texts, so it must be gone
 * before the connection closes. The damage check stands apart: it uses its own read-only handle
 * and answers only yes or no.
 */
#include "managers/history/sqlite_connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvid::managers::history {

namespace {

// The handle's message describes its latest failed call, so it has to be read before another call
// on that handle and before its close. Without a handle only the generic text for the code is
// left.
Error sqlite_error(sqlite3* db, int code)
{
    if (db)
        return Error(sqlite3_errmsg(db));
    return Error(sqlite3_errstr(code));
}

char const* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

}

Result<Connection> Connection::open(std::filesystem::path const& database_path, int busy_timeout_ms)
{
    // The history is its owner's alone; SQLite gives its journal files the database's mode. Only
    // a missing file is created here: closing another descriptor of an open database would drop
    // this process's locks on it.
    if (int const fd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's own lock around the connection, so two threads must not use one
    // connection at the same time.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int const code = sqlite3_open_v2(database_path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open can still hand back a handle: its message is read first, then it is
        // closed.
        Error error = sqlite_error(db, code);
        sqlite3_close(db);
        return error;
    }
    // From here the Connection owns the handle, so a failing return below closes it too.
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    if (int const busy = sqlite3_busy_timeout(db, busy_timeout_ms); busy != SQLITE_OK)
        return sqlite_error(db, busy);
    return connection;
}

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        sqlite3_close(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    // Every statement is finalised before its connection goes, so a plain close suffices.
    sqlite3_close(m_db);
}

// Only the first statement in the text is compiled; with a null tail pointer, whatever follows it
// is dropped silently. The length is passed on, so the view needs no terminating zero.
Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    int const code = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK)
        return sqlite_error(m_db, code);
    return Statement(m_db, statement);
}

// The statements run in order up to the first failure. Nothing is rolled back here, so the effects
// of earlier statements are the caller's concern.
Result<void> Connection::execute_batch(char const* sql)
{
    char* message = nullptr;
    int const code = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK)
        return {};
    Error error(message ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return error;
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection; read it straight
// after the change.
std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

Result<std::int64_t> Connection::user_version()
{
    auto statement = TRY(prepare("PRAGMA user_version"));
    if (!TRY(statement.step()))
        return Error("Query returned no rows");
    return statement.column_int64("user_version");
}

Result<void> Connection::set_user_version(std::int64_t version)
{
    auto const sql = fmt::format("PRAGMA user_version = {}", version);
    return execute_batch(sql.c_str());
}

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_db = std::exchange(other.m_db, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

// A failure can also mean an index outside the statement's parameters, which count from 1, or a
// statement that was stepped and not yet reset.
Result<void> Statement::check_bind(int code)
{
    if (code != SQLITE_OK)
        return sqlite_error(m_db, code);
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_statement, index, value));
}

Result<void> Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go before the
    // statement runs.
    return check_bind(sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::optional<std::string> const& value)
{
    if (!value)
        return bind_null(index);
    return bind(index, std::string_view(*value));
}

Result<void> Statement::bind_null(int index)
{
    return check_bind(sqlite3_bind_null(m_statement, index));
}

Result<bool> Statement::step()
{
    int const code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return sqlite_error(m_db, code);
}

Result<void> Statement::run()
{
    while (TRY(step())) {
    }
    return {};
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
    // sqlite3_reset keeps the old bindings; without this call a parameter that is not bound again
    // would carry over its value from the previous run.
    sqlite3_clear_bindings(m_statement);
}

Result<int> Statement::column_index(std::string_view name) const
{
    int const count = sqlite3_column_count(m_statement);
    for (int i = 0; i < count; ++i) {
        if (name == sqlite3_column_name(m_statement, i))
            return i;
    }
    return Error::format("Invalid column name: {}", name);
}

Error Statement::column_type_error(int index, std::string_view name) const
{
    return Error::format("Invalid column type {} at index: {}, name: {}",
        storage_class_name(sqlite3_column_type(m_statement, index)), index, name);
}

Result<std::int64_t> Statement::column_int64(std::string_view name) const
{
    int const index = TRY(column_index(name));
    // SQLite would convert silently, reading the text "abc" as 0, so the storage class is checked
    // before the value.
    if (sqlite3_column_type(m_statement, index) != SQLITE_INTEGER)
        return column_type_error(index, name);
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, index));
}

Result<bool> Statement::column_bool(std::string_view name) const
{
    return TRY(column_int64(name)) != 0;
}

Result<std::string> Statement::column_text(std::string_view name) const
{
    int const index = TRY(column_index(name));
    if (sqlite3_column_type(m_statement, index) != SQLITE_TEXT)
        return column_type_error(index, name);
    // The pointer is good only until the next step, reset or finalise, so the bytes are copied
    // out, by length so that embedded zeros survive.
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index)));
}

Result<std::optional<std::string>> Statement::column_optional_text(std::string_view name) const
{
    int const index = TRY(column_index(name));
    if (sqlite3_column_type(m_statement, index) == SQLITE_NULL)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(column_text(name)));
}

bool database_is_damaged(std::filesystem::path const& database_path)
{
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    auto damaged = [](int result) {
        // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, gives
        // 779 & 0xff = 11, which is SQLITE_CORRUPT.
        int const primary = result & 0xff;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
    };
    bool found = damaged(code);
    if (code == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_stmt* statement = nullptr;
        code = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
        found = damaged(code);
        // A healthy file yields the single row "ok"; other rows describe damage. A busy or I/O
        // error ends the loop without setting found, so a locked file does not count as damaged.
        while (code == SQLITE_OK || code == SQLITE_ROW) {
            code = sqlite3_step(statement);
            if (code == SQLITE_ROW) {
                auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
                if (!text || std::string_view(text) != "ok")
                    found = true;
            } else if (code != SQLITE_DONE) {
                found = found || damaged(code);
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
}

}
