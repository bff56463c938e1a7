#pragma once

// One stopped dictation from the release of the shortcut to the pasted text: the transcription
// task, its output handling (post-processing, the clean-up pipeline or command mode), the paste
// thread with the latency line and the completion event.

#include "actions/dictation_app.hpp"
#include "actions/events.hpp"
#include "korvid/cleanup/pipeline.hpp"
#include "managers/history/history_entry.hpp"
#include "notices/notice.hpp"
#include "utils/cancel.hpp"
#include "utils/oneshot.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvid::managers::transcription {
struct TranscriptionOutput;
}

namespace korvid::actions {

using Instant = std::chrono::steady_clock::time_point;
using managers::transcription::TranscriptionOutput;

// Ends the coordinator's busy state when released, whichever way the task ends.
class ProcessingFinishedGuard {
public:
    explicit ProcessingFinishedGuard(std::shared_ptr<DictationApp> app) : m_app(std::move(app)) { }
    ProcessingFinishedGuard(ProcessingFinishedGuard&&) = default;
    ProcessingFinishedGuard& operator=(ProcessingFinishedGuard&&) = delete;
    ~ProcessingFinishedGuard() { release(); }
    void release();

private:
    std::shared_ptr<DictationApp> m_app;
};
// Runs the immediate unload check and sends processing-finished to the coordinator.
void notify_processing_finished(DictationApp const&);

// A stopped dictation as its ending sees it: the task fills it and hands it on to the paste
// thread, so that whichever of them ends the dictation ends it the same way.
struct StoppedDictation {
    std::shared_ptr<DictationApp> app;
    std::uint64_t operation_generation { 0 }; // captured by the stop; a cancellation moves it on
    std::uint64_t dictation_number { 0 };     // the dictation counter when the task began
    Instant stopped_at;
    std::uint64_t sample_count { 0 };
    bool digital_silence { false };           // read once after the stop
    // What this dictation told the user before its paste (its recording or entry not kept):
    // it stays after the paste.
    std::optional<notices::Notice> own_notice;

    // Not cancelled since the stop.
    bool current() const;
    // No newer dictation has started since; only the newest one touches the overlay and the tray.
    bool newest() const;
};

// How a dictation ends. `finish` turns every end into the overlay, the tray, the notice and the
// one completion event, from the transcription task and from the paste thread alike.
struct DictationEnd {
    enum class Way {
        NothingRecorded, // hidden, idle, "empty" with 0 samples while current
        Cancelled,       // hidden, idle, no event
        Silence,         // as `report_digital_silence` says
        Failed,          // the notice or hidden, idle, "failed"
        Typed,           // the notice (a clean-up that did not work out) or hidden, idle, "typed"
    };
    Way way { Way::Failed };
    std::string cancelled_because;                 // Cancelled: the debug line
    std::optional<std::string> unlisted_recording; // Cancelled before the entry: the WAV to remove
    std::optional<notices::Notice> notice;         // Failed, Typed
    // A failed recognition keeps its recording as an empty entry, for a retry.
    std::optional<managers::history::HistoryEntry> retry_entry;

    static DictationEnd nothing_recorded();
    static DictationEnd cancelled(std::string because, std::optional<std::string> unlisted_recording = std::nullopt);
    static DictationEnd silence();
    static DictationEnd failed(std::optional<notices::Notice> notice = std::nullopt);
    static DictationEnd typed(std::optional<notices::Notice> warning = std::nullopt);
};
// The only way a dictation ends.
void finish(StoppedDictation const&, DictationEnd);

// A dictation whose entry the database did not take (locked by another program, full): the
// entry waits in the manager for the database to answer again. Returns the notice raised.
std::optional<notices::Notice> keep_unstored_entry(DictationApp const&, managers::history::HistoryEntry, Error const&,
    bool with_recording = true);

struct TranscriptionTask {
    std::shared_ptr<DictationApp> app;
    std::string binding_id;
    Instant stopped_at;
    std::uint64_t operation_generation { 0 };
    bool command_mode { false };
    bool post_process_requested { false };
    bool streaming_card { false };
};
// Runs the whole task on the calling thread.
void run_transcription_task(TranscriptionTask);
// Starts it on the blocking pool and returns at once.
void spawn_transcription_task(TranscriptionTask);

struct DictationOutput {
    std::optional<cleanup::LatencyLogEntry> latency;
    std::string text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> prompt;
    bool llm_failed { false };
    std::optional<std::string> error;
};

struct PostProcessOutcome {
    std::string text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    bool failed { false };
};
// The application's post-processing of a transcript under its time limit; never fails. The
// token abandons a request in flight.
PostProcessOutcome post_process_with_timeout(DictationApp const&, std::string const& text, bool requested,
    utils::CancelToken const& cancel = {});
std::string strip_output_placeholder(std::string_view prompt);

using SelectionFuture = std::shared_ptr<utils::OneShot<std::optional<std::string>>::Receiver>;
DictationOutput handle_dictation_output(TranscriptionTask const&, TranscriptionOutput const&, SelectionFuture selection,
    utils::CancelToken const& cancel);
DictationOutput run_command_mode(DictationApp const&, SelectionFuture selection, std::string const& instruction,
    utils::CancelToken const& cancel);

struct PasteHandOver {
    StoppedDictation dictation;
    std::string text;
    Instant handed_over_at;
    std::optional<cleanup::LatencyLogEntry> latency;
    bool llm_failed { false };
    // The history entry holds this text (as the recognised or the post-processed one); a text
    // made of something else (a snippet, the dictionary, the hook) is found nowhere after a
    // failed paste unless it is left on the clipboard.
    bool text_in_history { true };
};
// The body of the thread "paste".
void finish_transcription_action(PasteHandOver);
void emit_transcription_complete(DictationApp const&, TranscriptionOutcome, std::uint64_t sample_count, Instant stopped_at);
void report_digital_silence(DictationApp const&, bool only_digital_silence, std::uint64_t sample_count, Instant stopped_at);
std::string post_process_failure_detail(std::string_view reason);
// Appends one line to "korvid-latenz.jsonl" when the latency log is on; failures are dropped.
void write_latency_line(DictationApp const&, cleanup::LatencyLogEntry const&);
inline constexpr char kLatencyLogFile[] = "korvid-latenz.jsonl";

}
