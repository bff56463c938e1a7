/*
 * Runs transcription workers as child processes and turns their pipes into channels.
 * start_transcription_worker spawns the program, gives each pipe its own detached thread and
 * returns once the worker has answered a greeting. A request then goes through the writer thread
 * to the worker, and the reader thread delivers the response that await_response waits for. When a
 * worker dies its pipes end, the channels close, and diagnose_exit builds the error from the exit
 * status and the last lines kept in NativeOutputRing. Only one request may be outstanding per
 * worker, since a response is taken simply as the next one to arrive.
 */
#include "engine_supervisor/supervisor/worker_process.hpp"

#include "engine_supervisor/protocol/codec.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/thread_name.hpp"
#include "utils/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvid::engine_supervisor {

using namespace protocol;
namespace process = platform::process;

namespace {

// First byte of the lines the worker logs itself. Lines without it are treated as plain output of
// the native libraries.
constexpr char kLogLineMark = '\x01';
// The worker wraps transcript text in these, so the copied line can be redacted.
constexpr char kTranscriptStart = '\x02';
constexpr char kTranscriptEnd = '\x03';

// Views into the parsed line, valid only as long as that line lives unchanged.
struct WorkerLogLine {
    std::string_view level;
    std::string_view target;
    std::string_view message;
};

// A line of the worker's own log: the mark, the level, a tab, the target, a tab, the message.
std::optional<WorkerLogLine> worker_log_line(std::string_view line)
{
    if (line.empty() || line[0] != kLogLineMark)
        return std::nullopt;
    auto const first_tab = line.find('\t');
    auto const second_tab = first_tab == std::string_view::npos ? first_tab : line.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos)
        return std::nullopt;
    // For the mark, "WARN", a tab, "model" and a tab, the tabs sit at 5 and 11, so the level is 4
    // characters from 1 and the target 5 characters from 6. Further tabs stay in the message.
    return WorkerLogLine { line.substr(1, first_tab - 1), line.substr(first_tab + 1, second_tab - first_tab - 1),
        line.substr(second_tab + 1) };
}

log::Level level_of(std::string_view name)
{
    auto const lower = utils::ascii_lower(name);
    if (lower == "error")
        return log::Level::Error;
    if (lower == "warn")
        return log::Level::Warn;
    if (lower == "debug")
        return log::Level::Debug;
    if (lower == "trace")
        return log::Level::Trace;
    // An unknown level name is shown as Info rather than losing the line.
    return log::Level::Info;
}

// Replaces each marked stretch, marks included, by its redacted form. In "ok ", start mark, "hi",
// end mark, the marks sit at 3 and 6: the two characters from 4 are redacted, and four characters
// from 3 are replaced.
std::string redact_transcripts(std::string line)
{
    std::size_t at = 0;
    while ((at = line.find(kTranscriptStart, at)) != std::string::npos) {
        auto end = line.find(kTranscriptEnd, at + 1);
        // A line cut off before the end mark is redacted to its end, so that a partial transcript
        // does not slip through.
        if (end == std::string::npos)
            end = line.size();
        std::string const shown(log::redact(std::string_view(line).substr(at + 1, end - at - 1)));
        line.replace(at, std::min(end + 1, line.size()) - at, shown);
        // Continues behind the inserted text, which must not be searched for marks again.
        at += shown.size();
    }
    return line;
}

std::string join_lines(std::vector<std::string> const& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    return text;
}

// Stores the newest report in any case and logs it only when it differs from an earlier one.
// Devices are compared by position, key and index, so a mere change of order is logged too.
void update_known_devices(EngineShared& shared, std::vector<DeviceInfo> reported)
{
    std::lock_guard lock(shared.devices_mutex);
    if (shared.known_devices) {
        auto const& stored = *shared.known_devices;
        bool same = stored.size() == reported.size();
        for (std::size_t i = 0; same && i < stored.size(); ++i)
            same = stored[i].key == reported[i].key && stored[i].index == reported[i].index;
        if (!same) {
            std::string list;
            for (std::size_t i = 0; i < reported.size(); ++i)
                list += fmt::format("{}{} ({})", i ? ", " : "", reported[i].name, reported[i].kind);
            log::info(kSupervisorLogTarget, "{} compute devices changed: [{}]", kEngineName, list);
        }
    }
    shared.known_devices = std::move(reported);
}

