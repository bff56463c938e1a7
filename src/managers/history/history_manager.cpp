/*
 * Keeps the history of recordings: rows in an SQLite database and WAV files in a folder beside it.
 * The operations open their own connection, so no connection is shared between calls. Changes are
 * written first and announced to the event sink afterwards. Entries the database could not take
 * wait in a locked list in memory; saving an entry or reading a page tries to store them first.
 * File names are handed out so that they clash with no row, waiting entry or existing file.
 */
#include "managers/history/history_manager.hpp"

#include "managers/history/entry_title.hpp"
#include "managers/history/log_target.hpp"
#include "managers/history/schema.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "platform/system/system.hpp"
#include "portable/portable.hpp"
#include "utils/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

namespace korvid::managers::history {

namespace {

// Far beyond any real clash; it only keeps a broken folder from looping for ever.
constexpr int kMaxNameSuffix = 10000;
// How long naming a recording waits for a busy database before it goes by the folder alone.
constexpr int kNameCheckBusyTimeoutMs = 200;

// Whatever already exists under the name is accepted here. A status that cannot be read leads on
// to create_directories, whose error is then the one reported.
Result<void> ensure_recordings_dir(std::filesystem::path const& dir)
{
    std::error_code error;
    auto const status = std::filesystem::status(dir, error);
    if (!error && status.type() != std::filesystem::file_type::not_found)
        return {};
    std::filesystem::create_directories(dir, error);
    if (error)
        return Error::format("Failed to create recordings directory {}: {}", dir.string(), error.message());
    log::debug(kLogTarget, "Created recordings directory: {}", dir.string());
    return {};
}

// The numbers must match the order of the columns in insert_entry's statement. The id is not
// bound: the database assigns it. Flags are stored as 0 or 1, and an absent language source as
// null.
Result<void> bind_entry_values(Statement& statement, HistoryEntry const& entry)
{
    TRY(statement.bind(1, std::string_view(entry.file_name)));
    TRY(statement.bind(2, entry.timestamp));
    TRY(statement.bind(3, std::int64_t { entry.saved ? 1 : 0 }));
    TRY(statement.bind(4, std::string_view(entry.title)));
    TRY(statement.bind(5, std::string_view(entry.transcription_text)));
    TRY(statement.bind(6, entry.post_processed_text));
    TRY(statement.bind(7, entry.post_process_prompt));
    TRY(statement.bind(8, std::int64_t { entry.post_process_requested ? 1 : 0 }));
    TRY(statement.bind(9, entry.source_name));
    TRY(statement.bind(10, entry.language));
    if (entry.language_source)
        TRY(statement.bind(11, stored_name(*entry.language_source)));
    else
        TRY(statement.bind_null(11));
    return {};
}

// The connection lives only inside this function, so create_in holds none of its own when it
// renames a damaged file.
Result<void> open_and_migrate(std::filesystem::path const& database_path)
{
    auto connection = TRY(Connection::open(database_path));
    return migrate_history_database(connection);
}

// Renames the database and its journal files to "<name>.damaged-<UTC time>" (with "-<n>" when
// that name is taken); returns the database's new path.
Result<std::filesystem::path> set_damaged_database_aside(std::filesystem::path const& database_path, std::int64_t now)
{
    std::time_t const seconds = static_cast<std::time_t>(now);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    // UTC keeps the stamp independent of the local time zone: time 0 gives "19700101-000000".
    std::string const stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::error_code error;
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        std::string const tail = suffix == 0 ? fmt::format(".damaged-{}", stamp) : fmt::format(".damaged-{}-{}", stamp, suffix);
        std::filesystem::path aside = database_path.string() + tail;
        // Looked up first because a POSIX rename silently replaces an existing target, here an
        // earlier damaged database.
        if (std::filesystem::exists(aside, error))
            continue;
        std::filesystem::rename(database_path, aside, error);
        if (error)
            return Error::format("Could not move the damaged history database {} aside: {}", database_path.string(),
                error.message());
        // SQLite finds these files by the database's name. Left behind, they would be taken for
        // the new database's journals, and the old one would lose changes held only in them.
        // Moving them is best effort: the database itself has already been moved.
        for (char const* journal : { "-wal", "-shm", "-journal" }) {
            std::filesystem::path const from = database_path.string() + journal;
            if (std::filesystem::exists(from, error))
                std::filesystem::rename(from, aside.string() + journal, error);
        }
        return aside;
    }
    return Error::format("No free name to move the damaged history database {} aside", database_path.string());
}

Result<void> insert_entry(Connection& connection, HistoryEntry& entry)
{
    auto statement = TRY(connection.prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested, source_name, language, language_source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    TRY(bind_entry_values(statement, entry));
    TRY(statement.run());
    // Read from the same connection right after the insert, since SQLite keeps the last row id per
    // connection. The caller's entry thus leaves with its real id.
    entry.id = connection.last_insert_rowid();
    log::debug(kLogTarget, "Saved history entry with id {}", entry.id);
    return {};
}

// A missing row is a success with an empty value, so callers can tell it from a failed query. The
// SQL must take the id as ?1 and select every entry column.
Result<std::optional<HistoryEntry>> read_entry(Connection& connection, std::string const& sql, std::int64_t id)
{
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, id));
    if (!TRY(statement.step()))
        return std::optional<HistoryEntry>();
    return std::optional<HistoryEntry>(TRY(history_row_to_entry(statement)));
}

