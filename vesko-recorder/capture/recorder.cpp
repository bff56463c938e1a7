/*
 * Opens an input device and runs recordings on it through two threads: one owns the device stream,
 * the other feeds the sink. Opening starts the device thread, waits for its result, then hands the
 * resulting pipeline to the delivery thread. Starting and stopping a recording send commands to
 * the delivery thread, and stopping waits for its reply. The first failure is kept in the shared
 * Engine and makes later starts fail. Closing takes the threads out of the state once, and joins
 * each one that ends in time or detaches it.
 */
#include "vesko-recorder/capture/recorder.hpp"

#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vesko::recorder {

namespace log = korvid::log;

namespace {

constexpr char kDropTarget[] = "vesko_recorder";

// start() moves Idle to Running, stop() moves Running to Stopping and, once it has its outcome,
// back to Idle. Each change is made under State::recording_mutex.
enum class RecordingState { Idle, Running, Stopping };

}

// Lives on the heap behind one pointer, so moving a Recorder leaves the mutexes and threads where
// they are. A moved-from Recorder has no state and may only be destroyed or assigned to.
struct Recorder::State {
    // What close() takes away as a unit. The threads must be joined or detached before this is
    // destroyed, since destroying a joinable std::thread terminates the process.
    struct Running {
        EndedSignal::Receiver device_ended;
        EndedSignal::Receiver delivery_ended;
        DeviceCommands::Sender device_close;
        std::thread device;
        std::thread delivery;
    };

    DeliveryCommands::Sender delivery;
    OpenedStream opened_info;
    RecorderTimeouts timeouts;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<CaptureBackend> backend;
    // Lets stop() and close() notice that they are being called from the sink, on the thread they
    // would otherwise wait for.
    std::thread::id delivery_thread_id;
    std::mutex running_mutex;
    // Empty once close() has begun; guarded by running_mutex.
    std::optional<Running> running;
    bool pause_between_recordings { false };
    // Guards recording_state. It is distinct from the Engine's mutex of the same name, which
    // guards the start time; start() takes this one first and that one inside it.
    std::mutex recording_mutex;
    RecordingState recording_state { RecordingState::Idle };
    // Shared with the failure handler, which may therefore still run after the Recorder is gone.
    std::shared_ptr<std::atomic<bool>> failed;
};

