#pragma once

// The background transcription queue: history entries (re-transcription requests first, then
// imported files) transcribed one at a time on the thread "transcription-jobs", each change
// reported as "transcription-job", failures as file notices. The file import adds an entry for
// an audio or video file and queues it.

#include "events/event_emitter.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/job/transcription_job.hpp"
#include "notices/notice_store.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvid::managers::transcription_jobs {

inline constexpr char kLogTarget[] = "korvid_app_lib::managers::transcription_jobs";
inline constexpr char kThreadName[] = "transcription-jobs";
inline constexpr char kThreadStartFailedText[] = "Failed to start the transcription job thread";

struct TranscriptionJobStatus {
    enum class State { Queued, Running, Finished, Failed };
    State state { State::Queued };
    std::uint32_t percent { 0 }; // running
    std::string error;           // failed

    static TranscriptionJobStatus queued() { return { State::Queued, 0, {} }; }
    static TranscriptionJobStatus running(std::uint32_t percent) { return { State::Running, percent, {} }; }
    static TranscriptionJobStatus finished() { return { State::Finished, 0, {} }; }
    static TranscriptionJobStatus failed(std::string error) { return { State::Failed, 0, std::move(error) }; }
    // {"state": "running", "percent": 37}, {"state": "failed", "error": "..."}, {"state": "queued"}.
    Json to_json() const;
};

// The payload of "transcription-job": {"entry_id": 42, "status": {...}}.
struct TranscriptionJob {
    std::int64_t entry_id { 0 };
    TranscriptionJobStatus status;
    Json to_json() const;
};

void emit_transcription_job(events::EventEmitter*, std::int64_t entry_id, TranscriptionJobStatus const&);

struct TranscriptionJobsServices {
    managers::transcription::TranscriptionManager transcription;
    std::shared_ptr<history::HistoryManager const> history;
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    // Whether the tray shows a dictation recording or transcribing; none without a tray.
    history::DictationActivityReader dictation_active;
    std::function<void()> request_tray_sync;
    managers::transcription::JobPostProcess post_process = managers::transcription::no_post_processing;
    std::shared_ptr<utils::Clock const> clock; // the system clock when absent
    std::chrono::milliseconds poll_interval { history::kDictationPollInterval };
};

class TranscriptionJobs {
public:
    // Starts the thread "transcription-jobs"; it runs until the handle goes.
    static Result<std::unique_ptr<TranscriptionJobs>> start(TranscriptionJobsServices);
    ~TranscriptionJobs();
    TranscriptionJobs(TranscriptionJobs const&) = delete;
    TranscriptionJobs& operator=(TranscriptionJobs const&) = delete;

    void enqueue(std::int64_t entry_id, bool priority);
    void cancel(std::int64_t entry_id);

    TranscriptionJobsServices const& services() const { return m_services; }

private:
    explicit TranscriptionJobs(TranscriptionJobsServices);
    void worker();
    bool busy_locked() const;
    void unload_when_idle();
    void finish_job(std::int64_t entry_id, Result<managers::transcription::JobOutcome> const&, bool cancelled);

    TranscriptionJobsServices m_services;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::int64_t> m_priority_queue;
    std::deque<std::int64_t> m_standard_queue;
    std::optional<std::pair<utils::CancelToken, std::int64_t>> m_running;
    bool m_shutdown { false };
    std::thread m_thread;
};

// The commands' bodies.
void retry_history_entry_transcription(TranscriptionJobs&, std::int64_t id);
void cancel_history_entry_transcription(TranscriptionJobs&, std::int64_t id);

// The import of an audio or video file: its audio as "vesko-file-<ms>.wav" in the recordings
// folder, a history entry with an empty text, queued behind the re-transcriptions. Blocking;
// runs on the blocking pool. A failed import leaves neither a file nor an entry.
Result<history::HistoryEntry> queue_file_transcription(TranscriptionJobs&, std::filesystem::path const& path);

// Removes a file; a missing file is fine, any other failure is logged, never returned.
void remove_file_logged(std::filesystem::path const&);

}
