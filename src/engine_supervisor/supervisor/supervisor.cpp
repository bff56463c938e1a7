/*
 * Serves engine commands one at a time on a single thread that owns the worker process, so the
 * handlers share SupervisorState without a lock. supervisor_loop hands each command to its handle
 * overload; those that need a worker start one on demand, send through worker_request or
 * request_response, and pass a broken worker to retire_failed_worker. The load spec outlives the
 * worker, so a worker may vanish after a failure or a cancel and the next command starts another.
 * Cancelling comes from outside this thread, through the counter and the in-flight record in
 * EngineShared. RunPace turns measured loads and runs into time-outs.
 */
#include "engine_supervisor/supervisor/supervisor.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/supervisor/worker_process.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

namespace korvid::engine_supervisor {

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

// The supervisor's record of the stream open in the worker. It is set once the worker has accepted
// the stream, and dropped when the stream is finalized or cancelled, when another command needs
// the worker, or when a feed breaks the worker.
struct ActiveStream {
    std::shared_ptr<std::atomic<bool>> abandoned;
    std::function<void(StreamProgress const&)> on_progress;
    std::uint64_t stream_id { 0 };
    std::uint64_t cancel_generation { 0 };
    // Audio the worker still owes text for, as of the last answered feed. It lengthens the
    // time-out of the next feed or finalize.
    std::int64_t backlog_ms { 0 };
};

struct SupervisorState {
    std::unique_ptr<WorkerProcess> worker;
    // Stays set when a failed worker is retired, which is what lets the next command load the same
    // model again. Empty means that no model is loaded.
    std::optional<LoadSpec> spec;
    std::shared_ptr<EngineShared> shared;
    std::optional<ActiveStream> stream;
    RunPace pace;        // of the model in `spec`: its runs
    RunPace stream_pace; // its stream feeds and finalizes
    // Raised by each handled unload. A load publishes its result only while this equals the
    // counter in EngineShared.
    std::uint64_t unload_generation { 0 };
    // Set by the first backend failure of a GPU worker and cleared by a successful run or finalize
    // on the GPU. A second backend failure while it is set counts against the GPU itself.
    bool backend_failure_seen { false };

    EngineTimeouts const& timeouts() const { return shared->launch.timeouts; }
    bool gpu_worker() const { return worker && worker->loaded && worker->loaded->on_gpu; }
};

std::chrono::nanoseconds scaled(double seconds, double factor)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds * factor));
}

ReplyError reply_error_from(EngineError const& error)
{
    if (error.kind == EngineError::Kind::Cancelled)
        return ReplyError::cancellation();
    return ReplyError::failed(error.display());
}

std::string unexpected(Response const& response)
{
    return fmt::format("unexpected transcription worker response: {}", debug_text(response));
}

// A command carries the cancel counter's value it started with, and cancel_in_flight raises the
// counter. A command that started at 4 is therefore cancelled as soon as the counter reads 5.
bool generation_moved(SupervisorState const& state, std::uint64_t started)
{
    return state.shared->cancel_generation.load() != started;
}

// Starts a worker and loads the model in it, without touching state.worker: the caller installs
// the worker once it has succeeded. Devices are asked for only from a worker with GPU backends, so
// a CPU-only worker does not replace the stored list with a shorter one.
EngineResult<std::pair<std::unique_ptr<WorkerProcess>, LoadedInfo>> spawn_and_load(SupervisorState& state, LoadSpec const& spec)
{
    auto& shared = *state.shared;
    bool const cpu_only = spec.cpu_only || !shared.gpu_possible;
    auto started = start_transcription_worker(shared, cpu_only, !cpu_only);
    if (failed(started))
        return std::move(started).error();
    auto worker = std::move(started).value();
    auto const load_started = Clock::now();
    auto answer = request_response(*worker, LoadRequest { spec.path, spec.backend, spec.device }, {}, state.timeouts().load);
    // Covers the load request alone, not the spawn and the greeting, because RunPace estimates the
    // first run from it.
    worker->load_time = Clock::now() - load_started;
    if (failed(answer))
        return std::move(answer).error();
    auto* loaded = std::get_if<LoadedResponse>(&answer.value());
    if (!loaded)
        return EngineError::message(unexpected(answer.value()));
    worker->loaded = loaded->info;
    return std::pair { std::move(worker), loaded->info };
}