Recorder::Recorder(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;

// The old stream is closed before its state is replaced, because dropping a State with joinable
// threads would terminate the process. The self-check keeps an assignment to itself from closing
// the recorder.
Recorder& Recorder::operator=(Recorder&& other) noexcept
{
    if (this != &other) {
        if (m_state) {
            auto closed = close();
            if (!closed)
                log::warn(kDropTarget, "closing the recorder on drop failed: {}", closed.error());
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

Recorder::~Recorder()
{
    if (!m_state)
        return;
    // Close takes the running parts in every case, joining or detaching both threads.
    auto closed = close();
    if (!closed)
        log::warn(kDropTarget, "closing the recorder on drop failed: {}", closed.error());
}

namespace {

// A thread signals its end by dropping its sender, so only a disconnected channel counts as ended;
// a timeout gives false. The bound runs on steady_clock, not on the recorder's own Clock, so a
// clock passed in the options does not change it.
bool wait_ended(EndedSignal::Receiver& ended, Duration bound)
{
    RecvStatus status {};
    ended.recv_until(std::chrono::steady_clock::now() + bound, &status);
    return status == RecvStatus::Disconnected;
}

RecorderError spawn_failure(std::system_error const& error)
{
    return RecorderError(RecorderErrorKind::Backend, fmt::format("cannot spawn a thread: {}", error.what()));
}

}

// Blocks until the device thread reports or open_timeout passes. The configuration is checked
// before any thread exists, so those early returns have nothing to undo.
Expected<Recorder, RecorderError> Recorder::open(RecorderConfig config, OpenOptions options)
{
    auto failed = std::make_shared<std::atomic<bool>>(false);
    FailureHandler handler = [failed](RecorderError) { failed->store(true); };
    auto backend = options.backend ? options.backend : default_backend();
    auto clock = options.clock ? options.clock : default_clock();
    auto const& timeouts = options.timeouts;
    auto const open_started = clock->since_boot();

    if (config.sample_rate && (*config.sample_rate < kMinSampleRate || *config.sample_rate > kMaxSampleRate))
        return unexpected(RecorderError(RecorderErrorKind::UnsupportedFormat,
            fmt::format("sample_rate {} Hz is outside {}..={} Hz", *config.sample_rate, kMinSampleRate, kMaxSampleRate)));
    if (config.frames_per_chunk && *config.frames_per_chunk == 0)
        return unexpected(RecorderError(RecorderErrorKind::UnsupportedFormat, "frames_per_chunk must be at least 1"));

    auto [device_tx, device_rx] = DeviceCommands::make();
    auto engine = std::make_shared<Engine>(device_tx, clock);
    auto [result_tx, result_rx] = OpenResult::make();
    auto handoff = std::make_shared<OpenHandoff>();
    auto [device_ended_tx, device_ended_rx] = EndedSignal::make();

    DeviceThreadInputs inputs { config, std::move(device_ended_tx), device_tx, std::move(device_rx), std::move(result_tx),
        timeouts, backend, engine, handoff, handler, open_started };
    std::thread device;
    try {
        // The inputs sit behind a shared_ptr so that the closure can be copied even where an input
        // can only be moved.
        device = korvid::utils::spawn_named_thread("vesko-recorder-device",
            [inputs = std::make_shared<DeviceThreadInputs>(std::move(inputs))]() mutable {
                device_thread(std::move(*inputs));
                inputs.reset();
            });
    } catch (std::system_error const& e) {
        return unexpected(spawn_failure(e));
    }

    korvid::utils::ReceiveStatus status {};
    auto result = result_rx.receive_for(timeouts.open_timeout, &status);
    if (status == korvid::utils::ReceiveStatus::TimedOut) {
        // The result may arrive just as the wait expires. The handoff mutex settles which side
        // came first: marking it Abandoned here tells the device thread that nobody will take the
        // stream, while Delivered means the result must still be collected.
        std::unique_lock lock(handoff->mutex);
        if (handoff->status != OpenHandoff::Status::Delivered) {
            handoff->status = OpenHandoff::Status::Abandoned;
            lock.unlock();
            auto error = new_error(*engine, RecorderErrorKind::OpenTimedOut);
            error.set_detail(fmt::format("no result within {:.1f} s", seconds(timeouts.open_timeout)));
            log::warn(kEngineTarget, "{}; the opening thread is detached and will release the stream if the platform call ever completes",
                error);
            // Joining could block for as long as the platform call does, which is what the timeout
            // is there to avoid.
            device.detach();
            return unexpected(std::move(error));
        }
        lock.unlock();
        // This wait has no bound of its own; it relies on the device thread having marked the
        // result as delivered.
        result = result_rx.receive();
    }
    // The channel closed without a result, so the thread is on its way out and can be joined.
    if (!result) {
        auto error = new_error(*engine, RecorderErrorKind::Processing);
        error.set_detail("the device thread exited during open");
        device.join();
        log::warn(kEngineTarget, "open failed: {}", error);
        return unexpected(std::move(error));
    }
    if (!result->has_value()) {
        auto error = std::move(*result).error();
        device.join();
        log::warn(kEngineTarget, "open failed: {}", error);
        return unexpected(std::move(error));
    }
    OpenedStream opened = std::move(*result).value();

    auto [delivery_tx, delivery_rx] = DeliveryCommands::make();
    auto [delivery_ended_tx, delivery_ended_rx] = EndedSignal::make();
    std::thread delivery;
    try {
        // DeliveryPipeline holds a unique_ptr and cannot be copied; behind the shared_ptr the
        // closure still can.
        auto body = std::make_shared<std::tuple<EndedSignal::Sender, DeliveryCommands::Receiver, DeliveryPipeline>>(
            std::move(delivery_ended_tx), std::move(delivery_rx), std::move(opened.delivery));
        delivery = korvid::utils::spawn_named_thread("vesko-recorder-delivery", [body, engine]() mutable {
            auto& [done, commands, pipeline] = *body;
            delivery_thread(std::move(done), std::move(commands), std::move(pipeline), std::move(engine));
            body.reset();
        });
    } catch (std::system_error const& e) {
        // The device thread already holds an open stream here, so it is told to close before it is
        // let go.
        device_tx.send(DeviceCommand::close());
        device.detach();
        return unexpected(spawn_failure(e));
    }

    auto const elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->since_boot() - open_started).count();
    log::info(kEngineTarget, "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks",
        opened.device.name, opened.device.backend, elapsed_ms, opened.device_rate, opened.device_channels,
        opened.output_rate, opened.output_channels, opened.frames_per_chunk);

    auto state = std::make_unique<State>();
    state->delivery = std::move(delivery_tx);
    // Must be read before the thread is moved into Running below; a moved-from std::thread reports
    // the id of no thread.
    state->delivery_thread_id = delivery.get_id();
    // The pipeline part has already gone to the delivery thread; what remains serves the
    // accessors.
    state->opened_info = std::move(opened);
    state->timeouts = timeouts;
    state->engine = engine;
    state->backend = backend;
    state->pause_between_recordings = config.pause_between_recordings;
    state->failed = failed;
    state->running.emplace(State::Running { std::move(device_ended_rx), std::move(delivery_ended_rx), device_tx,
        std::move(device), std::move(delivery) });
    return Recorder(std::move(state));
}

// Can take up to close_stream_timeout plus close_delivery_timeout, as the waits follow one
// another. Only a device that does not close in time is returned as an error; a delivery thread
// that overruns is just logged.
Expected<void, RecorderError> Recorder::close()
{
    std::optional<State::Running> running;
    {
        std::lock_guard lock(m_state->running_mutex);
        // Swapping under the lock lets one caller alone have the threads, and frees the lock
        // before the long waits. A second call finds nothing and succeeds at once, even if the
        // first is still waiting.
        running.swap(m_state->running);
    }
    if (!running)
        return {};
    m_state->delivery.send(DeliveryCommand { DeliveryCommand::Close {} });
    running->device_close.send(DeviceCommand::close());

    std::optional<RecorderError> error;
    if (wait_ended(running->device_ended, m_state->timeouts.close_stream_timeout)) {
        running->device.join();
    } else {
        RecorderError timed_out = new_error(*m_state->engine, RecorderErrorKind::CloseTimedOut);
        timed_out.set_detail(fmt::format(
            "the platform did not release the stream within {:.1f} s", seconds(m_state->timeouts.close_stream_timeout)));
        log::warn(kEngineTarget, "{}; the device thread is detached and the stream may stay open until the process exits",
            timed_out);
        running->device.detach();
        error = std::move(timed_out);
    }

    // A thread cannot join itself, so a close from within the sink detaches instead.
    if (std::this_thread::get_id() == m_state->delivery_thread_id) {
        log::debug(kEngineTarget, "closed from inside the sink; the delivery thread exits after it returns");
        running->delivery.detach();
    } else if (wait_ended(running->delivery_ended, m_state->timeouts.close_delivery_timeout)) {
        running->delivery.join();
    } else {
        log::warn(kEngineTarget, "the delivery thread is still inside the sink; it is detached");
        running->delivery.detach();
    }
    if (error)
        return unexpected(std::move(*error));
    log::debug(kEngineTarget, "recorder closed");
    return {};
}

// The lock is held throughout, so two starts cannot both see Idle. The state becomes Running only
// after the command is sent, so a failed start leaves it Idle.
Expected<void, RecorderError> Recorder::start(
    std::unique_ptr<RecordingSink> sink, std::optional<FirstChunkSender> first_chunk_tx, Duration pre_roll)
{
    auto& s = *m_state;
    auto& engine = *s.engine;
    std::lock_guard lock(s.recording_mutex);
    if (s.recording_state != RecordingState::Idle)
        return unexpected(RecorderError(RecorderErrorKind::AlreadyRecording));
    if (auto failure = stored_failure(engine))
        return unexpected(std::move(*failure));
    // A denial is stored as the recorder's failure, so later starts return it too, even if access
    // is granted in the meantime.
    if (s.backend->checks_consent_at_start() && s.backend->check_microphone_access() == MicrophoneConsent::Denied)
        return unexpected(
            set_failure(engine, microphone_access_denied_error(new_error(engine, RecorderErrorKind::PermissionDenied))));
    // The same instant goes to the delivery thread, with the pre-roll, and into the Engine, so
    // both agree on when the recording began.
    auto const now = engine.now();
    if (!s.delivery.send(DeliveryCommand { DeliveryCommand::Start { std::move(first_chunk_tx), std::move(sink), now, pre_roll } })) {
        auto error = new_error(engine, RecorderErrorKind::Processing);
        error.set_detail("the delivery thread exited");
        return unexpected(set_failure(engine, std::move(error)));
    }
    s.recording_state = RecordingState::Running;
    {
        std::lock_guard recording_lock(engine.recording_mutex);
        engine.recording_started = now;
    }
    if (s.pause_between_recordings)
        engine.commands.send(DeviceCommand::set_active(true));
    return {};
}

// Returns the delivery thread's answer or the failure that prevented one. Past the first two
// checks each path leaves through finish; a return that skipped it would leave the state at
// Stopping and block later recordings.
Expected<FinishedRecording, RecorderError> Recorder::stop()
{
    auto& s = *m_state;
    auto& engine = *s.engine;
    // The delivery thread would be waiting for its own reply. The state is not touched, so another
    // thread can still stop the recording.
    if (std::this_thread::get_id() == s.delivery_thread_id) {
        log::warn(kEngineTarget, "stop called from inside the sink; the recording continues");
        return unexpected(RecorderError(RecorderErrorKind::StopFromSink));
    }
    {
        std::lock_guard lock(s.recording_mutex);
        if (s.recording_state != RecordingState::Running)
            return unexpected(RecorderError(RecorderErrorKind::NotRecording));
        // The lock is released before the wait for the reply. Meanwhile a second stop gets
        // NotRecording and a start gets AlreadyRecording.
        s.recording_state = RecordingState::Stopping;
    }

    // Idle must come last. If a new start could slip in earlier, the pause command would follow
    // its activation and the reset would erase its start time.
    auto finish = [&](auto result) {
        if (s.pause_between_recordings)
            engine.commands.send(DeviceCommand::set_active(false));
        {
            std::lock_guard recording_lock(engine.recording_mutex);
            engine.recording_started.reset();
        }
        std::lock_guard lock(s.recording_mutex);
        s.recording_state = RecordingState::Idle;
        return result;
    };
    using Result = Expected<FinishedRecording, RecorderError>;
    // Returns the stored failure, which is an earlier one if something else failed first.
    auto delivery_exited = [&] {
        auto error = new_error(engine, RecorderErrorKind::Processing);
        error.set_detail("the delivery thread exited");
        return set_failure(engine, std::move(error));
    };

    // Skipped when a failure is already stored, as a later one would not replace it. A suspension
    // found here is recorded, but the delivery thread is still asked to stop.
    if (!engine.failure.is_set()) {
        auto const check = suspension_test(engine, s.timeouts.stall_bound);
        if (check.result == Suspension::DuringRecording) {
            auto error = new_error(engine, RecorderErrorKind::Stalled);
            error.set_detail(fmt::format(
                "the process was suspended for {:.1f} s during a recording (system sleep?), so the audio has a gap (bound "
                "{:.1f} s)",
                seconds(check.gap), seconds(s.timeouts.stall_bound)));
            set_failure(engine, std::move(error));
        }
    }
    // With the sink not returning, the delivery thread cannot answer, and asking would only use up
    // stop_timeout.
    if (auto failure = stored_failure(engine); failure && failure->kind() == RecorderErrorKind::SinkStalled)
        return finish(Result(unexpected(std::move(*failure))));

    auto [reply_tx, reply_rx] = StopReply::make();
    if (!s.delivery.send(DeliveryCommand { DeliveryCommand::Stop { std::move(reply_tx) } }))
        return finish(Result(unexpected(delivery_exited())));

    korvid::utils::ReceiveStatus status {};
    auto answer = reply_rx.receive_for(s.timeouts.stop_timeout, &status);
    if (answer)
        return finish(Result(std::move(*answer)));
    if (status == korvid::utils::ReceiveStatus::TimedOut) {
        auto error = new_error(engine, RecorderErrorKind::SinkStalled);
        error.set_detail(fmt::format("stop did not complete within {:.1f} s", seconds(s.timeouts.stop_timeout)));
        auto first = set_failure(engine, error.clone());
        // When another failure came first, the stall is not the error returned, so it is logged
        // here or it would go unreported.
        if (first.kind() != RecorderErrorKind::SinkStalled)
            log::error(kEngineTarget, "recording lost: {}", error);
        return finish(Result(unexpected(std::move(first))));
    }
    // The reply channel closed without an answer: a stored failure explains it better than the
    // bare fact that the thread exited.
    if (auto failure = stored_failure(engine))
        return finish(Result(unexpected(std::move(*failure))));
    return finish(Result(unexpected(delivery_exited())));
}

// Set by the failure handler or mark_failed(). start() does not look at this flag but at the
// failure stored in the Engine.
bool Recorder::has_failed() const { return m_state->failed->load(); }
void Recorder::mark_failed() { m_state->failed->store(true); }
// The opened values are not changed after open(), so the accessors need no lock. The reference is
// valid only as long as this recorder's state.
InputDevice const& Recorder::device() const { return m_state->opened_info.device; }
std::uint32_t Recorder::device_rate() const { return m_state->opened_info.device_rate; }
std::uint16_t Recorder::device_channels() const { return m_state->opened_info.device_channels; }
std::uint32_t Recorder::delivery_rate() const { return m_state->opened_info.output_rate; }
std::uint16_t Recorder::delivery_channels() const { return m_state->opened_info.output_channels; }
std::uint64_t Recorder::frames_per_chunk() const { return m_state->opened_info.frames_per_chunk; }

}