// The threads are detached and not joined: each owns what it works on and ends when its pipe or
// channel does. A failure to start one reaches the caller as std::system_error.
template<typename Body>
void start_thread(char const* name, Body body)
{
    utils::spawn_named_thread(name, std::move(body)).detach();
}

}

void NativeOutputRing::push(std::string line)
{
    std::lock_guard lock(m_mutex);
    // The oldest line makes room, so the ring keeps the last ones before a hang or an exit.
    if (m_lines.size() == kNativeOutputLines)
        m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

// Leaves out the worker's own log lines. recent_lines keeps them, with mark and level removed.
std::vector<std::string> NativeOutputRing::snapshot() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (auto const& line : m_lines)
        if (line.empty() || line[0] != kLogLineMark)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> NativeOutputRing::recent_lines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (auto const& line : m_lines) {
        if (auto const record = worker_log_line(line))
            lines.push_back(fmt::format("[{}] {}", record->target, record->message));
        else
            lines.push_back(line);
    }
    return lines;
}

// Returns false once the input was closed or the channel does not take the frame. The lock allows
// a send and a close from different threads.
bool WorkerHandle::send_frame(Frame frame)
{
    std::lock_guard lock(m_frames_mutex);
    return m_frames && m_frames->send(std::move(frame));
}

// Dropping the sender ends the writer thread's loop, which closes the pipe. The worker then reads
// the end of its input and is expected to exit.
void WorkerHandle::close_input()
{
    std::lock_guard lock(m_frames_mutex);
    m_frames.reset();
}

char const* worker_log_level_name(std::uint8_t level)
{
    switch (level) {
    case 0: return "OFF";
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    case 4: return "DEBUG";
    default: return "TRACE";
    }
}

// Redacts before anything else sees the line, because the ring's lines later go into error texts
// and the log again.
void copy_worker_line(std::string_view raw, NativeOutputRing& ring)
{
    auto line = redact_transcripts(utils::utf8_lossy(raw));
    if (auto const record = worker_log_line(line))
        log::write(level_of(record->level), kWorkerLinesLogTarget, fmt::format("[{}] {}", record->target, record->message));
    else
        log::write(log::Level::Info, kWorkerLinesLogTarget, line);
    // Moved only now, since the parsed record above points into the line.
    ring.push(std::move(line));
}

// Splits the worker's stderr into lines, across reads of any size, until the pipe ends or fails.
// An unfinished line waits in pending for its remainder.
void worker_stderr_reader(process::Fd errors, std::shared_ptr<NativeOutputRing> ring, Channel<bool>::Sender done)
{
    char buffer[protocol::kReadBufferBytes];
    std::string pending;
    while (true) {
        auto const got = platform::system::read_some(errors.get(), buffer, sizeof buffer);
        if (!got || *got == 0)
            break;
        pending.append(buffer, *got);
        std::size_t start = 0;
        std::size_t end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            copy_worker_line(line, *ring);
            start = end + 1;
        }
        // Removes the finished lines in one go after the inner loop, whose views point into this
        // buffer.
        pending.erase(0, start);
    }
    // A dying worker may leave its last words without a newline, and they often name the cause.
    if (!pending.empty()) {
        std::string_view line(pending);
        if (line.back() == '\r')
            line.remove_suffix(1);
        copy_worker_line(line, *ring);
    }
    errors.reset();
    // Sent after the last line is in the ring: diagnose_exit waits for this before it reads the
    // ring.
    done.send(true);
}

