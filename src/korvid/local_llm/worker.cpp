/*
 * Runs the local model in a child program and talks to it in lines of JSON over stdin and stdout.
 * A request ensures a running child, writes one line with a fresh id and waits for the reply with
 * that id, which a detached reader thread passes on through a channel. Requests, preloads and the
 * idle reaper share one worker and take m_worker_lock before touching it. A start tries the GPU
 * first and falls back to the CPU; once m_gpu_failed is set, starts go to the CPU. Dropping an
 * LlmWorker kills its child and waits for its end.
 */
#include "korvid/local_llm/local_llm.hpp"
#include "utils/json.hpp"

#include "platform/system/system.hpp"
#include "portable/portable.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"
#include "utils/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace korvid::local_llm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::process::Fd;

namespace {

// Bytes taken per read, not a limit on line length: a longer line collects in pending over several
// reads.
constexpr std::size_t kReadBuffer = 8192;


// Body of "korvid-llm-reader": one JSON value per output line until the output ends, a read
// fails, a line is not UTF-8 or nobody listens any more.
void llm_reader_thread(Fd output, utils::Channel<Json>::Sender sender)
{
    // Holds the unfinished last line between reads. What is still in it when the output ends is
    // dropped, since a line counts once its newline has arrived.
    std::string pending;
    char buffer[kReadBuffer];
    for (;;) {
        auto const got = ::read(output.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came; the stream is still good, so it is
        // read again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // One read may bring several lines or part of one. With {"a":1}, a newline and {"b" in
        // pending, the first line is sent, start becomes 8 and {"b" stays for the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (!utils::is_valid_utf8(line))
                return;
            auto value = json::parse(line);
            // A line that is not JSON is skipped and reading goes on, unlike a line of broken
            // UTF-8, which ends the thread.
            if (value.is_error())
                continue;
            if (!sender.send(std::move(value).value()))
                return;
        }
        // Erased once per read, after the loop, because line is a view into pending and an earlier
        // erase would shift the text under it.
        pending.erase(0, start);
    }
}

std::string load_time_text(Clock::duration elapsed)
{
    // Whole milliseconds decide the form: 999 gives "999 ms", 1500 gives "1.50 s".
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 1000)
        return fmt::format("{} ms", ms);
    return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000.0);
}

