// The device thread: the only thread that builds, holds and releases the platform stream, and
// the recorder's watchdog.

#include "vesko-recorder/backend/classify.hpp"
#include "vesko-recorder/capture/recorder.hpp"

#include "utils/logging.hpp"

#include <fmt/format.h>

namespace vesko::recorder {

namespace log = korvid::log;

// Measures the time since the previous check and stores the new instant, so each call sees just
// the gap since the last one. With a 5 s bound, a last check at 10 s and now at 18 s, the gap is 8
// s: a recording begun at 9 s gives DuringRecording, one begun at 12 s or none at all gives
// WhileIdle.
SuspensionCheck suspension_test(Engine& engine, Duration stall_bound)
{
    auto const now = engine.now();
    auto const recording_start = recorded_instant(engine);
    SuspensionCheck check;
    std::lock_guard lock(engine.last_check_mutex);
    // `now` is read before the lock is taken, so another caller may already have stored a later
    // instant; the clamp turns that negative gap into zero.
    check.gap = std::max(Duration::zero(), now - engine.last_check);
    check.since_last_check = check.gap;
    if (check.gap >= stall_bound)
        check.result = recording_start && *recording_start <= engine.last_check ? Suspension::DuringRecording
                                                                              : Suspension::WhileIdle;
    engine.last_check = now;
    return check;
}

namespace {

class DeviceThread {
public:
    // `m_engine` refers into the engine that `m_in.engine` keeps alive, so `m_in` must be declared
    // first and `m_engine` must not be used once end() has reset that pointer.
    explicit DeviceThread(DeviceThreadInputs inputs) : m_in(std::move(inputs)), m_engine(*m_in.engine) {}

    void run()
    {
        try {
            if (!open())
                return end();
            serve();
        } catch (...) {
            on_panic(std::current_exception());
        }
        end();
    }

private:
    // Returns true only when this thread now holds a stream to watch; on false, run() goes
    // straight to end().
    bool open()
    {
        // Built without holding the handoff mutex, since the opener may time out meanwhile; the
        // status read under the lock then decides who gets the stream.
        auto built = build_capture_pipeline(*m_in.backend, m_in.config, m_in.engine, std::move(m_in.stream_commands),
            m_in.open_started, m_in.timeouts.stop_drain_bound);
        std::unique_lock lock(m_in.handoff->mutex);
        if (!built) {
            m_in.handoff->status = OpenHandoff::Status::Delivered;
            m_in.result.send(unexpected(std::move(built).error()));
            return false;
        }
        auto capture = std::move(built).value();
        if (m_in.handoff->status == OpenHandoff::Status::Abandoned) {
            // The release can take time, so the mutex is given up first.
            lock.unlock();
            log::warn(kEngineTarget, "the platform finished opening a stream after open timed out; releasing it");
            release_stream(capture.stream, *m_engine.clock);
            log::debug(kEngineTarget, "released the late-opened stream");
            return false;
        }
        m_in.handoff->status = OpenHandoff::Status::Delivered;
        m_stream = std::move(capture.stream);
        // The opener receives `capture.opened`, while the stream stays with this thread. Sending
        // under the lock keeps status and result in step for the opener.
        m_in.result.send(std::move(capture.opened));
        lock.unlock();

        auto const now = m_engine.now();
        {
            std::lock_guard check_lock(m_engine.last_check_mutex);
            // Restarts the suspension measurement, so that time spent opening the stream is not
            // taken for a suspended process.
            m_engine.last_check = now;
        }
        m_stream_start = now;
        m_callback_instant = now;
        m_delivery_instant = now;
        return true;
    }