// Ends at the end of the stream, at the first malformed frame, or when nobody receives any more.
// Returning drops the sender, and a waiting await_response then sees the channel closed. After a
// protocol error the position in the stream is unknown, so reading on would make no sense.
void worker_stdout_reader(process::Fd output, Channel<Response>::Sender responses)
{
    FrameReader reader(output.get());
    auto protocol_error = [](std::string const& text) {
        log::error(kSupervisorLogTarget, "Transcription worker protocol error: {}", text);
    };
    while (true) {
        auto start = reader.read_frame_start();
        if (!start)
            return protocol_error(start.error().message());
        // The stream ended between two frames, which is an ordinary exit and not a protocol error.
        if (!*start)
            return;
        auto section = reader.read_frame_section(**start);
        if (!section)
            return protocol_error(section.error().message());
        auto response = parse_worker_response(*section);
        if (!response)
            return protocol_error(response.error().message());
        auto audio_length = reader.read_length();
        if (!audio_length)
            return protocol_error(audio_length.error().message());
        // The samples are not used, but they must be read so that the next frame starts at the
        // right byte.
        auto samples = reader.read_audio_section(*audio_length);
        if (!samples)
            return protocol_error(samples.error().message());
        if (!responses.send(std::move(*response)))
            return;
    }
}

// Writing here keeps a worker that is slow to read from blocking the supervisor. The pipe is
// closed on return, whether the channel ended or a write failed.
void worker_stdin_writer(process::Fd input, Channel<Frame>::Receiver frames)
{
    while (auto frame = frames.recv())
        if (!platform::system::write_all(input.get(), frame->data(), frame->size()))
            break;
}

// Keeps a reference to the shared state for its time-outs, so that state must outlive the worker.
WorkerProcess::WorkerProcess(EngineShared& shared, std::shared_ptr<WorkerHandle> handle,
    Channel<Response>::Receiver responses, Channel<bool>::Receiver stderr_done, std::shared_ptr<NativeOutputRing> ring)
    : m_shared(shared)
    , m_handle(std::move(handle))
    , m_responses(std::move(responses))
    , m_stderr_done(std::move(stderr_done))
    , m_native_output(std::move(ring))
{
}

// Waits for the next response and turns the two error responses into errors. Other types are
// passed on unchecked, so the caller has to test for the one it expects; the kind serves only the
// log text.
EngineResult<Response> WorkerProcess::await_response(RequestKind kind, std::chrono::nanoseconds timeout)
{
    auto const now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A time-out too long to add to the current time means no deadline, instead of overflowing
    // into one in the past.
    if (timeout < std::chrono::steady_clock::time_point::max() - now)
        deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    ChannelStatus status;
    auto received = deadline ? m_responses.recv_until(*deadline, &status) : m_responses.recv(&status);
    switch (status) {
    case ChannelStatus::Received:
        if (auto const* error = std::get_if<ErrorResponse>(&*received))
            return EngineError::message(error->message);
        if (auto const* error = std::get_if<BackendErrorResponse>(&*received))
            return EngineError::backend_failed(error->message);
        return std::move(*received);
    case ChannelStatus::Disconnected: return diagnose_exit();
    case ChannelStatus::TimedOut: break;
    }
    // A worker that missed its deadline must not live on: its late answer would be taken for the
    // answer to the next request.
    m_handle->kill();
    auto const lines = native_output_snapshot();
    log::error(kSupervisorLogTarget, "Transcription worker (pid {}) did not answer {} within {}; killed it{}", pid(),
        request_label(kind), compact_duration(timeout),
        lines.empty() ? std::string() : ". Native output before the hang:\n" + join_lines(lines));
    return EngineError::timed_out(timeout);
}