Result<bool> file_name_in_use(Connection& connection, std::string const& name)
{
    auto statement = TRY(connection.prepare("SELECT COUNT(*) AS count FROM transcription_history WHERE file_name = ?1"));
    TRY(statement.bind(1, std::string_view(name)));
    // COUNT gives one row even when nothing matches, so the answer lies in the value, not in
    // whether a row came.
    return TRY(statement.step()) && TRY(statement.column_int64("count")) > 0;
}

}

HistoryManager::HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path database_path,
    HistorySettings settings, events::EventEmitter& events, std::shared_ptr<utils::Clock const> clock)
    : m_recordings_dir(std::move(recordings_dir))
    , m_database_path(std::move(database_path))
    , m_settings(std::move(settings))
    , m_events(&events)
    , m_clock(std::move(clock))
    , m_kept_entries(std::make_shared<utils::Guarded<std::vector<HistoryEntry>>>())
{
}

Result<HistoryManager> HistoryManager::create(HistorySettings settings, events::EventEmitter& events)
{
    auto const data_dir = TRY(portable::app_data_dir());
    return create_in(data_dir, std::move(settings), events);
}

// Prepares the folder and the database before handing out a manager, so a manager returned from
// here has a migrated database. A database found damaged is moved aside and opening is tried once
// more, now on a fresh file.
Result<HistoryManager> HistoryManager::create_in(std::filesystem::path const& data_dir, HistorySettings settings,
    events::EventEmitter& events, std::shared_ptr<utils::Clock const> clock)
{
    HistoryManager manager(data_dir / kRecordingsFolderName, data_dir / kDatabaseFileName, std::move(settings), events,
        std::move(clock));
    TRY(ensure_recordings_dir(manager.m_recordings_dir));

    log::info(kLogTarget, "Initializing database at {}", manager.m_database_path.string());
    auto opened = open_and_migrate(manager.m_database_path);
    // Other failures leave the file where it is and are returned by the TRY below; only real
    // damage justifies starting with an empty history.
    if (!opened && database_is_damaged(manager.m_database_path)) {
        // A damaged file would stop every start; it is kept beside the new one for the user
        // (or a repair tool) to take what can still be read.
        log::error(kLogTarget, "The history database is damaged: {}", opened.error().message());
        manager.m_damaged_database = TRY(set_damaged_database_aside(manager.m_database_path, manager.m_clock->unix_seconds()));
        log::warn(kLogTarget, "Moved the damaged history database to {} and started a new one",
            manager.m_damaged_database->string());
        opened = open_and_migrate(manager.m_database_path);
    }
    TRY(opened);
    return manager;
}

