#pragma once

// The application's side of the local clean-up model: the one `korvid-llm` process (started on
// demand beside our executable, restarted when it ended, stopped after an idle period), the
// requests sent to it, the model file's download in ranged pieces and the settings commands.
// One `LocalLlm` exists per run; the constants below are its defaults and tests shorten them.

#include "events/event_emitter.hpp"
#include "platform/process/process.hpp"
#include "utils/cancel.hpp"
#include "utils/channel.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvid::local_llm {

inline constexpr char LOG_TARGET[] = "korvid_app_lib::korvid::local_llm";

inline constexpr char LOCAL_MODEL_FILE_NAME[] = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
inline constexpr char LOCAL_MODEL_DISPLAY_NAME[] = "Qwen3 4B Instruct";
inline constexpr std::uint64_t LOCAL_MODEL_SIZE = 2'497'281'120;
// Where the file lives on the model hub, below the hub's endpoint (`HF_ENDPOINT` or the public hub).
inline constexpr char LOCAL_MODEL_HUB_PATH[] = "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
// The file's SHA-256 as 64 lowercase hexadecimal characters; empty: the digest the hub names for
// the file (its linked ETag, asked over HTTPS) is the one the download must match.
inline constexpr char LOCAL_MODEL_SHA256[] = "";
inline constexpr char LOCAL_LLM_PROGRAM[] = "korvid-llm";
// The failure of a request or start that was cancelled.
inline constexpr char LOCAL_LLM_CANCELLED[] = "abgebrochen";
// Why a request found no local model to answer it.
inline constexpr char LOCAL_MODEL_MISSING[] = "lokales Modell nicht heruntergeladen";

// The payload of "korvid-local-llm-progress": bytes of the local model so far, of its size.
struct LocalLlmProgress {
    double downloaded { 0 };
    double total { 0 };
    Json to_json() const;
};

using std::chrono::milliseconds;