EngineError WorkerProcess::diagnose_exit()
{
    // One bound for the whole diagnosis: the wait for the last lines counts against the wait
    // for the exit.
    auto const& timeouts = m_shared.launch.timeouts;
    auto const now = std::chrono::steady_clock::now();
    auto const deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeouts.exit_wait);
    // With an exit wait of 2 s and a stderr wait of 0.5 s, the last lines get at most 0.5 s, and
    // whatever is left of the 2 s goes to the exit.
    m_stderr_done.recv_until(
        std::min(deadline, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeouts.stderr_wait)));
    // Rounded up so that a rest below a millisecond is still waited for, and held at zero once the
    // deadline has passed.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    std::string reason;
    if (auto status = m_handle->child().wait_for(left)) {
        reason = exit_reason(*status);
    } else {
        // A worker can close its output without exiting. It is of no more use, so it is killed.
        m_handle->kill();
        reason = "unresponsive after closing its output; killed";
    }
    // The worker's own last log lines count too: a worker that fails at start says why there.
    auto const lines = m_native_output->recent_lines();
    if (!lines.empty()) {
        log::error(kSupervisorLogTarget, "Transcription worker (pid {}) died: {}. Native output before exit:\n{}", pid(),
            reason, join_lines(lines));
        // The error carries just the last line, to stay short, while the log entry has them all.
        return EngineError::crashed(fmt::format("{}: {}", reason, lines.back()));
    }
    log::error(kSupervisorLogTarget, "Transcription worker (pid {}) died: {}", pid(), reason);
    return EngineError::crashed(reason);
}

// Closes the input, allows the grace period, then kills. Repeated calls do nothing, so the
// different failure paths may each call it.
void WorkerProcess::shutdown()
{
    if (m_shut_down)
        return;
    m_shut_down = true;
    m_handle->close_input();
    auto const grace = m_shared.launch.timeouts.shutdown_grace;
    if (!m_handle->child().wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(grace))) {
        log::warn(kSupervisorLogTarget, "Transcription worker (pid {}) did not exit within {}; killing it", pid(),
            compact_duration(grace));
        m_handle->kill();
        // Gives the killed process a moment to be collected, with a bound in case it is stuck in
        // the kernel.
        m_handle->child().wait_for(std::chrono::seconds(1));
    }
    // Callers that still need to know what was loaded must copy it before the shutdown.
    loaded.reset();
}

EngineResult<Response> request_response(WorkerProcess& worker, Request const& request, std::span<float const> samples,
    std::chrono::nanoseconds timeout)
{
    auto frame = encode_request_frame(request, samples);
    if (!frame)
        return EngineError::message(frame.error().message());
    // The frame is refused when the writer thread has gone, which points to a worker that is dead
    // or dying.
    if (!worker.send_request_frame(std::move(*frame)))
        return worker.diagnose_exit();
    return worker.await_response(kind_of(request), timeout);
}

// Adds the huge page setting to the given tunables and leaves a value that is already there alone.
// "glibc.malloc.arena_max=2" becomes "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", and null
// or empty input gives the setting alone.
std::string worker_glibc_tunables(char const* given)
{
    std::string tunables = given ? given : "";
    constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=";
    auto const named_at = tunables.find(kHugePages);
    // The name counts only at the start of an entry, not as the tail of a longer name.
    if (named_at != std::string::npos && (named_at == 0 || tunables[named_at - 1] == ':'))
        return tunables;
    return (tunables.empty() ? "" : tunables + ":") + std::string(kHugePages) + "1";
}