std::filesystem::path HistoryManager::recording_path(std::string_view file_name) const
{
    // Joins without looking at the name; stored_recording_path is the form that checks it first.
    return m_recordings_dir / std::filesystem::path(file_name);
}

// Accepts only names that stay directly inside a folder: "korvid-5.wav" passes, "a/b.wav" and ".."
// do not. Separators matter because joining an absolute path with / discards the folder, and ".."
// leads out of it.
bool is_bare_file_name(std::string_view name)
{
    // The length 3 is given because the set contains a null character, at which a plain literal
    // would end.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> HistoryManager::stored_recording_path(std::string_view file_name) const
{
    if (!is_bare_file_name(file_name))
        return Error::format("The recording file name {:?} is not a file in the recordings folder", file_name);
    return recording_path(file_name);
}

// Stores a new entry and returns it with its id and title filled in; a title set by the caller is
// overwritten.
Result<HistoryEntry> HistoryManager::save_entry(HistoryEntry entry) const
{
    entry.title = entry_title(entry.timestamp);
    auto connection = TRY(Connection::open(m_database_path));
    // Waiting entries go in first, so they get lower ids than this newer one and pages ordered by
    // id show them below it. What could not be stored simply waits on; the result is not needed
    // here.
    store_kept_entries(connection);
    TRY(insert_entry(connection, entry));
    // Reached only after the insert succeeded, so listeners hear of no entry that is missing from
    // the table.
    announce_history_update(*m_events, { HistoryUpdatePayload::Added { entry } });
    return entry;
}

// Takes an entry whose storing failed into the waiting list. False means that its row is in the
// database after all; true means that it is waiting, also when an entry with the same file name
// was already there. If the database cannot be opened or asked, the entry is kept rather than
// lost.
bool HistoryManager::keep_unstored_entry(HistoryEntry entry) const
{
    // The store may have failed after its row was written (in the clean-up that follows it).
    if (auto connection = Connection::open(m_database_path, kNameCheckBusyTimeoutMs)) {
        if (auto present = file_name_in_use(*connection, entry.file_name); present && *present)
            return false;
    }
    entry.title = entry_title(entry.timestamp);
    // Search and insertion happen under one lock, so two callers cannot both add the same file
    // name. The return inside leaves only the lambda.
    m_kept_entries->with_locked([&](std::vector<HistoryEntry>& kept) {
        for (auto const& other : kept) {
            if (other.file_name == entry.file_name)
                return;
        }
        log::warn(kLogTarget, "Keeping the history entry for {} until the database can be written", entry.file_name);
        kept.push_back(std::move(entry));
    });
    return true;
}

std::size_t HistoryManager::kept_entry_count() const
{
    return m_kept_entries->with_locked([](std::vector<HistoryEntry> const& kept) { return kept.size(); });
}

// Returns how many entries are still waiting, 0 meaning none. With an empty list the database is
// not opened at all.
std::size_t HistoryManager::store_kept_entries() const
{
    if (kept_entry_count() == 0)
        return 0;
    auto connection = Connection::open(m_database_path);
    if (!connection)
        return kept_entry_count();
    return store_kept_entries(*connection);
}

// Works through the waiting list from the front and stops at the first failure, which keeps the
// order and spares further tries on a database that just refused. Suppose A already has a row, B
// can be inserted and C fails: done ends at 2, A and B leave the list, only B is announced, and 1
// is returned.
std::size_t HistoryManager::store_kept_entries(Connection& connection) const
{
    std::vector<HistoryEntry> stored;
    // The lock is held across the inserts, so two threads cannot store the same waiting entry
    // twice.
    auto const left = m_kept_entries->with_locked([&](std::vector<HistoryEntry>& kept) {
        std::size_t done = 0;
        for (; done < kept.size(); ++done) {
            auto& entry = kept[done];
            auto const present = file_name_in_use(connection, entry.file_name);
            if (!present)
                break;
            // The row exists already; continue still counts the entry as done, so it leaves the
            // list without an insert or an event.
            if (*present)
                continue;
            if (auto inserted = insert_entry(connection, entry); !inserted) {
                log::warn(kLogTarget, "The kept history entry for {} is still not stored: {}", entry.file_name,
                    inserted.error().message());
                break;
            }
            // Copied after the insert, so the announced entry carries its new id.
            stored.push_back(entry);
        }
        kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(done));
        return kept.size();
    });
    // Announced after the list's lock is released, so a listener that calls back into the history
    // does not meet it held.
    for (auto const& entry : stored)
        announce_history_update(*m_events, { HistoryUpdatePayload::Added { entry } });
    return left;
}