// Makes one attempt with the stored spec and at most one more on the CPU. The fallback changes
// only local copies of the spec, so a later reload can use the GPU again once the mark is cleared.
Reply<LoadedInfo> load_model_in_worker(SupervisorState& state)
{
    if (!state.spec)
        return ReplyError::failed("no transcription model is loaded");
    auto& shared = *state.shared;
    auto const started = Clock::now();
    LoadSpec attempt = *state.spec;
    bool cpu_tried = state.spec->cpu_only;
    // A device picked by index is binding: it is not swapped for the CPU, neither because of an
    // earlier mark nor after a failure here.
    bool const by_index = state.spec->device.kind == DeviceSelector::Kind::Index;
    if (!state.spec->cpu_only && !by_index && shared.gpu_unavailable.load()) {
        log::info(kSupervisorLogTarget, "Loading the transcription model on CPU: the GPU failed earlier");
        attempt.cpu_only = true;
        attempt.device = DeviceSelector {};
        cpu_tried = true;
    }
    auto result = spawn_and_load(state, attempt);
    if (failed(result)) {
        auto const& error = result.error();
        // The CPU is tried only when the worker itself failed, GPU backends were in play and no
        // device was picked by index. An error such as a refused model file would come back the
        // same from another worker.
        if (!(error.worker_level() && !cpu_tried && shared.gpu_possible && attempt.device.kind != DeviceSelector::Kind::Index))
            return reply_error_from(error);
        // The error refers into result, so its text is taken here, before result is overwritten by
        // the retry.
        mark_gpu_unavailable(shared, fmt::format("a worker for '{}' with GPU backends {}", attempt.path, error.display()));
        log::warn(kSupervisorLogTarget, "Retrying in a CPU-only worker");
        result = spawn_and_load(state, LoadSpec { attempt.path, attempt.backend, DeviceSelector {}, true });
        if (failed(result))
            return reply_error_from(result.error());
    }
    auto [worker, info] = std::move(result).value();
    log::debug(kSupervisorLogTarget, "Worker (pid {}) spawned and loaded the model in {}ms", worker->pid(),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    {
        std::lock_guard lock(shared.published_mutex);
        // Compared under the lock that guards the published info. If the shared counter reads 3
        // and only 2 unloads were handled here, an unload is still to come, and the model must not
        // appear as loaded in the meantime.
        if (state.unload_generation == shared.unload_generation.load())
            shared.published = info;
    }
    // Both paces learn of the load, since a switch between GPU and CPU makes the measured runs of
    // either one useless.
    state.pace.note_load(worker->load_time, info.on_gpu);
    state.stream_pace.note_load(worker->load_time, info.on_gpu);
    state.worker = std::move(worker);
    return info;
}

// Does nothing while a worker exists. Otherwise it reloads the stored spec; if that fails, the
// spec and the published info are cleared, so later commands fail at once instead of each paying
// for another hopeless load.
Reply<void> restart_worker_for_loaded_model(SupervisorState& state)
{
    if (state.worker)
        return {};
    if (!state.spec)
        return ReplyError::failed("no transcription model is loaded");
    log::info(kSupervisorLogTarget, "Starting a fresh transcription worker for the loaded model");
    auto result = load_model_in_worker(state);
    if (result.is_error()) {
        state.spec.reset();
        std::lock_guard lock(state.shared->published_mutex);
        state.shared->published.reset();
        return std::move(result).error();
    }
    return {};
}

// Sends one request that cancel_in_flight can interrupt, and sorts out afterwards whether the
// answer still counts. It may drop state.worker, so callers must not use the worker after a
// cancelled result without checking it.
EngineResult<Response> worker_request(SupervisorState& state, Request const& request, std::span<float const> samples,
    std::chrono::nanoseconds timeout, std::uint64_t started_generation)
{
    auto& shared = *state.shared;
    auto& worker = *state.worker; // callers ensure a worker
    auto frame = encode_request_frame(request, samples);
    if (!frame)
        return EngineError::message(frame.error().message());
    bool sent;
    {
        std::lock_guard lock(shared.in_flight_mutex);
        // The check and the record below happen under one lock. A cancel either raises the counter
        // before this check, and nothing is sent, or has to wait for the lock and then finds the
        // record and kills the worker.
        if (shared.cancel_generation.load() != started_generation)
            return EngineError::cancelled();
        sent = worker.send_request_frame(std::move(*frame));
        shared.in_flight = InFlightRequest { request_label(kind_of(request)), worker.handle() };
    }
    // When the frame could not be handed over, the worker is already going down, so the reason for
    // its exit is the result.
    auto result = sent ? worker.await_response(kind_of(request), timeout) : worker.diagnose_exit();
    bool record_kept;
    {
        std::lock_guard lock(shared.in_flight_mutex);
        // A missing record means that cancel_in_flight took it and killed the worker, whatever the
        // result says.
        record_kept = shared.in_flight.has_value();
        shared.in_flight.reset();
    }
    bool const same_generation = shared.cancel_generation.load() == started_generation;
    if (record_kept && same_generation)
        return result;
    // The cancel came after the worker had answered and found no record to take. The worker is
    // still usable and is kept, and only its answer is thrown away.
    if (record_kept && (!failed(result) || !result.error().worker_level()))
        return EngineError::cancelled();
    state.worker->shutdown();
    state.worker.reset();
    return EngineError::cancelled();
}

// Removes the worker and decides what its failure says about the GPU; returns whether it had a
// model loaded on the GPU. The first backend failure only earns a fresh GPU worker. A second one
// without a success in between, or at once another kind of failure, marks the GPU unavailable.
bool retire_failed_worker(SupervisorState& state, char const* label, EngineError const& error)
{
    std::optional<LoadedInfo> loaded;
    if (state.worker) {
        // Copied before the shutdown, which clears it in the worker.
        loaded = state.worker->loaded;
        state.worker->shutdown();
        state.worker.reset();
    }
    if (!loaded || !loaded->on_gpu)
        return false;
    auto const reason = fmt::format("{} during {} on GPU '{}' ({})", error.display(), label, loaded->device, loaded->backend);
    if (error.kind == EngineError::Kind::BackendFailed && !state.backend_failure_seen) {
        state.backend_failure_seen = true;
        log::warn(kSupervisorLogTarget, "{}; restarting the worker", reason);
        return true;
    }
    // With a device picked by index the rest of the GPUs are not judged by it, so no mark is set.
    if (state.spec && state.spec->device.kind == DeviceSelector::Kind::Index)
        return true;
    mark_gpu_unavailable(*state.shared, reason);
    return true;
}

// Makes the worker forget its stream. An error it answers with is only logged and the worker
// stays, while other failures retire it. Callers have already dropped state.stream, and without a
// worker there is nothing to reset.
void reset_stream(SupervisorState& state)
{
    if (!state.worker)
        return;
    auto result = request_response(*state.worker, StreamResetRequest {}, {}, state.timeouts().stream_control);
    if (!failed(result))
        return;
    auto const& error = result.error();
    if (error.kind == EngineError::Kind::Message)
        log::debug(kSupervisorLogTarget, "Stream reset: {}", error.text);
    else
        retire_failed_worker(state, "stream reset", error);
}

// Drops everything tied to the loaded model, also when the worker is already gone: the spec and
// the published info are cleared in either case.
void stop_worker(SupervisorState& state)
{
    state.stream.reset();
    if (auto worker = std::move(state.worker)) {
        auto const started = Clock::now();
        auto const pid = worker->pid();
        worker->shutdown();
        log::debug(kSupervisorLogTarget, "Transcription worker (pid {}) stopped in {}ms", pid,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }
    state.spec.reset();
    std::lock_guard lock(state.shared->published_mutex);
    state.shared->published.reset();
}

// Costs no exchange with the worker when no stream is open, so commands can call it up front.
void end_stream_and_reset(SupervisorState& state)
{
    if (!state.stream)
        return;
    state.stream.reset();
    reset_stream(state);
}

void handle(SupervisorState& state, command::LoadModel& c)
{
    // The old worker ends before the new one starts, so two models are not held in memory at once.
    stop_worker(state);
    // Must be set before the load, which reads the spec from the state.
    state.spec = c.spec;
    state.pace = RunPace {};
    state.stream_pace = RunPace {};
    auto result = load_model_in_worker(state);
    if (result.is_error())
        state.spec.reset();
    c.reply.send(std::move(result));
}

void handle(SupervisorState& state, command::UnloadModel& c)
{
    stop_worker(state);
    ++state.unload_generation;
    c.reply.send(std::monostate {});
}

// Repeats the run until it succeeds or the retries are used up. On a GPU that keeps reporting
// backend failures this means the first worker, a fresh GPU worker, then a CPU worker, whose
// failure is final. A CPU worker's crash is retried once, but its time-out is not, as the same
// audio would likely take as long again.
void handle(SupervisorState& state, command::TranscribeSamples& c)
{
    end_stream_and_reset(state);
    Request const request = RunRequest { c.options };
    bool cpu_retry_used = false;
    while (true) {
        // Checked on each pass, so that a cancel during a failed attempt does not lead to another
        // worker and another model load.
        if (generation_moved(state, c.cancel_generation))
            return void(c.reply.send(ReplyError::cancellation()));
        if (auto restarted = restart_worker_for_loaded_model(state); !restarted)
            return void(c.reply.send(std::move(restarted).error()));
        // Computed anew for each attempt, because the restart may have moved the model from the
        // GPU to the CPU and reset the pace.
        auto const timeout = run_timeout(state.timeouts(), state.pace, c.samples.size());
        auto const run_started = Clock::now();
        auto result = worker_request(state, request, c.samples, timeout, c.cancel_generation);
        if (!failed(result)) {
            auto& response = result.value();
            if (auto* transcript = std::get_if<TranscriptResponse>(&response)) {
                state.pace.note_run(Clock::now() - run_started, c.samples.size());
                // A success on the GPU ends the series, so the next backend failure counts as a
                // first one again.
                if (state.gpu_worker())
                    state.backend_failure_seen = false;
                return void(c.reply.send(std::move(transcript->transcript)));
            }
            return void(c.reply.send(ReplyError::failed(unexpected(response))));
        }
        auto const error = std::move(result).error();
        // The worker is not at fault here, so it is kept and a retry is not tried.
        if (!error.worker_level())
            return void(c.reply.send(reply_error_from(error)));
        bool const was_gpu = retire_failed_worker(state, "transcription", error);
        bool const by_index = state.spec && state.spec->device.kind == DeviceSelector::Kind::Index;
        bool const marked = state.shared->gpu_unavailable.load();
        if (was_gpu) {
            if (by_index || (marked && cpu_retry_used))
                return void(c.reply.send(reply_error_from(error)));
            // With the mark set, the restart in the next pass loads the model on the CPU.
            if (marked) {
                log::warn(kSupervisorLogTarget, "Retrying the transcription in a fresh worker");
                cpu_retry_used = true;
            } else {
                log::warn(kSupervisorLogTarget, "Retrying the transcription in a fresh GPU worker");
            }
            continue;
        }
        // Reached only when the failed worker was not on the GPU.
        if (by_index || cpu_retry_used || error.kind != EngineError::Kind::Crashed)
            return void(c.reply.send(reply_error_from(error)));
        log::warn(kSupervisorLogTarget, "Retrying the transcription in a fresh worker");
        cpu_retry_used = true;
    }
}

// Opens a stream in the worker, closing an older one first. A failure is not retried here: the
// client gets the error, and a retired worker is replaced by the next command that needs one.
void handle(SupervisorState& state, command::BeginStream& c)
{
    end_stream_and_reset(state);
    if (generation_moved(state, c.cancel_generation))
        return void(c.reply.send(ReplyError::cancellation()));
    if (auto restarted = restart_worker_for_loaded_model(state); !restarted)
        return void(c.reply.send(std::move(restarted).error()));
    auto result = request_response(*state.worker, StreamBeginRequest { c.run, c.stream }, {}, state.timeouts().stream_control);
    if (failed(result)) {
        auto const& error = result.error();
        if (error.worker_level())
            retire_failed_worker(state, "stream start", error);
        return void(c.reply.send(reply_error_from(error)));
    }
    auto& response = result.value();
    if (!std::holds_alternative<OkResponse>(response))
        return void(c.reply.send(ReplyError::failed(unexpected(response))));
    // Recorded only after the worker's consent, so a feed for a refused stream finds no match and
    // is ignored.
    state.stream = ActiveStream { c.abandoned, std::move(c.on_progress), c.stream_id, c.cancel_generation, c.backlog_ms };
    c.reply.send(std::monostate {});
}

// Has no reply: trouble shows up in the log, and later as an empty result of the finalize. Feeds
// for another stream id, for an abandoned stream or after a cancel are dropped, which lets
// leftovers in the queue drain quickly.
void handle(SupervisorState& state, command::FeedStream& c)
{
    if (!state.stream || state.stream->stream_id != c.stream_id || (state.stream->abandoned && state.stream->abandoned->load()))
        return;
    if (generation_moved(state, state.stream->cancel_generation) || !state.worker)
        return;
    auto const timeout = feed_timeout(state.timeouts(), state.stream_pace, state.stream->backlog_ms, c.samples.size());
    auto const started = Clock::now();
    auto result = worker_request(state, FeedRequest {}, c.samples, timeout, state.stream->cancel_generation);
    if (failed(result)) {
        auto const& error = result.error();
        // An error the worker answered with costs this piece of audio but leaves the stream open.
        if (error.kind == EngineError::Kind::Message)
            log::warn(kSupervisorLogTarget, "Stream feed failed: {}", error.text);
        else if (error.kind != EngineError::Kind::Cancelled) {
            // The stream lived in the failed worker and cannot be continued in a new one.
            state.stream.reset();
            retire_failed_worker(state, "stream feed", error);
        }
        return;
    }
    auto& response = result.value();
    auto* fed = std::get_if<FedResponse>(&response);
    if (!fed)
        return void(log::warn(kSupervisorLogTarget, "Stream feed failed: {}", unexpected(response)));
    state.stream_pace.note_run(Clock::now() - started, c.samples.size());
    auto& stream = *state.stream;
    // Takes the larger of the uncommitted and the buffered audio. With 5000 ms received, 3200 ms
    // committed and 1500 ms buffered, the backlog is 1800 ms.
    stream.backlog_ms = std::max({ fed->update.input_received_ms - fed->update.audio_committed_ms, fed->update.buffered_ms,
        std::int64_t(0) });
    // The callback is the client's code and runs on the supervisor thread. An exception that
    // escaped it would end the whole process.
    try {
        if (stream.on_progress)
            stream.on_progress(StreamProgress { fed->text, Clock::now() - started, fed->update });
    } catch (...) {
        log::error(kSupervisorLogTarget, "Live transcription callback panicked");
    }
}

// Replies with a cancellation, with the final text, or with an empty optional when there is none:
// another stream id, no worker, or a failed request. The client thus has to tell "nothing to add"
// from an error by the optional alone.
void handle(SupervisorState& state, command::FinalizeStream& c)
{
    bool const matching = state.stream && state.stream->stream_id == c.stream_id;
    if (generation_moved(state, c.cancel_generation)) {
        if (matching)
            end_stream_and_reset(state);
        return void(c.reply.send(ReplyError::cancellation()));
    }
    if (!matching)
        return void(c.reply.send(std::optional<StreamFinal>()));
    auto stream = std::move(*state.stream);
    // Moving from the optional's value leaves it engaged, so it is emptied explicitly. From here
    // on the stream counts as closed, whatever the worker answers.
    state.stream.reset();
    if (!state.worker)
        return void(c.reply.send(std::optional<StreamFinal>()));
    // No new samples come with a finalize, so only the backlog is left to work off.
    auto const timeout = feed_timeout(state.timeouts(), state.stream_pace, stream.backlog_ms, 0);
    auto const started = Clock::now();
    auto result = worker_request(state, FinalizeRequest { c.want_language }, {}, timeout, c.cancel_generation);
    if (failed(result)) {
        auto const& error = result.error();
        if (error.kind == EngineError::Kind::Message) {
            log::error(kSupervisorLogTarget, "Stream finalize failed: {}", error.text);
        } else if (error.kind == EngineError::Kind::Cancelled) {
            // After a late cancel the worker may be alive and still hold the stream. If it was
            // killed, this returns at once.
            reset_stream(state);
            return void(c.reply.send(ReplyError::cancellation()));
        } else {
            retire_failed_worker(state, "stream finalize", error);
        }
        return void(c.reply.send(std::optional<StreamFinal>()));
    }
    auto& response = result.value();
    auto* finalized = std::get_if<FinalizedResponse>(&response);
    if (!finalized) {
        log::error(kSupervisorLogTarget, "Stream finalize failed: {}", unexpected(response));
        return void(c.reply.send(std::optional<StreamFinal>()));
    }
    // Counted as one second of audio, the least note_run uses.
    state.stream_pace.note_run(Clock::now() - started, 0);
    if (state.gpu_worker())
        state.backend_failure_seen = false;
    c.reply.send(std::optional<StreamFinal>(
        StreamFinal { std::move(finalized->text), finalized->update, Clock::now() - started, std::move(finalized->language) }));
}

// The id check keeps a late cancel from ending a newer stream.
void handle(SupervisorState& state, command::CancelStream& c)
{
    if (state.stream && state.stream->stream_id == c.stream_id)
        end_stream_and_reset(state);
}

void supervisor_loop(Channel<EngineCommand>::Receiver commands, SupervisorState state)
{
    // Receives nothing once the senders are gone and the queue is empty, which ends the loop.
    while (auto command = commands.recv())
        std::visit([&](auto& c) { handle(state, c); }, *command);
    stop_worker(state);
}

}

void RunPace::note_load(std::chrono::nanoseconds duration, bool gpu)
{
    // Replaces the whole pace, runs included, before the new load time is stored below.
    if (gpu != on_gpu)
        *this = RunPace { gpu };
    load = duration;
}

void RunPace::note_run(std::chrono::nanoseconds duration, std::size_t samples)
{
    // The floor keeps short clips from faking a terrible rate: half a second of audio recognized
    // in 0.4 s counts as 0.4 per second, not 0.8.
    double const audio = std::max(double(samples) / audio_toolkit::audio::kSpeechSampleRate, 1.0);
    ++runs;
    slowest_run = std::max(slowest_run, duration);
    seconds_per_audio_second = std::max(seconds_per_audio_second, std::chrono::duration<double>(duration).count() / audio);
}

// After a slowest run of 2 s and a highest rate of 0.5, ten seconds of audio are expected to take
// 2 + 10 * 0.5 = 7 s. Before the first run the load time stands in for the fixed cost.
std::chrono::nanoseconds expected_run_time(EngineTimeouts const& t, RunPace const& pace, std::size_t samples)
{
    double const audio = double(samples) / audio_toolkit::audio::kSpeechSampleRate;
    // The slowest run stands for the fixed cost of a run (a whole window of some engines, for a
    // short clip too); the highest rate for the part that grows with the audio.
    if (pace.runs > 0)
        return pace.slowest_run + scaled(audio, pace.seconds_per_audio_second);
    return scaled(std::chrono::duration<double>(pace.load).count(), t.first_run_loads)
        + scaled(audio, t.first_run_seconds_per_audio_second);
}

std::chrono::nanoseconds run_timeout(EngineTimeouts const& t, RunPace const& pace, std::size_t samples)
{
    auto const expected = std::chrono::duration<double>(expected_run_time(t, pace, samples)).count();
    // Whole tenths of a second: the bound reaches the user's notice and the log as text.
    using Tenths = std::chrono::duration<std::int64_t, std::deci>;
    // Rounded up, so the bound is not shorter than computed: 7 s expected with a margin of 1.5 and
    // a slack of 2.03 s gives 12.53 s, hence 12.6 s.
    return std::chrono::ceil<Tenths>(scaled(expected, t.run_margin) + t.run_slack);
}

std::chrono::nanoseconds feed_timeout(EngineTimeouts const& t, RunPace const& pace, std::int64_t backlog_ms,
    std::size_t new_samples)
{
    // One millisecond is 16 samples. A backlog of 2000 ms and 1600 new samples make 33600 samples,
    // and a negative backlog counts as none.
    return run_timeout(t, pace, std::size_t(std::max<std::int64_t>(backlog_ms, 0)) * 16 + new_samples);
}

EngineHandle start_engine_supervisor(WorkerLaunch launch, bool gpu_possible)
{
    auto [sender, receiver] = Channel<EngineCommand>::make();
    auto shared = std::make_shared<EngineShared>(std::move(launch), gpu_possible);
    SupervisorState state;
    state.shared = shared;
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> stopped = done->get_future().share();
    try {
        // The state holds a unique_ptr and cannot be copied; held through shared pointers, the
        // captures leave the lambda copyable.
        utils::spawn_named_thread("transcribe-engine",
            [receiver = std::make_shared<Channel<EngineCommand>::Receiver>(std::move(receiver)),
                state = std::make_shared<SupervisorState>(std::move(state)), done]() mutable {
                supervisor_loop(std::move(*receiver), std::move(*state));
                // Set after the loop has stopped its last worker, so whoever waits on the future
                // knows that the worker has been shut down.
                done->set_value();
            })
            .detach();
    } catch (std::system_error const&) {
        log::error(kSupervisorLogTarget, "failed to start the transcription engine thread");
        std::abort();
    }
    return EngineHandle { std::move(sender), std::move(shared), std::move(stopped) };
}

void cancel_in_flight(EngineShared& shared)
{
    // Raised before the lock is taken. The other way round, a request could pass its check between
    // the kill and the increment and run on uncancelled.
    ++shared.cancel_generation;
    std::lock_guard lock(shared.in_flight_mutex);
    if (auto record = std::move(shared.in_flight)) {
        // A moved-from optional is still engaged. worker_request reads the empty record as the
        // sign that its worker was killed.
        shared.in_flight.reset();
        log::info(kSupervisorLogTarget, "Cancelling the {} by stopping its worker (pid {})", record->label,
            record->worker->pid());
        record->worker->kill();
    }
}

// Callers take turns on listing_lock, so a second one waits for the first one's worker and then
// finds the list stored instead of starting another.
std::optional<std::vector<DeviceInfo>> list_devices_via_worker(EngineShared& shared)
{
    std::lock_guard listing(shared.listing_lock);
    bool stored;
    {
        // Released before a worker is started, because storing the reported devices takes the same
        // mutex.
        std::lock_guard lock(shared.devices_mutex);
        stored = shared.known_devices.has_value();
    }
    if (!stored && !shared.gpu_unavailable.load()) {
        auto started = start_transcription_worker(shared, !shared.gpu_possible, true);
        if (auto* error = started.is_error() ? &started.error() : nullptr) {
            log::error(kSupervisorLogTarget, "Could not start a transcription worker to list compute devices: {}",
                error->display());
            if (shared.gpu_possible && error->worker_level())
                mark_gpu_unavailable(shared,
                    fmt::format("a worker with GPU backends {} while listing compute devices", error->display()));
        } else {
            // The list was stored during the worker's greeting, so the worker has done its job.
            started.value()->shutdown();
        }
    }
    std::lock_guard lock(shared.devices_mutex);
    return shared.known_devices;
}

}
