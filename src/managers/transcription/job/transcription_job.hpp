#pragma once

// The background transcription of one history entry's recording with the current model: read a
// slice at a time and cut at pauses like a live long-form recording, one engine run per chunk,
// dictations first, cancelled chunks retried, progress reported, each chunk's cleaned text kept
// as a paragraph, and the result stored in the entry.

#include "managers/history/history_manager.hpp"
#include "managers/history/job_support.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "utils/cancel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvid::managers::transcription {

inline constexpr char kJobLogTarget[] = "korvid_app_lib::managers::transcription::job";
// The slice of the recording handed to the chunker per cycle (60 s).
inline constexpr std::size_t kJobSliceSamples = 960000;
// Retries of a chunk whose engine run was cancelled (so at most three tries).
inline constexpr int kChunkRetries = 2;

struct JobOutcome {
    enum class Kind { Cancelled, Stored };
    Kind kind { Kind::Cancelled };
    bool post_process_failed { false };
    bool operator==(JobOutcome const&) const = default;
};

// What the language-model post-processing gave for a joined transcript.
struct PostProcessResult {
    std::optional<std::string> text;
    std::optional<std::string> prompt;
    bool failed { false };
};
// Post-processes a job's transcript when `requested`, under its own time-out; returns at once
// with nothing when not requested.
using JobPostProcess = std::function<PostProcessResult(std::string const& text, bool requested)>;
// What runs while no language-model client is wired in: the transcript is stored alone.
PostProcessResult no_post_processing(std::string const& text, bool requested);

// The rule-based clean-up of one chunk's text (filler words, custom words, Chinese script).
using TranscriptCleanup = std::function<std::string(std::string_view text, settings::AppSettings const&,
    bool vocabulary_given, OutputLanguageEvidence, std::vector<std::string> const& model_languages)>;

struct JobContext {
    TranscriptionManager transcription;
    history::HistoryManager const* history { nullptr };
    // Whether a dictation keeps the tray busy; none without a tray.
    history::DictationActivityReader dictation_active;
    JobPostProcess post_process = no_post_processing;
    TranscriptCleanup cleanup = postprocess_transcript;
    // Called with each new progress percentage while the job runs.
    std::function<void(std::uint32_t percent)> on_progress;
    std::chrono::milliseconds poll_interval { history::kDictationPollInterval };
    // Called with the wall time of each engine run of a chunk, for measurements.
    std::function<void(std::chrono::steady_clock::duration)> on_engine_run;
};

// An imported file that the job decodes a piece at a time as it transcribes: each piece is written
// to `partial` before it is cut, and once the whole file is in, `complete` moves the finished
// recording into the entry's place. Nothing of the file is held whole.
struct FileImport {
    std::filesystem::path source;
    std::filesystem::path partial;
    std::function<Result<void>()> complete;
};

Result<JobOutcome> run_transcription_job(JobContext const&, std::int64_t entry_id, utils::CancelToken const& cancel,
    FileImport const* import = nullptr);

// The paragraphs of a job: each chunk's language resolved and its text cleaned, blank ones dropped.
std::vector<std::string> job_paragraphs(std::vector<protocol::Transcript> transcripts, RunPlan const& plan,
    settings::AppSettings const& settings, TranscriptCleanup const& cleanup = postprocess_transcript);

}
