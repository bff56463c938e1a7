#pragma once

// One running worker as its owner holds it: start with the Hello handshake, frames queued for
// its input, responses awaited with a deadline, hangs and crashes diagnosed with the worker's
// last native output, and shut-down by closing its input.

#include "engine_supervisor/protocol/frame.hpp"
#include "engine_supervisor/protocol/messages.hpp"
#include "engine_supervisor/supervisor/channel.hpp"
#include "utils/result.hpp"
#include "engine_supervisor/supervisor/engine_error.hpp"
#include "engine_supervisor/supervisor/engine_shared.hpp"
#include "platform/process/process.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid::engine_supervisor {

template<typename T>
using EngineResult = Result<T, EngineError>;

template<typename T>
bool failed(EngineResult<T> const& result) { return result.is_error(); }

inline constexpr std::size_t kNativeOutputLines = 64;

// The most recent lines of a worker's standard error.
class NativeOutputRing {
public:
    void push(std::string line);
    // Native output only (no worker log lines), oldest first.
    std::vector<std::string> snapshot() const;
    // Every line, oldest first; the worker's own log lines as the log shows them ("[target] message").
    std::vector<std::string> recent_lines() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
};

// The part of a worker that others may hold: a cancellation kills the worker through it.
class WorkerHandle {
public:
    WorkerHandle(std::unique_ptr<platform::process::Child> child, Channel<protocol::Frame>::Sender frames)
        : m_child(std::move(child))
        , m_frames(std::move(frames))
        , m_pid(std::uint32_t(m_child->pid()))
    {
    }

    std::uint32_t pid() const { return m_pid; }
    platform::process::Child& child() { return *m_child; }
    // Terminates the process at once; safe from any thread and after it ended.
    void kill() { m_child->kill(); }
    bool send_frame(protocol::Frame);
    // Drops the frame sender, so the writer closes the worker's input after the queued frames.
    void close_input();

private:
    std::unique_ptr<platform::process::Child> m_child;
    std::mutex m_frames_mutex;
    std::optional<Channel<protocol::Frame>::Sender> m_frames;
    std::uint32_t m_pid;
};

class WorkerProcess {
public:
    WorkerProcess(EngineShared&, std::shared_ptr<WorkerHandle>, Channel<protocol::Response>::Receiver responses,
        Channel<bool>::Receiver stderr_done, std::shared_ptr<NativeOutputRing>);
    ~WorkerProcess() { shutdown(); }
    WorkerProcess(WorkerProcess const&) = delete;
    WorkerProcess& operator=(WorkerProcess const&) = delete;

    std::uint32_t pid() const { return m_handle->pid(); }
    std::shared_ptr<WorkerHandle> const& handle() const { return m_handle; }
    std::optional<protocol::LoadedInfo> loaded;
    std::chrono::nanoseconds load_time { 0 }; // how long its Load request took

    bool send_request_frame(protocol::Frame frame) { return m_handle->send_frame(std::move(frame)); }
    EngineResult<protocol::Response> await_response(protocol::RequestKind, std::chrono::nanoseconds timeout);
    EngineError diagnose_exit();
    std::vector<std::string> native_output_snapshot() const { return m_native_output->snapshot(); }
    // Closes the input, waits for the exit and kills a worker that does not end in time.
    void shutdown();

private:
    EngineShared& m_shared;
    std::shared_ptr<WorkerHandle> m_handle;
    Channel<protocol::Response>::Receiver m_responses;
    Channel<bool>::Receiver m_stderr_done;
    std::shared_ptr<NativeOutputRing> m_native_output;
    bool m_shut_down { false };
};

EngineResult<std::unique_ptr<WorkerProcess>> start_transcription_worker(EngineShared&, bool cpu_only, bool list_devices);

// The worker's GLIBC_TUNABLES: the given ones (absent when null) with malloc asked to back its
// large blocks with huge pages, unless they already say how malloc should use them.
std::string worker_glibc_tunables(char const* given);

// "OFF" ... "TRACE" for 0 to 5: the worker logs whatever any of our outputs would still show.
char const* worker_log_level_name(std::uint8_t level);

// Sends one request and awaits its answer; a frame that cannot be queued is diagnosed at once.
EngineResult<protocol::Response> request_response(WorkerProcess&, protocol::Request const&,
    std::span<float const> samples, std::chrono::nanoseconds timeout);

// The pipe threads' bodies, exposed for tests.
void worker_stdout_reader(platform::process::Fd output, Channel<protocol::Response>::Sender responses);
void worker_stderr_reader(platform::process::Fd errors, std::shared_ptr<NativeOutputRing>, Channel<bool>::Sender done);
void worker_stdin_writer(platform::process::Fd input, Channel<protocol::Frame>::Receiver frames);
// One standard-error line as the log and the ring see it.
void copy_worker_line(std::string_view line, NativeOutputRing&);

}
