#pragma once

// The history of dictations and imported files: the SQLite database "history.db" and the folder
// "recordings" beside it, one WAV file per entry. The manager keeps no connection, cache or lock:
// every operation opens its own connection, so any number of threads may use it at once and the
// database's own locking orders their writes.

#include "managers/history/history_entry.hpp"
#include "managers/history/history_events.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "utils/guarded.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::history {

inline constexpr char kDatabaseFileName[] = "history.db";
inline constexpr char kRecordingsFolderName[] = "recordings";
inline constexpr char kDictationFilePrefix[] = "korvid-";
inline constexpr char kImportedFilePrefix[] = "vesko-file-";
inline constexpr std::uint64_t kMaxPageSize = 100;
// Core initialisation ends the program with this text, ": " and the error of `create`.
inline constexpr char kInitFailedText[] = "Failed to initialize history manager";

// What the retention clean-up reads of the settings; each call reads them afresh.
struct HistorySettings {
    std::function<settings::RecordingRetentionPeriod()> retention_period;
    std::function<std::uint64_t()> history_limit;

    static HistorySettings from_store(settings::SettingsStore&);
};

// Unix seconds (UTC); the clean-up's notion of now.

// The new texts of an entry after a background re-transcription; absent values store NULL.
struct TranscriptionUpdate {
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    std::optional<std::string> language;
    std::optional<LanguageSource> language_source;
};

struct EntriesPage {
    std::vector<HistoryEntry> entries; // newest id first
    bool has_more { false };
};

// A row to delete together with its recording.
struct RowToDelete {
    std::int64_t id;
    std::string file_name;
};

class Connection;

// A plain file name: not empty, no '/' or '\\', no NUL, not "." or "..".
bool is_bare_file_name(std::string_view name);

class HistoryManager {
public:
    // Opens or creates the history in the application data folder and migrates it. Core
    // initialisation ends the program when this fails.
    static Result<HistoryManager> create(HistorySettings, events::EventEmitter&);
    // The same with the files directly in `data_dir`.
    static Result<HistoryManager> create_in(std::filesystem::path const& data_dir, HistorySettings, events::EventEmitter&,
        std::shared_ptr<utils::Clock const> = utils::system_clock());

    std::filesystem::path const& recordings_dir() const { return m_recordings_dir; }
    // Where a damaged database found at creation was moved before a new one was started.
    std::optional<std::filesystem::path> const& damaged_database() const { return m_damaged_database; }
    std::filesystem::path const& database_path() const { return m_database_path; }
    // Where the recording of an entry lies: the recordings folder joined with its file name.
    std::filesystem::path recording_path(std::string_view file_name) const;
    // The same for a name read back from the database, which must be a bare file name: a
    // stored name with a separator, "." or ".." could point outside the folder.
    Result<std::filesystem::path> stored_recording_path(std::string_view file_name) const;

    // Stores a new entry (its id and title are replaced) and announces it as added.
    Result<HistoryEntry> save_entry(HistoryEntry) const;
    // Absent when no row has this id.
    Result<std::optional<HistoryEntry>> get_entry(std::int64_t id) const;
    // Rewrites the texts and language of an entry and announces it as updated.
    Result<HistoryEntry> update_transcription(std::int64_t id, TranscriptionUpdate const&) const;
    // Newest id first, below the cursor; the limit is capped at kMaxPageSize. Without a limit
    // every entry is read and the cursor is not applied.
    Result<EntriesPage> get_entries_page(std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) const;

    // Removes the unsaved dictations that the retention rule no longer keeps, with their files.
    Result<void> cleanup_old_entries() const;
    // Deletes the rows in order, each with its recording; returns the number of files removed.
    Result<std::size_t> delete_entries(std::vector<RowToDelete> const&) const;

    // A free recording name "<prefix><number>.wav", or "<prefix><number>-<n>.wav" with the
    // smallest n when a file or an entry already has that name. The name is reserved by an empty
    // file at its path, which the caller's WAV write replaces; two recordings in the same second
    // (or two imports in the same millisecond) thus never share a file. The name comes from the
    // number and the folder: a database that does not answer at once is not asked.
    Result<std::string> claim_recording_file_name(std::string_view prefix, std::int64_t number) const;
    // The name for an entry whose recording could not be written (a full disk): free as above,
    // also among the kept entries, but not reserved, as no file can be made. The entry's player
    // then finds no recording, as for one removed by hand.
    Result<std::string> recordingless_file_name(std::string_view prefix, std::int64_t number) const;

    // An entry whose store failed (the database was locked, full or unreadable), kept in memory
    // to be stored, in order, before the next entry or page is; nothing is kept twice for one
    // recording, and an entry the database already holds is not stored again.
    // True when the entry is kept; false when the database answers at once that it holds it.
    bool keep_unstored_entry(HistoryEntry) const;
    std::size_t kept_entry_count() const;
    // Stores the kept entries that the database takes now; returns how many are still kept.
    std::size_t store_kept_entries() const;

private:
    HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path database_path, HistorySettings,
        events::EventEmitter&, std::shared_ptr<utils::Clock const>);
    std::size_t store_kept_entries(Connection&) const;
    Result<std::string> free_recording_file_name(std::string_view prefix, std::int64_t number, bool reserve) const;
    bool kept_entry_named(std::string const& file_name) const;
    Result<std::size_t> collect_and_delete(char const* select_sql, std::optional<std::int64_t> cutoff,
        std::optional<std::uint64_t> keep_newest) const;

    std::filesystem::path m_recordings_dir;
    std::filesystem::path m_database_path;
    HistorySettings m_settings;
    events::EventEmitter* m_events;
    std::shared_ptr<utils::Clock const> m_clock;
    std::optional<std::filesystem::path> m_damaged_database;
    // Shared by the copies of the manager: the dictation's store step holds one of its own.
    std::shared_ptr<utils::Guarded<std::vector<HistoryEntry>>> m_kept_entries;
};

}