// Looks only at stored rows; an entry still waiting in memory is not found.
Result<std::optional<HistoryEntry>> HistoryManager::get_entry(std::int64_t id) const
{
    auto connection = TRY(Connection::open(m_database_path));
    return read_entry(connection, fmt::format("SELECT {}\nFROM transcription_history\nWHERE id = ?1", kEntryColumns), id);
}

// Replaces the text, its post-processing and its language; file name, title, timestamp and the
// saved flag stay. The row is then read back because the event and the caller need the whole
// entry, not just the changed columns.
Result<HistoryEntry> HistoryManager::update_transcription(std::int64_t id, TranscriptionUpdate const& update) const
{
    auto connection = TRY(Connection::open(m_database_path));
    {
        auto statement = TRY(connection.prepare(
            "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
            "post_process_prompt = ?3, language = ?4, language_source = ?5 WHERE id = ?6"));
        TRY(statement.bind(1, std::string_view(update.transcription_text)));
        TRY(statement.bind(2, update.post_processed_text));
        TRY(statement.bind(3, update.post_process_prompt));
        TRY(statement.bind(4, update.language));
        if (update.language_source)
            TRY(statement.bind(5, stored_name(*update.language_source)));
        else
            TRY(statement.bind_null(5));
        TRY(statement.bind(6, id));
        TRY(statement.run());
    }
    // SQLite counts matched rows even when the new values equal the old ones, so 0 means that the
    // id does not exist. The count belongs to the last change on this connection and must be read
    // before another one.
    if (connection.changes() == 0)
        return Error::format("History entry {} not found", id);

    auto entry = TRY(read_entry(connection, fmt::format("SELECT {} FROM transcription_history WHERE id = ?1", kEntryColumns), id));
    // The update and the read are separate statements, so another connection can delete the row
    // between them.
    if (!entry)
        return Error("Query returned no rows");
    log::debug(kLogTarget, "Updated transcription for history entry {}", id);

    announce_history_update(*m_events, { HistoryUpdatePayload::Updated { *entry } });
    return std::move(*entry);
}

// Returns entries from newest to oldest by id, those below the cursor when one is given. The last
// entry's id serves as the next cursor; the comparison is strict, so that entry is not repeated.
// Without a limit all rows are returned and the cursor has no effect.
Result<EntriesPage> HistoryManager::get_entries_page(std::optional<std::int64_t> cursor,
    std::optional<std::uint64_t> limit) const
{
    auto connection = TRY(Connection::open(m_database_path));
    store_kept_entries(connection);
    bool const limited = limit.has_value();
    // The cap is applied before the cast, so a huge limit is cut to kMaxPageSize first instead of
    // turning negative, which SQLite would read as no limit.
    std::int64_t const page_size = limited ? static_cast<std::int64_t>(std::min(*limit, kMaxPageSize)) : 0;

    std::string sql = fmt::format("SELECT {} FROM transcription_history", kEntryColumns);
    // ?1 is the cursor in the first form but the limit in the second; the binding below has to
    // follow the same cases.
    if (limited && cursor)
        sql += " WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
    else if (limited)
        sql += " ORDER BY id DESC LIMIT ?1";
    else
        sql += " ORDER BY id DESC";

    auto statement = TRY(connection.prepare(sql));
    if (limited && cursor) {
        TRY(statement.bind(1, *cursor));
        // One row more than asked for shows whether anything follows without a second query. With
        // a limit of 20, 21 rows mean that the extra one is dropped and has_more is set; exactly
        // 20 mean the end. A limit of 0 returns no entries but still tells whether there are any.
        TRY(statement.bind(2, page_size + 1));
    } else if (limited) {
        TRY(statement.bind(1, page_size + 1));
    }

    EntriesPage page;
    while (TRY(statement.step()))
        page.entries.push_back(TRY(history_row_to_entry(statement)));
    if (limited && page.entries.size() > static_cast<std::size_t>(page_size)) {
        page.entries.pop_back();
        page.has_more = true;
    }
    return page;
}