// The compact request line with its members in name order; UTF-8 stays unescaped.
std::string request_line(std::uint64_t id, std::uint64_t max_tokens, std::string const& system, std::string const& user)
{
    Json request = Json::object();
    request["id"] = id;
    request["max_tokens"] = max_tokens;
    request["system"] = system;
    request["user"] = user;
    // The newline ends the request. Line breaks inside the texts are escaped by dump, so the
    // request stays on one line, and broken UTF-8 is replaced instead of making dump throw.
    return request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool matches(Json const& value, std::uint64_t id)
{
    // find and the later member lookups in the reply need an object; a value that passes here is
    // known to be one. An id that is negative, fractional or a string does not match.
    if (!value.is_object())
        return false;
    auto const found = value.find("id");
    return found != value.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

std::uint64_t reply_ms(Json const& reply)
{
    // The time is used for log lines alone, so a missing or odd value reads as 0 and does not fail
    // the request.
    auto const found = reply.find("ms");
    return found != reply.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

}

LlmWorker::~LlmWorker()
{
    // Also covers the early returns of start_llm_worker, where a half-started worker goes out of
    // scope. After stop_llm_worker has run, process is empty and nothing is done twice.
    if (process)
        stop_llm_worker(*this);
}

void stop_llm_worker(LlmWorker& worker)
{
    if (worker.process) {
        worker.process->kill(); // a child that already ended is not signalled
        // Repeats in steps of one second with no upper limit, so the function returns after the
        // child has ended and not before.
        while (!worker.process->wait_for(std::chrono::milliseconds(1000))) {
        }
        worker.process.reset();
    }
    worker.stdin_pipe.reset();
    // Replacing the receiver drops the old channel end; a reader still sending then finds nobody
    // listening and stops.
    worker.replies = {};
}

LocalLlmConfig LocalLlmConfig::from_process(std::shared_ptr<events::EventEmitter> events)
{
    LocalLlmConfig config;
    // Without a data folder the config stays usable: the path functions return nothing and the
    // model counts as not downloaded.
    if (auto folder = portable::app_data_dir())
        config.data_folder = std::move(folder).value();
    config.events = std::move(events);
    return config;
}

LocalLlm::LocalLlm(LocalLlmConfig config) : m_config(std::move(config))
{
    // A URL given in the config wins; the environment is asked when it is empty.
    if (m_config.model_url.empty())
        m_config.model_url = local_model_url_from_environment();
}

LocalLlm::~LocalLlm()
{
    // Wakes the reaper from its wait, so that the join below does not last until the next idle
    // check.
    m_stopping.cancel();
    m_download_cancel.store(true);
    // Preloads are joined before the reaper because a preload may be the one that starts it in
    // ensure_llm_worker. After this join no preload can still assign m_reaper or use this object.
    join_preloads();
    if (m_reaper.joinable())
        m_reaper.join();
    std::lock_guard lock(m_worker_lock);
    m_worker.reset();
}

std::optional<fs::path> LocalLlm::local_model_dir() const
{
    if (!m_config.data_folder)
        return std::nullopt;
    return *m_config.data_folder / "llm";
}

std::optional<fs::path> LocalLlm::local_model_file_path() const
{
    auto dir = local_model_dir();
    if (!dir)
        return std::nullopt;
    return *dir / LOCAL_MODEL_FILE_NAME;
}

bool LocalLlm::local_model_downloaded() const
{
    auto const path = local_model_file_path();
    if (!path)
        return false;
    std::error_code error;
    if (!fs::is_regular_file(*path, error))
        return false;
    // The file counts as complete when its size is exactly model_size, so a partial file is
    // refused. The content is not checked here.
    auto const size = fs::file_size(*path, error);
    return !error && size == m_config.model_size;
}

void LocalLlm::touch_local_model()
{
    std::lock_guard lock(m_last_use_lock);
    m_last_use = Clock::now();
}

milliseconds LocalLlm::since_last_use()
{
    std::lock_guard lock(m_last_use_lock);
    auto const now = Clock::now();
    // Clamped to zero, so a caller comparing with the idle limit does not see a negative time.
    return now < m_last_use ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(now - m_last_use);
}

Result<LlmWorker> LocalLlm::start_llm_worker(fs::path const& model_path, bool gpu, utils::CancelToken const& cancel)
{
    fs::path dir;
    if (m_config.program_dir) {
        dir = *m_config.program_dir;
    } else {
        // Without a configured folder, the program is looked for beside the running executable.
        auto const executable = platform::system::executable_path();
        if (!executable)
            return executable.error();
        dir = executable->parent_path();
        if (dir.empty())
            return Error("kein Programmordner");
    }
    auto const program = dir / LOCAL_LLM_PROGRAM;
    std::error_code missing;
    if (!fs::exists(program, missing) || missing)
        return Error("korvid-llm fehlt im Programmordner");

    platform::process::SpawnOptions options;
    options.program = program;
    options.arguments = { "--model", model_path.string(), "--gpu-layers", gpu ? "999" : "0", "--ctx", "4096" };
    // GPU drivers and the Vulkan loader may write a lot there; a full pipe would block the program.
    options.discard_stderr = true;
    // Its decode threads wait for each other at every step of a token, so the share of the CPUs
    // that the busy processes of korvid's own session (a build in the terminal it was started
    // from) left it made a clean-up take seven times as long as the same load in a session apart.
    options.own_session = true;
    auto spawned = platform::process::spawn(options);
    if (!spawned)
        return Error::format("Start: {}", spawned.error().message());

    auto [sender, receiver] = utils::Channel<Json>::make();
    // Takes over the child at once: from here on, an early return destroys worker and thereby
    // stops the child.
    LlmWorker worker;
    worker.process = std::move(spawned->child);
    worker.stdin_pipe = std::move(spawned->stdin_write);
    worker.replies = std::move(receiver);
    worker.gpu = gpu;
    worker.on_gpu = gpu;
    try {
        // The thread owns the output pipe and the sender and holds no reference to this object, so
        // it can be detached. It ends by itself when the child's output ends.
        utils::spawn_named_thread("korvid-llm-reader",
            [output = std::move(spawned->stdout_read), sender = std::move(sender)]() mutable {
                llm_reader_thread(std::move(output), std::move(sender));
            }).detach();
    } catch (std::system_error const& error) {
        return Error(error.code().message()); // the worker's destructor stops the child
    }

    auto const started = Clock::now();
    auto const deadline = started + m_config.timings.start_timeout;
    std::optional<Json> first;
    for (;;) {
        if (cancel.is_cancelled())
            return Error(LOCAL_LLM_CANCELLED); // the worker's destructor stops the child
        utils::ChannelStatus status {};
        // Waits in slices, so a cancel is noticed after at most one cancel_slice although the
        // whole start may take up to start_timeout.
        first = worker.replies.recv_until(std::min(deadline, Clock::now() + m_config.timings.cancel_slice), &status);
        if (first)
            break;
        // A status other than TimedOut means that no more values will come: the reader has stopped
        // before the program reported anything.
        if (status != utils::ChannelStatus::TimedOut)
            return Error("beim Laden abgestürzt");
        if (Clock::now() >= deadline)
            return Error("Laden dauert zu lange");
    }
    // The first line decides the start: an object with "ready" is success, one with a text under
    // "fatal" carries the program's own reason, and the rest is an unexpected answer.
    if (first->is_object() && first->contains("ready")) {
        auto const placed = first->find("gpu");
        // gpu keeps what was asked for, on_gpu what the program says it got. The fallback logic
        // goes by gpu, so a crash after a GPU start counts against the GPU even if on_gpu is
        // false.
        if (placed != first->end() && placed->is_boolean())
            worker.on_gpu = placed->get<bool>();
        log::info(LOG_TARGET, "Korvid: lokales Modell geladen ({}, {})", worker.on_gpu ? "Grafik" : "Prozessor",
            load_time_text(Clock::now() - started));
        return worker;
    }
    if (first->is_object()) {
        auto const fatal = first->find("fatal");
        if (fatal != first->end() && fatal->is_string())
            return Error(fatal->get<std::string>());
    }
    return Error("unerwartete Antwort");
}

// The caller must hold m_worker_lock, as local_complete and preload_local_model do. On success
// m_worker holds a worker; on an error it is empty.
Result<void> LocalLlm::ensure_llm_worker(fs::path const& model_path, utils::CancelToken const& cancel)
{
    if (m_worker) {
        // An empty result means the child is still running and can be reused as it is.
        if (!m_worker->process->try_wait())
            return {};
        log::warn(LOG_TARGET, "Korvid: korvid-llm ist beendet, starte neu");
        if (m_worker->gpu)
            m_gpu_failed.store(true);
        m_worker.reset();
    }
    // The reaper starts with the first need for a worker. A failed thread start is swallowed
    // inside the call, so call_once counts it as done and does not try again; the model then stays
    // loaded without an idle unload.
    std::call_once(m_reaper_once, [this] {
        try {
            m_reaper = utils::spawn_named_thread("korvid-llm-reaper", [this] { unload_idle_local_model(); });
        } catch (std::system_error const&) {
        }
    });
    if (!m_gpu_failed.load()) {
        auto worker = start_llm_worker(model_path, true, cancel);
        if (worker) {
            m_worker = std::move(worker).value();
            return {};
        }
        // A cancelled start says nothing about the GPU, so it returns before the flag is set and
        // the next start tries the GPU again.
        if (cancel.is_cancelled())
            return worker.error();
        log::warn(LOG_TARGET, "Korvid: lokales Modell auf der Grafik geht nicht ({}), nehme Prozessor",
            worker.error().message());
        m_gpu_failed.store(true);
    }
    auto worker = TRY(start_llm_worker(model_path, false, cancel));
    m_worker = std::move(worker);
    return {};
}

void LocalLlm::unload_idle_local_model()
{
    // The wait doubles as the stop signal: it ends early with true once m_stopping is cancelled,
    // otherwise one check follows per idle_check.
    while (!m_stopping.wait_for(m_config.timings.idle_check)) {
        if (since_last_use() < m_config.timings.idle_limit)
            continue;
        // Does not wait for the lock: if it is taken, a request or preload is using the worker,
        // and the next round looks again. Waiting here would also hold up the join in the
        // destructor.
        std::unique_lock lock(m_worker_lock, std::try_to_lock);
        if (!lock.owns_lock())
            continue;
        if (m_worker) {
            m_worker.reset();
            log::info(LOG_TARGET, "Korvid: lokales Modell nach Pause entladen");
        }
    }
}

Result<std::string> LocalLlm::local_complete(std::string const& system, std::string const& user,
    std::uint64_t max_tokens, milliseconds time_limit, utils::CancelToken const& cancel)
{
    // Set on entry, so waiting for the lock and loading the model use up the same limit as the
    // answer.
    auto const deadline = Clock::now() + time_limit;
    if (!local_model_downloaded())
        return Error(LOCAL_MODEL_MISSING);
    auto const model_path = local_model_file_path();
    if (!model_path)
        return Error("kein Datenordner");
    // Restarts the idle time before the wait for the lock, so the reaper is less likely to unload
    // a model about to be used. It is restarted after the reply too, so the pause counts from the
    // end of the work.
    touch_local_model();

    // The holder may be waiting on a program that no longer answers (stopped, or stuck in a
    // driver) for as long as its own limit allows, the start's 90 s. A dictation waits no longer
    // than its clean-up may last; its raw text is pasted then, as for a slow provider.
    auto const waited_from = Clock::now();
    auto const wait_bound = waited_from + m_config.timings.lock_wait_limit;
    // Locked in slices instead of at once, so that a waiting request can still be cancelled.
    std::unique_lock lock(m_worker_lock, std::defer_lock);
    while (!lock.try_lock_for(m_config.timings.cancel_slice)) {
        if (cancel.is_cancelled())
            return Error(LOCAL_LLM_CANCELLED);
        if (Clock::now() >= wait_bound)
            return Error::format("korvid-llm antwortet nicht: seit {} s mit einer anderen Anfrage beschäftigt",
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waited_from).count());
    }
    if (cancel.is_cancelled())
        return Error(LOCAL_LLM_CANCELLED);
    TRY(ensure_llm_worker(*model_path, cancel));
    // Taken under the lock once a worker is there. The id ties the reply to this request, as the
    // child may still owe a reply to an earlier one.
    auto const id = m_next_request_id.fetch_add(1);
    auto const line = request_line(id, max_tokens, system, user);
    // A failed write means the pipe is of no more use; the worker is dropped so that the next
    // request starts a new one.
    if (auto written = platform::system::write_all(m_worker->stdin_pipe.get(), line); written.is_error()) {
        m_worker.reset();
        return Error::format("korvid-llm nicht erreichbar: {}", written.error().message());
    }
    auto const written_at = Clock::now();
    Json reply;
    for (;;) {
        if (cancel.is_cancelled()) {
            // The program has no way to stop a request; ending it frees the worker for the next one.
            m_worker.reset();
            log::info(LOG_TARGET, "Korvid: lokale Anfrage abgebrochen, korvid-llm beendet");
            return Error(LOCAL_LLM_CANCELLED);
        }
        // With a limit of 10000 ms and 7000 ms gone before the request was written, 3000 * 2 is
        // below 10000 and the worker stays. With 1000 ms gone, 9000 * 2 is above it and the worker
        // is ended.
        if (auto const now = Clock::now(); now >= deadline) {
            // A worker that spent most of the time limit starting up is kept for the next
            // request; one that had at least half of it for the answer counts as hung.
            if ((now - written_at) * 2 >= time_limit) {
                m_worker.reset();
                log::warn(LOG_TARGET, "Korvid: korvid-llm antwortet nicht, beendet; die nächste Anfrage startet es neu");
            }
            return Error::format("Zeitlimit {} ms überschritten", time_limit.count());
        }
        utils::ChannelStatus status {};
        auto value = m_worker->replies.recv_until(std::min(deadline, Clock::now() + m_config.timings.cancel_slice), &status);
        if (!value) {
            if (status == utils::ChannelStatus::TimedOut)
                continue;
            // The output ended during a request. After a GPU start the flag sends the next start
            // to the CPU, so the same crash does not repeat there; this request itself is not
            // retried.
            if (m_worker->gpu)
                m_gpu_failed.store(true);
            m_worker.reset();
            return Error("korvid-llm abgestürzt");
        }
        // Other values are dropped, such as the late reply to a request that ran out of time while
        // its worker was kept.
        if (matches(*value, id)) {
            reply = std::move(*value);
            break;
        }
    }
    touch_local_model();
    auto const text = reply.find("text");
    if (text != reply.end() && text->is_string()) {
        auto const truncated = reply.find("truncated");
        // A shortened text is still returned as a success; the log line is the one sign of it.
        if (truncated != reply.end() && truncated->is_boolean() && truncated->get<bool>())
            log::warn(LOG_TARGET, "Korvid: lokale Antwort an der Grenze von {} Token abgeschnitten", max_tokens);
        log::debug(LOG_TARGET, "Korvid: lokal bereinigt in {} ms", reply_ms(reply));
        return text->get<std::string>();
    }
    auto const error = reply.find("error");
    if (error != reply.end() && error->is_string())
        return Error(error->get<std::string>());
    return Error("unbekannter Fehler");
}

void LocalLlm::preload_local_model(fs::path const& model_path, std::optional<Instruction> instruction)
{
    // Held until the preload ends, so a request arriving meanwhile waits for it, up to its own
    // lock_wait_limit.
    std::lock_guard lock(m_worker_lock);
    if (auto started = ensure_llm_worker(model_path); started.is_error()) {
        log::warn(LOG_TARGET, "Korvid: lokales Modell vorladen: {}", started.error().message());
        return;
    }
    if (!instruction)
        return;
    auto const id = m_next_request_id.fetch_add(1);
    // The same kind of line as a real request but with a limit of 0 tokens: the program works
    // through the instruction ahead of time and its reply is used for the log alone.
    auto const line = request_line(id, 0, instruction->first, instruction->second);
    if (platform::system::write_all(m_worker->stdin_pipe.get(), line).is_error())
        return;
    auto const deadline = Clock::now() + m_config.timings.preload_wait;
    for (;;) {
        auto value = m_worker->replies.recv_until(deadline);
        // Ends quietly on a timeout or a closed channel. The worker stays in place; a reply that
        // comes later is dropped by its id in local_complete.
        if (!value)
            return;
        if (matches(*value, id)) {
            log::debug(LOG_TARGET, "Korvid: Anweisung vorgerechnet in {} ms", reply_ms(*value));
            return;
        }
    }
}

void LocalLlm::start_preload(fs::path const& model_path, std::optional<Instruction> instruction)
{
    std::lock_guard lock(m_preloads_lock);
    try {
        // The thread uses this object, so its handle is kept for join_preloads, which the
        // destructor calls. The path and the instruction are copied or moved in because the
        // caller's may be gone by then.
        m_preloads.push_back(utils::spawn_named_thread("korvid-llm-prewarm",
            [this, model_path, instruction = std::move(instruction)]() mutable {
                preload_local_model(model_path, std::move(instruction));
            }));
    } catch (std::system_error const&) {
    }
}

void LocalLlm::join_preloads()
{
    std::vector<std::thread> threads;
    {
        // The handles are swapped out under the lock and joined without it, so a long preload does
        // not block start_preload.
        std::lock_guard lock(m_preloads_lock);
        threads.swap(m_preloads);
    }
    for (auto& thread : threads)
        thread.join();
}

Json LocalLlmProgress::to_json() const { return Json { { "downloaded", downloaded }, { "total", total } }; }

}
