#pragma once

// The History page's commands: paging, keeping and deleting entries, finding their recordings,
// the history limit and retention period, and the hand-over of files and entries to the
// background transcription jobs.

#include "events/event_emitter.hpp"
#include "managers/history/history_manager.hpp"
#include "settings/settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::commands::history {

// The background job queue as these commands use it.
class TranscriptionJobQueue {
public:
    virtual ~TranscriptionJobQueue() = default;
    // Queues the entry (retry queue when `retry`); an entry already queued or running stays.
    virtual void enqueue(std::int64_t id, bool retry) = 0;
    // Takes the entry out of the queues, or asks its running job to stop.
    virtual void cancel(std::int64_t id) = 0;
    // Decodes the file, stores its audio as a WAV copy, adds the entry and queues it; blocking.
    virtual Result<managers::history::HistoryEntry> queue_file_transcription(std::string const& path) = 0;
};

struct HistoryCommandContext {
    managers::history::HistoryManager const& history;
    settings::SettingsStore& settings;
    events::EventEmitter& events;
    std::shared_ptr<TranscriptionJobQueue> jobs; // absent in a build without background jobs
};

// {"entries": [...], "has_more": bool}, newest id first.
Result<Json> get_history_entries(HistoryCommandContext&, std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit);
Result<void> toggle_history_entry_saved(HistoryCommandContext&, std::int64_t id);
Result<void> delete_history_entry(HistoryCommandContext&, std::int64_t id);
// Only the bare name of a recording that lies in the recordings folder gets its path.
Result<std::string> get_audio_file_path(HistoryCommandContext&, std::string const& file_name);
Result<void> update_history_limit(HistoryCommandContext&, std::uint64_t limit);
Result<void> update_recording_retention_period(HistoryCommandContext&, std::string_view period);

// These three need `jobs`.
Result<Json> transcribe_file(HistoryCommandContext&, std::string const& path);
void retry_history_entry_transcription(HistoryCommandContext&, std::int64_t id);
void cancel_history_entry_transcription(HistoryCommandContext&, std::int64_t id);

}