    // Each round reports a stored failure, waits at most one watchdog tick for a command, then
    // runs the checks. A failure does not end the loop: it goes on until Close or until the
    // command channel disconnects.
    void serve()
    {
        while (true) {
            report_failure();
            auto const deadline = std::chrono::steady_clock::now() + m_in.timeouts.watchdog_tick;
            RecvStatus status {};
            auto command = m_in.commands.recv_until(deadline, &status);
            if (!command) {
                // Any other status means the tick ran out, which falls through to the checks.
                if (status == RecvStatus::Disconnected)
                    return;
            } else {
                switch (command->type) {
                case DeviceCommand::Type::Close:
                    return;
                // Does nothing itself; it cuts the wait short so that the next round looks for a
                // stored failure at once.
                case DeviceCommand::Type::Wake:
                    break;
                case DeviceCommand::Type::SetActive:
                    if (!m_stream)
                        continue;
                    m_stream->set_active(command->active);
                    break;
                case DeviceCommand::Type::StreamError:
                    if (!m_stream)
                        continue;
                    set_failure(m_engine, recorder_error_from_stream_failure(*m_in.backend, m_engine, command->error));
                    break;
                }
            }
            checks();
        }
    }

    void report_failure()
    {
        if (!m_stream)
            return;
        auto failure = stored_failure(m_engine);
        if (!failure)
            return;
        log::write(severity(failure->kind()), kEngineTarget, fmt::format("recorder failed: {}", *failure));
        release_stream(m_stream, *m_engine.clock);
        notify(std::move(*failure));
    }

    // Hands the failure to the handler at most once. The handler is cleared explicitly after the
    // move, so later calls return early.
    void notify(RecorderError failure)
    {
        if (!m_in.failure_handler)
            return;
        spawn_failure_notifier(std::move(m_in.failure_handler), std::move(failure));
        m_in.failure_handler = nullptr;
    }

    // Only stores the failure; logging, releasing the stream and notifying follow in
    // report_failure() at the top of the next round.
    void record(RecorderErrorKind kind, std::string message)
    {
        auto error = new_error(m_engine, kind);
        error.set_detail(std::move(message));
        set_failure(m_engine, std::move(error));
    }

    void checks()
    {
        if (!m_stream || m_engine.failure.is_set())
            return;
        auto const& t = m_in.timeouts;
        bool failed = false;

        auto const suspension = suspension_test(m_engine, t.stall_bound);
        if (suspension.result == Suspension::DuringRecording) {
            record(RecorderErrorKind::Stalled,
                fmt::format("the process was suspended for {:.1f} s during a recording (system sleep?), so the audio has a "
                            "gap (bound {:.1f} s)",
                    seconds(suspension.gap), seconds(t.stall_bound)));
            failed = true;
        } else if (suspension.result == Suspension::WhileIdle) {
            log::info(kWatchdogTarget, "the process was suspended for {:.1f} s while idle (system sleep?)",
                seconds(suspension.gap));
            // Moves the reference instants forward by the gap, so that suspended time counts
            // against no bound. If the stream started at 0 s, the last check was at 4 s and this
            // one is at 34 s, the start becomes 30 s and the stream still counts as 4 s old.
            m_stream_start += suspension.since_last_check;
            m_callback_instant += suspension.since_last_check;
            m_delivery_instant += suspension.since_last_check;
        }

        auto const now = m_engine.now();
        // Relaxed order is enough for both counters: they are compared for change and guard no
        // other data.
        auto const delivery = m_engine.delivery_progress.load(std::memory_order_relaxed);
        if (!failed) {
            auto const callbacks = m_engine.audio_callbacks.load(std::memory_order_relaxed);
            if (callbacks != m_last_callbacks) {
                if (m_idle_gap_noted)
                    log::debug(kWatchdogTarget, "audio callbacks resumed after {:.1f} s", seconds(now - m_callback_instant));
                m_idle_gap_noted = false;
                // This is when the change was noticed, not when the callback ran, so it can lag by
                // about the time between two checks.
                m_callback_instant = now;
                m_last_callbacks = callbacks;
            }
            if (delivery != m_last_delivery)
                m_delivery_instant = now;

            auto const recording_start = recorded_instant(m_engine);
            // Without a first callback the bound runs from the stream start, whether or not a
            // recording is under way.
            if (callbacks == 0) {
                if (now - m_stream_start >= t.first_audio_bound) {
                    record(RecorderErrorKind::NoAudio,
                        fmt::format("no audio {:.1f} s after the stream started (bound {:.1f} s)",
                            seconds(now - m_stream_start), seconds(t.first_audio_bound)));
                    failed = true;
                }
            } else if (recording_start) {
                // Silence from before the recording does not count. With the last callback at 100
                // s, a recording begun at 160 s and a 5 s bound, the failure comes at 165 s, not
                // at 160 s.
                auto const reference = std::max(*recording_start, m_callback_instant);
                if (now - reference >= t.stall_bound) {
                    record(RecorderErrorKind::Stalled,
                        fmt::format("no audio callback for {:.1f} s during a recording, after {} callbacks (bound {:.1f} s)",
                            seconds(now - reference), callbacks, seconds(t.stall_bound)));
                    failed = true;
                }
            } else if (now - m_callback_instant >= t.stall_bound && !m_idle_gap_noted) {
                // Logs each idle gap once; the flag clears when callbacks resume.
                m_idle_gap_noted = true;
                log::debug(kWatchdogTarget,
                    "no audio callbacks for {:.1f} s while idle (system sleep?); not a failure unless it lasts into a "
                    "recording",
                    seconds(now - m_callback_instant));
            }
        }
        // Applies while idle too, so the delivery thread has to keep advancing its counter even
        // when nothing is recorded.
        if (!failed && now - m_delivery_instant >= t.delivery_stall_bound) {
            record(RecorderErrorKind::SinkStalled,
                fmt::format("the delivery thread made no progress for {:.1f} s (bound {:.1f} s)",
                    seconds(now - m_delivery_instant), seconds(t.delivery_stall_bound)));
            failed = true;
        }
        m_last_delivery = delivery;
        // Polled last, so a failure found earlier in this round takes precedence over the stream's
        // own pending error.
        if (!m_engine.failure.is_set() && m_stream) {
            if (auto pending = m_stream->take_pending_error())
                set_failure(m_engine, recorder_error_from_stream_failure(*m_in.backend, m_engine, *pending));
        }
    }