// Leaves an empty file under the returned name as the reservation. The caller takes it over and
// has to fill or remove it.
Result<std::string> HistoryManager::claim_recording_file_name(std::string_view prefix, std::int64_t number) const
{
    return free_recording_file_name(prefix, number, true);
}

// Finds a name for an entry without a recording. No file is created, so nothing in the folder
// reserves the name until the entry is stored or kept.
Result<std::string> HistoryManager::recordingless_file_name(std::string_view prefix, std::int64_t number) const
{
    return free_recording_file_name(prefix, number, false);
}

bool HistoryManager::kept_entry_named(std::string const& file_name) const
{
    return m_kept_entries->with_locked([&](std::vector<HistoryEntry> const& kept) {
        return std::any_of(kept.begin(), kept.end(), [&](HistoryEntry const& entry) { return entry.file_name == file_name; });
    });
}

// Tries the plain name, then "-1", "-2" and so on. With a row for "korvid-5.wav" and a file
// "korvid-5-1.wav", prefix "korvid-" and number 5 give "korvid-5-2.wav". A name must pass the
// rows, the waiting entries and the folder, in that order; the folder comes last because reserving
// there creates the file.
Result<std::string> HistoryManager::free_recording_file_name(std::string_view prefix, std::int64_t number, bool reserve) const
{
    // A row whose file has gone still owns its name: reusing it would let deleting one entry
    // take the other's recording. The rows are asked only while the database answers at once: a
    // locked or damaged database must not cost the recording. An entry kept in memory until the
    // database takes it owns its name too.
    auto connection = Connection::open(m_database_path, kNameCheckBusyTimeoutMs);
    bool ask_rows = bool(connection);
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        std::string const name = suffix == 0 ? fmt::format("{}{}.wav", prefix, number)
                                             : fmt::format("{}{}-{}.wav", prefix, number, suffix);
        if (ask_rows) {
            auto const in_use = file_name_in_use(*connection, name);
            if (!in_use) {
                log::warn(kLogTarget, "Naming the recording without the history database: {}", in_use.error().message());
                // Asking stops for the remaining names too, as each further query could wait out
                // the busy timeout again.
                ask_rows = false;
            } else if (*in_use) {
                continue;
            }
        }
        if (kept_entry_named(name))
            continue;
        auto const path = recording_path(name);
        if (!reserve) {
            struct stat info {};
            // lstat looks at a symbolic link itself, so a link whose target is gone also counts as
            // taken.
            if (::lstat(path.c_str(), &info) == 0)
                continue;
            // Only ENOENT proves the name free. After another error nothing is known about it, so
            // the search ends with that error.
            if (errno != ENOENT)
                return Error::format("Failed to look at {}: {}", path.string(), platform::system::error_text(errno));
            return name;
        }
        // O_EXCL makes the check and the creation one step: of two claims for the same name only
        // one succeeds, and the other gets EEXIST. The file is readable and writable by its owner
        // alone.
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // EEXIST moves on to the next suffix; other errors, such as a folder without write
        // permission, would meet the next name as well.
        if (errno != EEXIST)
            return Error::format("Failed to create {}: {}", path.string(), platform::system::error_text(errno));
    }
    return Error::format("No free recording file name for {}{}", prefix, number);
}

}
