/*
 * Serves the history commands: paging, marking entries as saved, deleting, finding recordings,
 * retention settings and transcription requests. Paging and clean-up go through the history
 * manager, while marking and deleting open a connection of their own to the same database file and
 * announce the change once it is written. The retention commands store the setting first and then
 * run the clean-up. Transcription requests are handed on to the job queue of the context.
 */
#include "commands/history/history_commands.hpp"

#include "managers/history/history_events.hpp"
#include "managers/history/log_target.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "shortcut/settings_commands/settings_commands.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <filesystem>

namespace korvid::commands::history {

namespace fs = std::filesystem;
using managers::history::Connection;
using managers::history::HistoryUpdatePayload;
using managers::history::kLogTarget;

namespace {

std::optional<settings::RecordingRetentionPeriod> parse_retention_period(std::string_view text)
{
    using P = settings::RecordingRetentionPeriod;
    static constexpr std::pair<std::string_view, P> periods[] = {
        { "never", P::Never }, { "preserve_limit", P::PreserveLimit }, { "days3", P::Days3 },
        { "weeks2", P::Weeks2 }, { "months3", P::Months3 },
    };
    // The match is exact, letter case included; any other text gives nothing, which the caller
    // turns into its error.
    for (auto const& [name, period] : periods) {
        if (name == text)
            return period;
    }
    return std::nullopt;
}

}

Result<Json> get_history_entries(HistoryCommandContext& context, std::optional<std::int64_t> cursor,
    std::optional<std::uint64_t> limit)
{
    auto page = TRY(context.history.get_entries_page(cursor, limit));
    Json entries = Json::array();
    for (auto const& entry : page.entries)
        entries.push_back(managers::history::to_json(entry));
    Json answer = Json::object();
    answer["entries"] = std::move(entries);
    answer["has_more"] = page.has_more;
    return answer;
}

Result<void> toggle_history_entry_saved(HistoryCommandContext& context, std::int64_t id)
{
    auto connection = TRY(Connection::open(context.history.database_path()));
    // The inner block ends the read statement before the update is prepared. In SQLite a SELECT
    // that was stepped but not finished keeps its read transaction open.
    bool saved = false;
    {
        auto read = TRY(connection.prepare("SELECT saved FROM transcription_history WHERE id = ?1"));
        TRY(read.bind(1, id));
        // An unknown id fails here, before anything is written or announced.
        if (!TRY(read.step()))
            return Error("Query returned no rows");
        saved = TRY(read.column_bool("saved"));
    }
    auto const now_saved = !saved;
    auto write = TRY(connection.prepare("UPDATE transcription_history SET saved = ?1 WHERE id = ?2"));
    // SQLite has no boolean type, so the flag is written as 1 or 0: an entry read as not saved
    // gets 1.
    TRY(write.bind(1, std::int64_t { now_saved ? 1 : 0 }));
    TRY(write.bind(2, id));
    TRY(write.run());
    log::debug(kLogTarget, "Toggled saved status for entry {}: {}", id, now_saved);
    managers::history::announce_history_update(context.events, HistoryUpdatePayload { HistoryUpdatePayload::Toggled { id } });
    return {};
}

Result<void> delete_history_entry(HistoryCommandContext& context, std::int64_t id)
{
    // The job is cancelled before the row and the recording go, so that it does not carry on with
    // an entry that is being removed.
    if (context.jobs)
        context.jobs->cancel(id);
    auto connection = TRY(Connection::open(context.history.database_path()));
    // Read before the delete, because the recording's file name is needed afterwards and goes with
    // the row.
    auto entry = TRY(context.history.get_entry(id));
    // The row goes first, as in the retention clean-up: a delete that fails (another program
    // holds the database) or is cut short leaves the entry with its recording, never a listed
    // entry without one. A recording left behind by a cut delete is only a file nothing lists.
    auto remove = TRY(connection.prepare("DELETE FROM transcription_history WHERE id = ?1"));
    TRY(remove.bind(1, id));
    TRY(remove.run());
    // With no entry under this id there is no file to remove; the delete then matches no row, and
    // the deletion is still announced.
    if (entry) {
        if (auto path = context.history.stored_recording_path(entry->file_name)) {
            std::error_code error;
            // symlink_status looks at a link itself, so a link whose target is gone is still
            // removed, and remove takes the link, not its target. A failure is only logged because
            // the row is already deleted; a file that vanished in between sets no error and is not
            // logged.
            if (fs::exists(fs::symlink_status(*path, error)) && !fs::remove(*path, error) && error)
                log::error(kLogTarget, "Failed to delete audio file {}: {}", entry->file_name, error.message());
        }
    }
    log::debug(kLogTarget, "Deleted history entry with id: {}", id);
    managers::history::announce_history_update(context.events, HistoryUpdatePayload { HistoryUpdatePayload::Deleted { id } });
    return {};
}

Result<std::string> get_audio_file_path(HistoryCommandContext& context, std::string const& file_name)
{
    // A bare name keeps the path inside the recordings folder, and the UTF-8 check matters because
    // the path goes back to the interface as text.
    if (!managers::history::is_bare_file_name(file_name) || !utils::is_valid_utf8(file_name))
        return Error("Invalid file path");
    auto const path = context.history.recording_path(file_name);
    std::error_code error;
    // Links are not followed, so a link is answered as not found even when it points to a regular
    // file, as is a folder.
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
        return Error::format("Recording not found: {}", file_name);
    return path.string();
}

Result<void> update_history_limit(HistoryCommandContext& context, std::uint64_t limit)
{
    // A failed store returns here, so no entry is cleaned up under a limit that was not kept.
    TRY(shortcut::settings_commands::change_settings(context.settings, [&](auto& s) { s.history_limit = limit; }));
    return context.history.cleanup_old_entries();
}

Result<void> update_recording_retention_period(HistoryCommandContext& context, std::string_view text)
{
    // The text is checked before anything changes: an invalid period leaves both the settings and
    // the entries alone.
    auto const period = parse_retention_period(text);
    if (!period)
        return Error::format("Invalid retention period: {}", text);
    TRY(shortcut::settings_commands::change_settings(context.settings,
        [&](auto& s) { s.recording_retention_period = *period; }));
    return context.history.cleanup_old_entries();
}

Result<Json> transcribe_file(HistoryCommandContext& context, std::string const& path)
{
    // The context must hold a job queue here, as for the retry and the cancel below; deleting an
    // entry works without one.
    auto entry = TRY(context.jobs->queue_file_transcription(path));
    return managers::history::to_json(entry);
}

void retry_history_entry_transcription(HistoryCommandContext& context, std::int64_t id)
{
    context.jobs->enqueue(id, true);
}

void cancel_history_entry_transcription(HistoryCommandContext& context, std::int64_t id)
{
    context.jobs->cancel(id);
}

}
