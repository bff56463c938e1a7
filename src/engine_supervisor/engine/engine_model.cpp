/*
 * Wraps the transcribe library: starts its CPU back ends, routes its log messages into the
 * application log, turns its status numbers into typed failures and loads model files into shared
 * handles. A load runs through the one-time start, a check of the path, the filling of the
 * parameters and the library call, and a failure at any of these ends it with an `EngineFailure`.
 * The outcome of the start is kept for the life of the process, so each later load meets the same
 * failure.
 */
#include "engine_supervisor/engine/engine_model.hpp"

#include "utils/logging.hpp"

#include <mutex>

namespace korvid::engine_supervisor::engine {

namespace {

void forward_engine_log(std::int32_t level, char const* text, void*)
{
    // A string_view must not be built from a null pointer, so a null text becomes an empty
    // message.
    std::string_view message(text ? text : "");
    // Trailing line ends are stripped in any mix and number: "loaded\r\n" is logged as "loaded".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    // Everything at or below the error constant counts as an error, and a level that matches none
    // of the three constants goes to debug.
    auto const mapped = level <= TRANSCRIBE_LOG_ERROR ? log::Level::Error
        : level == TRANSCRIBE_LOG_WARN                ? log::Level::Warn
        : level == TRANSCRIBE_LOG_INFO                ? log::Level::Info
                                                      : log::Level::Debug;
    log::write(mapped, kEngineLogTarget, message);
}

}

std::string status_text(transcribe_status status)
{
    if (char const* text = transcribe_status_string(status))
        return text;
    return fmt::format("status {}", status);
}

// Several statuses share a kind: 4, 5 and 6 all become ModelLoad. An unlisted number becomes
// Other, which is displayed without a prefix. VersionMismatch, Nul and Busy have no status here
// and are set by other code.
FailureKind failure_kind_of(transcribe_status status)
{
    switch (status) {
    case 1:
    case 9: return FailureKind::InvalidArgument;
    case 2: return FailureKind::NotImplemented;
    case 3: return FailureKind::ModelFileNotFound;
    case 4:
    case 5:
    case 6: return FailureKind::ModelLoad;
    case 7: return FailureKind::OutOfMemory;
    case 8: return FailureKind::Backend;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16: return FailureKind::Unsupported;
    case 13: return FailureKind::Aborted;
    case 14: return FailureKind::BadStructSize;
    case 17: return FailureKind::InputTooLong;
    case 18: return FailureKind::OutputTruncated;
    case 19: return FailureKind::OutputRepetition;
    case 20: return FailureKind::UnsupportedRole;
    case 21: return FailureKind::InputTooShort;
    default: return FailureKind::Other;
    }
}

EngineFailure EngineFailure::from_status(std::string_view operation, transcribe_status status)
{
    // The number is always appended, so it survives even where statuses share a kind. With an
    // empty operation the leading part and its colon are dropped.
    auto detail = operation.empty() ? fmt::format("{} (status {})", status_text(status), status)
                                    : fmt::format("{}: {} (status {})", operation, status_text(status), status);
    return { failure_kind_of(status), std::move(detail) };
}

std::string EngineFailure::display() const
{
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind without a prefix.
    switch (kind) {
    case FailureKind::InvalidArgument: return "invalid argument: " + detail;
    case FailureKind::NotImplemented: return "not implemented by this model: " + detail;
    case FailureKind::ModelFileNotFound: return "model file not found: " + detail;
    case FailureKind::ModelLoad: return "model load failed: " + detail;
    case FailureKind::OutOfMemory: return "out of memory: " + detail;
    case FailureKind::Backend: return "backend error: " + detail;
    case FailureKind::Unsupported: return "unsupported request: " + detail;
    case FailureKind::BadStructSize: return "ABI struct-size mismatch: " + detail;
    case FailureKind::InputTooLong: return "input too long: " + detail;
    case FailureKind::Aborted: return "operation aborted: " + detail;
    case FailureKind::OutputTruncated: return "output truncated before end-of-stream: " + detail;
    case FailureKind::OutputRepetition: return "output began repeating before end-of-stream: " + detail;
    case FailureKind::UnsupportedRole: return "unsupported role: " + detail;
    case FailureKind::InputTooShort: return "input too short: " + detail;
    case FailureKind::VersionMismatch: return "native library version mismatch: " + detail;
    case FailureKind::Nul: return "string contains an interior NUL byte: " + detail;
    case FailureKind::Busy: return "model busy: " + detail;
    case FailureKind::Other: return detail;
    }
    return detail;
}

void install_engine_log_forwarder()
{
    transcribe_log_set(forward_engine_log, nullptr);
}

Result<void> OnceStart::run()
{
    // `call_once` holds concurrent callers until the start has finished, so `m_failure` is settled
    // before any of them reads it. Only a failure is stored; an empty `m_failure` means success. A
    // start that throws does not count as run, and the next caller runs it again.
    std::call_once(m_once, [this] {
        if (auto started = m_start(); !started)
            m_failure = started.error();
    });
    if (m_failure)
        return *m_failure;
    return {};
}

Result<void> init_cpu_backends_once()
{
    static OnceStart start([]() -> Result<void> {
        // The forwarder goes in first, so that messages logged during the back-end start are
        // forwarded too.
        install_engine_log_forwarder();
        transcribe_backend_init_params params;
        // The library fills the struct before single fields are overridden, so fields not named
        // here keep its defaults.
        transcribe_backend_init_params_init(&params);
        params.module_dir = nullptr;
        params.cpu_only = 1;
        auto const status = transcribe_init_backends_ex(&params);
        if (status != TRANSCRIBE_OK)
            return Error::format("init_backends_with: {} (status {})", status_text(status), status);
        return {};
    });
    return start.run();
}

Result<void, EngineFailure> check_no_nul(std::string_view text)
{
    // The reported position counts from zero: a NUL between "a" and "b" is at position 1.
    auto const at = text.find('\0');
    if (at == std::string_view::npos)
        return {};
    return EngineFailure { FailureKind::Nul, fmt::format("nul byte found in provided data at position: {}", at) };
}

std::int32_t backend_id(protocol::Backend backend)
{
    switch (backend) {
    case protocol::Backend::Auto: return TRANSCRIBE_BACKEND_AUTO;
    case protocol::Backend::Cpu: return TRANSCRIBE_BACKEND_CPU;
    case protocol::Backend::CpuAccel: return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case protocol::Backend::Metal: return TRANSCRIBE_BACKEND_METAL;
    case protocol::Backend::Vulkan: return TRANSCRIBE_BACKEND_VULKAN;
    case protocol::Backend::Cuda: return TRANSCRIBE_BACKEND_CUDA;
    case protocol::Backend::Rocm: return TRANSCRIBE_BACKEND_ROCM;
    }
    return TRANSCRIBE_BACKEND_AUTO;
}

Result<EngineModel, EngineFailure> engine_model_load(std::string const& path, ModelLoadOptions const& options)
{
    // Any failed start is given this kind, with the start's own message as the detail.
    if (auto init = init_cpu_backends_once(); !init)
        return EngineFailure { FailureKind::VersionMismatch, init.error().message() };
    // The path is handed over as a C string, which ends at its first NUL, so an embedded one would
    // name a different file.
    TRY(check_no_nul(path));
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = backend_id(options.backend);
    params.device = options.device;
    params.use_mmap = options.use_mmap;
    transcribe_model* raw = nullptr;
    auto const status = transcribe_model_load_file(path.c_str(), &params, &raw);
    if (status != TRANSCRIBE_OK) {
        auto failure = EngineFailure::from_status(fmt::format("load {}", path), status);
        // The hint is added only when the back end failed and no device is registered; with a
        // device present the plain status text stands.
        if (status == TRANSCRIBE_ERR_BACKEND && transcribe_device_count() < 1)
            failure.detail += "; builds with dynamic back ends need their back-end modules loaded before a model load";
        return failure;
    }
    // From here the shared pointer owns the model and calls the library's free function as its
    // deleter.
    return EngineModel(raw, transcribe_model_free);
}

}