EngineResult<std::unique_ptr<WorkerProcess>> start_transcription_worker(EngineShared& shared, bool cpu_only, bool list_devices)
{
    // A frame written to a worker that just died must fail with EPIPE, not end the application.
    process::ignore_sigpipe();
    // The running program itself, not whatever file now lies at its path: a worker from an
    // update installed during the run would speak another version of the protocol.
    process::SpawnOptions options;
    options.program = shared.launch.executable.empty() ? platform::system::running_program() : shared.launch.executable;
    options.arguments = { "--transcribe-worker" };
    if (cpu_only)
        options.arguments.push_back("--cpu-only");
    options.environment = shared.launch.environment;
    // Passes on the most verbose level in use here, so the worker need not write lines that would
    // be discarded.
    options.environment.emplace_back("VESKO_TRANSCRIBE_WORKER_LOG", worker_log_level_name(log::most_verbose_level()));
    // The model and the engine's buffers, a few hundred megabytes, are otherwise faulted in and
    // torn down 4 kB at a time where the kernel gives huge pages only to memory that asks for
    // them: of jfk's recognition with a base-sized model that was about 100 ms of the load and
    // 40 ms of the exit, which the user waits for. glibc reads its tunables only at start.
    auto const given = std::find_if(options.environment.begin(), options.environment.end(),
        [](auto const& variable) { return variable.first == "GLIBC_TUNABLES"; });
    // A value in the launch environment takes precedence over the one this process was started
    // with.
    if (given == options.environment.end())
        options.environment.emplace_back("GLIBC_TUNABLES", worker_glibc_tunables(std::getenv("GLIBC_TUNABLES")));
    else
        given->second = worker_glibc_tunables(given->second.c_str());
    // The engine's threads wait for each other at every step, so the share of the CPUs that busy
    // processes of korvid's own session left it made a recognition take twice as long as the
    // same load in a session apart. It ends with us all the same: its reader ends the process
    // when our end of its input closes, whatever it is computing.
    options.own_session = true;
    auto spawned = process::spawn(options);
    if (!spawned)
        return EngineError::spawn_failed(spawned.error().message());

    auto [frame_sender, frame_receiver] = Channel<Frame>::make();
    auto [response_sender, response_receiver] = Channel<Response>::make();
    auto [done_sender, done_receiver] = Channel<bool>::make();
    auto handle = std::make_shared<WorkerHandle>(std::move(spawned->child), std::move(frame_sender));
    auto ring = std::make_shared<NativeOutputRing>();
    auto worker = std::make_unique<WorkerProcess>(shared, handle, std::move(response_receiver), std::move(done_receiver), ring);
    try {
        start_thread("transcribe-worker-in",
            [fd = std::make_shared<process::Fd>(std::move(spawned->stdin_write)),
                frames = std::make_shared<Channel<Frame>::Receiver>(std::move(frame_receiver))]() mutable {
                worker_stdin_writer(std::move(*fd), std::move(*frames));
            });
        start_thread("transcribe-worker-out",
            [fd = std::make_shared<process::Fd>(std::move(spawned->stdout_read)), sender = response_sender]() mutable {
                worker_stdout_reader(std::move(*fd), std::move(sender));
            });
        start_thread("transcribe-worker-err",
            [fd = std::make_shared<process::Fd>(std::move(spawned->stderr_read)), ring, sender = done_sender]() mutable {
                worker_stderr_reader(std::move(*fd), std::move(ring), std::move(sender));
            });
    } catch (std::system_error const& error) {
        return EngineError::spawn_failed(error.what());
    }
    // Only the threads hold the senders now, so the channels close when the pipes end.
    response_sender = {};
    // If this function kept a sender, a worker that dies before answering the greeting below would
    // be noticed only when the time-out runs out.
    done_sender = {};
    log::debug(kSupervisorLogTarget, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "", worker->pid());

    // Proves that the program came up and speaks the protocol before it is trusted with a model.
    // On request the answer also brings the compute devices.
    auto answer = request_response(*worker, HelloRequest { list_devices }, {}, shared.launch.timeouts.hello);
    if (failed(answer))
        return std::move(answer).error();
    auto* hello = std::get_if<HelloResponse>(&answer.value());
    if (!hello)
        return EngineError::message(
            fmt::format("unexpected transcription worker response: {}", debug_text(answer.value())));
    if (hello->devices)
        update_known_devices(shared, std::move(*hello->devices));
    return worker;
}

// The atomic exchange lets only the caller that really sets the mark log its reason, so the log
// names the first cause. The return value tells whether the mark was there before.
bool mark_gpu_unavailable(EngineShared& shared, std::string_view reason)
{
    bool const was_set = shared.gpu_unavailable.exchange(true);
    if (!was_set)
        log::warn(kSupervisorLogTarget, "Transcription GPU marked unavailable: {}", reason);
    return was_set;
}

// Logs only when a mark was really taken away. Loads after this may try the GPU again.
void clear_gpu_unavailable(EngineShared& shared, std::string_view reason)
{
    if (shared.gpu_unavailable.exchange(false))
        log::info(kSupervisorLogTarget, "Transcription GPU no longer marked unavailable: {}", reason);
}

}
