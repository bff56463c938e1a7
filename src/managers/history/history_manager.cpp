#include "managers/history/history_manager.hpp"

#include "managers/history/entry_title.hpp"
#include "managers/history/log_target.hpp"
#include "managers/history/schema.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "platform/system/system.hpp"
#include "portable/portable.hpp"
#include "utils/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace korvid::managers::history {

namespace {

// Far beyond any real clash; it only keeps a broken folder from looping for ever.
constexpr int kMaxNameSuffix = 10000;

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
{
}

Result<HistoryManager> HistoryManager::create(HistorySettings settings, events::EventEmitter& events)
{
    auto const data_dir = TRY(portable::app_data_dir());
    return create_in(data_dir, std::move(settings), events);
}

Result<HistoryManager> HistoryManager::create_in(std::filesystem::path const& data_dir, HistorySettings settings,
    events::EventEmitter& events, std::shared_ptr<utils::Clock const> clock)
{
    HistoryManager manager(data_dir / kRecordingsFolderName, data_dir / kDatabaseFileName, std::move(settings), events,
        std::move(clock));
    TRY(ensure_recordings_dir(manager.m_recordings_dir));

    log::info(kLogTarget, "Initializing database at {}", manager.m_database_path.string());
    auto connection = TRY(Connection::open(manager.m_database_path));
    TRY(migrate_history_database(connection));
    return manager;
}

std::filesystem::path HistoryManager::recording_path(std::string_view file_name) const
{
    return m_recordings_dir / std::filesystem::path(file_name);
}

bool is_bare_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> HistoryManager::stored_recording_path(std::string_view file_name) const
{
    if (!is_bare_file_name(file_name))
        return Error::format("The recording file name {:?} is not a file in the recordings folder", file_name);
    return recording_path(file_name);
}

Result<HistoryEntry> HistoryManager::save_entry(HistoryEntry entry) const
{
    entry.title = entry_title(entry.timestamp);
    auto connection = TRY(Connection::open(m_database_path));
    auto statement = TRY(connection.prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested, source_name, language, language_source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    TRY(bind_entry_values(statement, entry));
    TRY(statement.run());
    entry.id = connection.last_insert_rowid();
    log::debug(kLogTarget, "Saved history entry with id {}", entry.id);

    announce_history_update(*m_events, { HistoryUpdatePayload::Added { entry } });
    return entry;
}

Result<std::optional<HistoryEntry>> HistoryManager::get_entry(std::int64_t id) const
{
    auto connection = TRY(Connection::open(m_database_path));
    return read_entry(connection, fmt::format("SELECT {}\nFROM transcription_history\nWHERE id = ?1", kEntryColumns), id);
}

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
    if (connection.changes() == 0)
        return Error::format("History entry {} not found", id);

    auto entry = TRY(read_entry(connection, fmt::format("SELECT {} FROM transcription_history WHERE id = ?1", kEntryColumns), id));
    if (!entry)
        return Error("Query returned no rows");
    log::debug(kLogTarget, "Updated transcription for history entry {}", id);

    announce_history_update(*m_events, { HistoryUpdatePayload::Updated { *entry } });
    return std::move(*entry);
}

Result<EntriesPage> HistoryManager::get_entries_page(std::optional<std::int64_t> cursor,
    std::optional<std::uint64_t> limit) const
{
    auto connection = TRY(Connection::open(m_database_path));
    bool const limited = limit.has_value();
    std::int64_t const page_size = limited ? static_cast<std::int64_t>(std::min(*limit, kMaxPageSize)) : 0;

    std::string sql = fmt::format("SELECT {} FROM transcription_history", kEntryColumns);
    if (limited && cursor)
        sql += " WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
    else if (limited)
        sql += " ORDER BY id DESC LIMIT ?1";
    else
        sql += " ORDER BY id DESC";

    auto statement = TRY(connection.prepare(sql));
    if (limited && cursor) {
        TRY(statement.bind(1, *cursor));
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

Result<std::string> HistoryManager::claim_recording_file_name(std::string_view prefix, std::int64_t number) const
{
    auto connection = TRY(Connection::open(m_database_path));
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        std::string const name = suffix == 0 ? fmt::format("{}{}.wav", prefix, number)
                                             : fmt::format("{}{}-{}.wav", prefix, number, suffix);
        // A row whose file has gone still owns its name: reusing it would let deleting one entry
        // take the other's recording.
        if (TRY(file_name_in_use(connection, name)))
            continue;
        auto const path = recording_path(name);
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            return Error::format("Failed to create {}: {}", path.string(), platform::system::error_text(errno));
    }
    return Error::format("No free recording file name for {}{}", prefix, number);
}

}
