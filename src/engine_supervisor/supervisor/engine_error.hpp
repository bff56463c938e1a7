#pragma once

// Errors of worker operations, durations in their compact form, and exit statuses as text.

#include "platform/process/process.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <string>

namespace korvid::engine_supervisor {

// 2s, 60s, 1.5s, 500ms, 250µs, 10ns.
std::string compact_duration(std::chrono::nanoseconds);

struct EngineError {
    enum class Kind { SpawnFailed, Message, Crashed, TimedOut, BackendFailed, Cancelled } kind;
    std::string text;
    std::chrono::nanoseconds timeout { 0 };

    static EngineError spawn_failed(std::string text) { return { Kind::SpawnFailed, std::move(text) }; }
    static EngineError message(std::string text) { return { Kind::Message, std::move(text) }; }
    static EngineError crashed(std::string text) { return { Kind::Crashed, std::move(text) }; }
    static EngineError timed_out(std::chrono::nanoseconds timeout) { return { Kind::TimedOut, {}, timeout }; }
    static EngineError backend_failed(std::string text) { return { Kind::BackendFailed, std::move(text) }; }
    static EngineError cancelled() { return { Kind::Cancelled, {} }; }

    // The worker itself is broken or gone.
    bool worker_level() const { return kind == Kind::Crashed || kind == Kind::TimedOut || kind == Kind::BackendFailed; }
    std::string display() const;
    // For callers that only show it.
    operator Error() const { return Error(display()); }
};

// "exit code: 3"; a code with its highest bit set in hexadecimal ("exit code: 0xc0000005");
// a death by signal as "signal 11 (SIGSEGV)".
std::string exit_reason(platform::process::ExitStatus);
std::string exit_code_text(std::uint32_t code);

}
