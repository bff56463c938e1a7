#pragma once

// The speech engine as a process uses it: the once-only CPU back-end start, engine failures with
// their display texts, and shared model handles. Used by the worker and, in the application
// process, by the voice-activity and language detectors.

#include "engine_supervisor/protocol/messages.hpp"
#include "utils/result.hpp"

#include "transcribe.h"

#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvid::engine_supervisor::engine {

enum class FailureKind {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    BadStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    OutputRepetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    Nul,
    Busy,
    Other,
};

struct EngineFailure {
    FailureKind kind { FailureKind::Other };
    std::string detail;

    // The kind's prefix and the detail: "backend error: stream feed: ... (status 8)".
    std::string display() const;

    // A failed engine call: "{operation}: {status text} (status {n})".
    static EngineFailure from_status(std::string_view operation, transcribe_status);
};

FailureKind failure_kind_of(transcribe_status);
// The engine's text for a status, or "status {n}" when it has none.
std::string status_text(transcribe_status);

// The engine's log messages reach our log from here on.
void install_engine_log_forwarder();

// A start that runs at most once: the first caller runs it, concurrent callers wait for it, and
// every caller gets the kept outcome; a failure is never retried.
class OnceStart {
public:
    explicit OnceStart(std::function<Result<void>()> start) : m_start(std::move(start)) { }
    Result<void> run();

private:
    std::function<Result<void>()> m_start;
    std::once_flag m_once;
    std::optional<Error> m_failure;
};

// Installs the log forwarder and starts the CPU back end, once per process; every caller gets
// the kept outcome ("init_backends_with: ... (status n)" on failure).
Result<void> init_cpu_backends_once();

// Texts handed to the engine must not hold a NUL character.
Result<void, EngineFailure> check_no_nul(std::string_view text);

struct ModelLoadOptions {
    transcribe_device* device { nullptr };
    protocol::Backend backend { protocol::Backend::Auto };
    bool use_mmap { false };
};

using EngineModel = std::shared_ptr<transcribe_model>;

// Loads a model file; the handle frees the model when its last holder lets go.
Result<EngineModel, EngineFailure> engine_model_load(std::string const& path, ModelLoadOptions const&);

// The engine's back-end numbers for the protocol's back-end choice.
std::int32_t backend_id(protocol::Backend);

inline constexpr char kEngineLogTarget[] = "transcribe";

}