    void on_panic(std::exception_ptr payload)
    {
        // Must be read before set_failure() below, after which a failure is always set. A failure
        // without a stream has already been through report_failure(), so it is not logged again.
        bool const reported_before = m_engine.failure.is_set() && !m_stream;
        auto error = new_error(m_engine, RecorderErrorKind::Processing);
        error.set_detail(fmt::format("the device thread panicked: {}", failure_payload_text(payload)));
        auto failure = set_failure(m_engine, std::move(error));
        if (!reported_before)
            log::error(kEngineTarget, "recorder failed: {}", failure);
        // A second exception is caught here so that the handler is still notified.
        try {
            release_stream(m_stream, *m_engine.clock);
        } catch (...) {
            log::error(kEngineTarget, "releasing the stream panicked");
        }
        notify(std::move(failure));
    }

    // Runs on every path out of run(), also with no stream. The stream goes first because its
    // release uses the engine's clock, then the engine reference is dropped, and `ended` comes
    // last so that it signals only after the rest is done.
    void end()
    {
        try {
            release_stream(m_stream, *m_engine.clock);
        } catch (...) {
            log::error(kEngineTarget, "releasing the stream panicked");
        }
        m_in.failure_handler = nullptr;
        m_in.commands.release();
        m_in.result = OpenResult::Sender(nullptr);
        m_in.engine.reset();
        m_in.ended.release();
    }

    DeviceThreadInputs m_in;
    Engine& m_engine;
    // Empty until open() succeeds; report_failure(), checks() and the stream commands do nothing
    // without it.
    std::unique_ptr<InputStreamHandle> m_stream;
    Instant m_stream_start {};
    std::uint64_t m_last_callbacks { 0 };
    Instant m_callback_instant {};
    bool m_idle_gap_noted { false };
    std::uint64_t m_last_delivery { 0 };
    Instant m_delivery_instant {};
};

}

void device_thread(DeviceThreadInputs inputs)
{
    DeviceThread thread(std::move(inputs));
    thread.run();
}

}