struct LocalLlmTimings {
    milliseconds start_timeout { 90'000 };  // the wait for the start-up line
    milliseconds idle_limit { 600'000 };    // unused this long: the worker is stopped
    milliseconds idle_check { 30'000 };     // the idle stop's period
    milliseconds preload_wait { 30'000 };   // a preload's wait for its reply
    milliseconds cancel_slice { 25 };       // how often a waiting request looks at its cancel token
    // A request's wait for the worker that another request or a preload holds: a dictation's
    // clean-up never lasts longer than this.
    milliseconds lock_wait_limit { 60'000 };
    // Download.
    std::uint64_t piece_size { 16'777'216 };
    unsigned piece_workers { 8 };
    milliseconds progress_interval { 250 };
    milliseconds connect_timeout { 20'000 };
    milliseconds response_timeout { 10'000 };
    milliseconds chunk_timeout { 10'000 };
    milliseconds slow_window { 10'000 };
    std::uint64_t slow_min_bytes { 2'097'152 };
    milliseconds duplicate_after { 3'000 };
    milliseconds idle_wait { 500 };
    unsigned piece_attempts { 6 };
    milliseconds retry_step { 300 };
};

struct LocalLlmConfig {
    // The application data folder; none when it cannot be resolved.
    std::optional<std::filesystem::path> data_folder;
    // The folder that holds `korvid-llm`; none: the running executable's folder.
    std::optional<std::filesystem::path> program_dir;
    std::uint64_t model_size { LOCAL_MODEL_SIZE };
    std::string model_url;    // empty: the hub address from the environment
    std::string model_sha256 { LOCAL_MODEL_SHA256 };
    LocalLlmTimings timings;
    std::shared_ptr<events::EventEmitter> events;

    // The running application's: its data folder (portable or not; none when it cannot be
    // resolved), korvid-llm beside the executable, the hub address from the environment.
    static LocalLlmConfig from_process(std::shared_ptr<events::EventEmitter> events);
};

// The hub address of the model file: `HF_ENDPOINT` (without trailing "/") or the public hub.
std::string local_model_url_from_environment();

// The piece record as written: ascending indices joined by one space.
std::string piece_record_text(std::vector<std::uint8_t> const& flags);
// The complete pieces of a partial download, 1 per complete piece (see the .cpp for the rules).
std::vector<std::uint8_t> load_done_pieces(std::filesystem::path const& model_path, std::uint64_t model_size,
    std::uint64_t piece_size);

// One running korvid-llm process. Dropping it stops the process.
struct LlmWorker {
    std::unique_ptr<platform::process::Child> process;
    utils::Channel<Json>::Receiver replies;
    platform::process::Fd stdin_pipe;
    bool gpu { false };    // asked to place the model on the GPU
    bool on_gpu { false }; // where the program says it placed it

    LlmWorker() = default;
    LlmWorker(LlmWorker&&) = default;
    LlmWorker& operator=(LlmWorker&&) = default;
    ~LlmWorker();
};

// Kills and waits for the process, then releases the pipes and the channel.
void stop_llm_worker(LlmWorker& worker);

class LocalLlm {
public:
    explicit LocalLlm(LocalLlmConfig config);
    ~LocalLlm();
    LocalLlm(LocalLlm const&) = delete;
    LocalLlm& operator=(LocalLlm const&) = delete;

    LocalLlmConfig const& config() const { return m_config; }

    // Model files.
    std::optional<std::filesystem::path> local_model_dir() const;
    std::optional<std::filesystem::path> local_model_file_path() const;
    bool local_model_downloaded() const;
    void touch_local_model();

    // Supervision; the caller holds the worker lock. A cancel ends a start at once.
    Result<void> ensure_llm_worker(std::filesystem::path const& model_path, utils::CancelToken const& cancel = {});
    Result<LlmWorker> start_llm_worker(std::filesystem::path const& model_path, bool gpu,
        utils::CancelToken const& cancel = {});
    bool gpu_failed() const { return m_gpu_failed.load(); }
    std::timed_mutex& worker_lock() { return m_worker_lock; }
    // The slot; only with the worker lock held.
    std::optional<LlmWorker>& worker_slot() { return m_worker; }

    // Requests. A request that outlives its time limit, or is cancelled, ends the worker: a
    // program that stopped answering is replaced, and the next request never waits behind an
    // abandoned one.
    Result<std::string> local_complete(std::string const& system, std::string const& user, std::uint64_t max_tokens,
        milliseconds time_limit, utils::CancelToken const& cancel = {});
    using Instruction = std::pair<std::string, std::string>; // system, user
    void preload_local_model(std::filesystem::path const& model_path, std::optional<Instruction> instruction);
    // Runs the preload on its own thread "korvid-llm-prewarm".
    void start_preload(std::filesystem::path const& model_path, std::optional<Instruction> instruction);
    // Waits for every preload thread started so far.
    void join_preloads();

    // Commands.
    Json korvid_local_llm_status();
    void korvid_local_llm_cancel() { m_download_cancel.store(true); }
    Result<void> korvid_local_llm_delete();
    Result<void> korvid_local_llm_download();

    // The download driver, with DOWNLOADING already won.
    Result<void> download_local_model(std::filesystem::path const& folder,
        std::function<void(std::uint64_t)> const& progress);
    bool downloading() const { return m_downloading.load(); }

private:
    struct DownloadContext;
    Result<void> download_pieces(DownloadContext& context, unsigned k);
    void unload_idle_local_model();
    milliseconds since_last_use();

    LocalLlmConfig m_config;

    std::timed_mutex m_worker_lock;
    std::optional<LlmWorker> m_worker;
    std::mutex m_last_use_lock;
    std::chrono::steady_clock::time_point m_last_use { std::chrono::steady_clock::now() };
    std::atomic<std::uint64_t> m_next_request_id { 1 };
    std::atomic<bool> m_gpu_failed { false };
    std::once_flag m_reaper_once;
    std::thread m_reaper;
    utils::CancelToken m_stopping;
    std::mutex m_preloads_lock;
    std::vector<std::thread> m_preloads;

    std::atomic<bool> m_downloading { false };
    std::atomic<bool> m_download_cancel { false };
    std::atomic<std::uint64_t> m_downloaded_bytes { 0 };
};

}
