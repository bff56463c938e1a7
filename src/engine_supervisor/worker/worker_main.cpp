/*
 * Runs the worker with two threads: a detached reader decodes frames from standard input and
 * queues them, and the main thread takes them in order, lets the session handle each one and
 * writes one response frame per request. The normal end comes from the reader, which ends the
 * whole process when the input closes. The main loop returns only when a response cannot be
 * written. Standard output is redirected before anything else can print, and the logger is
 * installed before the reader starts.
 */
#include "engine_supervisor/worker/worker_main.hpp"

#include "engine_supervisor/engine/engine_model.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "engine_supervisor/worker/worker_logger.hpp"
#include "engine_supervisor/worker/worker_session.hpp"
#include "platform/system/system.hpp"
#include "utils/thread_name.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace korvid::engine_supervisor {

namespace {

using worker::kWorkerLogTarget;

struct Item {
    protocol::Request request;
    protocol::Samples samples;
};

// Unbounded: the reader never waits for the main loop.
class RequestChannel {
public:
    // False means the main loop has stopped taking requests; the item is dropped and the reader
    // ends the process.
    bool send(Item item)
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver_alive)
            return false;
        m_items.push_back(std::move(item));
        m_changed.notify_one();
        return true;
    }
    // Blocks until an item is there, so the result always holds a value and the main loop
    // dereferences it unchecked. The end of input needs no wake-up here, because the reader then
    // ends the process.
    std::optional<Item> receive()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_items.empty(); });
        auto item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    // Called from the main thread, the one that also calls receive, so no receiver can be left
    // waiting on the emptied queue.
    void close_receiver()
    {
        std::lock_guard lock(m_mutex);
        m_receiver_alive = false;
        m_items.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    bool m_receiver_alive { true };
};

// Reads one request per turn in a fixed order: frame start, request section, audio length, audio
// section. A read or decode error ends the process with code 1, since the position of the next
// frame in the byte stream is then unknown.
[[noreturn]] void read_request_frames(RequestChannel& channel)
{
    protocol::FrameReader reader(STDIN_FILENO);
    auto fail = [](std::string const& text) {
        log::error(kWorkerLogTarget, "Protocol read failed: {}", text);
        worker::terminate_worker(1);
    };
    while (true) {
        auto start = reader.read_frame_start();
        if (!start)
            fail(start.error().message());
        // No frame start without an error means the input was closed between frames, which is the
        // ordinary shut-down.
        if (!*start)
            worker::terminate_worker(0);
        auto section = reader.read_frame_section(**start);
        if (!section)
            fail(section.error().message());
        auto request = protocol::read_request(*section);
        if (!request)
            fail(request.error().message());
        // The audio length follows every request, whatever its kind, and has to be consumed before
        // the next frame start.
        auto audio_length = reader.read_length();
        if (!audio_length)
            fail(audio_length.error().message());
        auto samples = reader.read_audio_section(*audio_length);
        if (!samples)
            fail(samples.error().message());
        if (!channel.send({ std::move(*request), std::move(*samples) }))
            worker::terminate_worker(1);
    }
}

// The error text is the one every Hello answers with.
Result<void> init_backends(bool cpu_only)
{
    transcribe_status status;
    char const* operation;
    if (cpu_only) {
        transcribe_backend_init_params params;
        // The init call fills in the engine's defaults first; the two fields set after it would be
        // overwritten if the order were reversed.
        transcribe_backend_init_params_init(&params);
        params.module_dir = nullptr;
        params.cpu_only = 1;
        status = transcribe_init_backends_ex(&params);
        operation = "init_backends_with";
    } else {
        status = transcribe_init_backends_default();
        operation = "init_backends_default";
    }
    if (status == TRANSCRIBE_OK)
        return {};
    return Error::format("Failed to initialize zidurododa.daz backends: {}",
        engine::EngineFailure::from_status(operation, status).display());
}

Result<void> write_response(int fd, protocol::Response const& response)
{
    auto frame = TRY(protocol::encode_response_frame(response));
    return platform::system::write_all(fd, frame.data(), frame.size());
}

}

int worker_main(int argc, char** argv)
{
    setenv("GGML_NO_BACKTRACE", "1", 1); // an engine abort is a plain crash, not a debugger start
    // Only frames may reach the protocol's pipe: whatever the engine prints to the C-level
    // standard output lands on standard error.
    int const protocol_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // From here on descriptor 1 is a copy of standard error, and protocol_out is the only way to
    // the protocol's pipe. The logger is not installed yet, so a failure is printed directly.
    if (protocol_out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "transcribe worker: failed to claim stdout: %s\n", platform::system::error_text(errno).c_str());
        return 2;
    }
    // Has to come before the reader thread starts, because that thread reports its failures
    // through the log.
    worker::install_worker_logger();

    auto* channel = new RequestChannel; // outlives the reader thread, which ends the process
    try {
        auto reader = utils::spawn_named_thread("transcribe-worker-in", [channel] { read_request_frames(*channel); });
        reader.detach();
    } catch (std::system_error const& error) {
        log::error(kWorkerLogTarget, "Failed to start the request reader: {}", error.what());
        close(protocol_out);
        return 2;
    }

    engine::install_engine_log_forwarder();
    bool cpu_only = false;
    for (int i = 1; i < argc; ++i)
        cpu_only = cpu_only || std::strcmp(argv[i], "--cpu-only") == 0;
    // The CPU-only once-start runs with the first model load, so only loads report its failure.
    std::optional<std::string> backend_error;
    // A failed start does not end the worker: the session keeps the text and answers Hello with
    // it, so the supervisor learns the reason.
    if (auto started = init_backends(cpu_only); !started)
        backend_error = started.error().message();
    if (worker::worker_log_enabled(log::Level::Debug))
        log::debug(kWorkerLogTarget, "zidurododa.daz allowed backends: {:#x}", transcribe_allowed_backends());

    worker::WorkerSession session(std::move(backend_error));
    while (true) {
        auto item = channel->receive();
        auto response = session.handle(item->request, item->samples);
        // Taken after the request was handled: a failed answer to a stream begin counts as inside
        // the stream, one to a successful finalize or reset as outside.
        bool const in_stream = session.stream_open() || std::holds_alternative<protocol::FedResponse>(response);
        if (auto written = write_response(protocol_out, response); !written) {
            auto const& error = written.error().message();
            // Closed before the clean-up, so a request arriving meanwhile is refused instead of
            // queued for a loop that has ended.
            channel->close_receiver();
            if (in_stream)
                log::error(kWorkerLogTarget, "Protocol write failed during stream: {}", error);
            else
                log::error(kWorkerLogTarget, "Protocol write failed: {}", error);
            session.release();
            close(protocol_out);
            return 1;
        }
    }
}

}
