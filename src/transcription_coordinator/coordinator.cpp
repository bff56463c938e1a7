/*
 * Runs dictations as a state machine on one thread. Producers queue messages through
 * TranscriptionCoordinator; run takes them one at a time and calls handle, or expire once the
 * deadline of a pending release has passed. The stage goes from Idle to Recording to Processing,
 * and a processing-finished message brings it back to Idle or straight into a remembered press.
 * Starts and stops go through dispatch, which runs the action on this same thread and can put the
 * stage back to Idle. The machine has no lock, because only its own thread touches it.
 */
#include "transcription_coordinator/coordinator.hpp"

#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fmt/format.h>

#include <exception>

namespace korvid::transcription_coordinator {

using namespace std::chrono_literals;

Json to_json(RecordingStateEvent const& event) { return Json { { "phase", std::string(phase_name(event.phase)) } }; }

std::string_view phase_name(RecordingPhase phase)
{
    switch (phase) {
    case RecordingPhase::Started: return "started";
    case RecordingPhase::Locked: return "locked";
    case RecordingPhase::Stopped: return "stopped";
    case RecordingPhase::Cancelled: return "cancelled";
    }
    return "cancelled";
}

std::string_view phase_display_name(RecordingPhase phase)
{
    switch (phase) {
    case RecordingPhase::Started: return "Started";
    case RecordingPhase::Locked: return "Locked";
    case RecordingPhase::Stopped: return "Stopped";
    case RecordingPhase::Cancelled: return "Cancelled";
    }
    return "Cancelled";
}

std::string duration_text(std::chrono::nanoseconds d)
{
    auto const ns = d.count();
    auto const negative = ns < 0;
    auto const magnitude = static_cast<std::uint64_t>(negative ? -ns : ns);
    struct Unit {
        std::uint64_t size;
        char const* name;
    };
    static constexpr Unit units[] = { { 1'000'000'000, "s" }, { 1'000'000, "ms" }, { 1'000, "µs" }, { 1, "ns" } };
    for (auto const& unit : units) {
        // Picks the largest unit that fits; the test for size 1 lets zero through as "0ns".
        if (magnitude >= unit.size || unit.size == 1) {
            std::string text = fmt::format("{}", magnitude / unit.size);
            if (auto const rest = magnitude % unit.size; rest != 0) {
                // The remainder is padded to the full width of the unit before its trailing zeros
                // go. 1,050,000 ns is 1 ms with a rest of 50,000, padded to "050000" and trimmed
                // to "05", giving "1.05ms"; without the padding it would read "1.5ms".
                auto digits = fmt::format("{:0{}}", rest, fmt::format("{}", unit.size - 1).size());
                while (!digits.empty() && digits.back() == '0')
                    digits.pop_back();
                text += "." + digits;
            }
            return (negative ? "-" : "") + text + unit.name;
        }
    }
    return "0ns";
}

namespace {

// Producers may stamp messages themselves, so a release can carry an earlier time than its press;
// such a hold counts as zero.
std::chrono::nanoseconds non_negative(Clock::duration d) { return d < Clock::duration::zero() ? 0ns : d; }

}

bool Coordinator::is_locked() const
{
    auto const* recording = std::get_if<Recording>(&m_stage);
    return recording && recording->locked;
}

std::optional<Clock::time_point> Coordinator::deadline() const
{
    if (!m_pending_release)
        return std::nullopt;
    return m_pending_release->deadline;
}

template<typename F>
void Coordinator::step(F&& body)
{
    // The comparison spans the whole step, so a toggle start reports Started from dispatch first
    // and Locked afterwards. A start that dispatch has put back to Idle reports no Locked.
    bool const was_locked = is_locked();
    body();
    if (!was_locked && is_locked())
        emit(RecordingPhase::Locked);
}

void Coordinator::handle(CoordinatorMessage const& message)
{
    step([&] {
        std::visit(
            [&](auto const& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, InputMessage>)
                    handle_input(m);
                else if constexpr (std::is_same_v<M, CancelMessage>)
                    handle_cancel(m);
                else
                    handle_processing_finished();
            },
            message);
    });
}

void Coordinator::expire(Clock::time_point now)
{
    if (!m_pending_release || m_pending_release->deadline > now)
        return;
    step([&] {
        // Moved out and cleared first, because a deadline left in the past would wake the thread
        // again at once. The callees also hold references to these strings while dispatch may
        // reset m_pending_release.
        auto pending = std::move(*m_pending_release);
        m_pending_release.reset();
        expire_pending(std::move(pending));
    });
}

void Coordinator::handle_input(InputMessage const& m)
{
    auto const& b = m.binding_id;
    bool const remembered_locked = m_remembered && m_remembered->locked;
    // Releases matter only while a key is held. Toggle inputs, a locked recording and a remembered
    // press that is already locked wait for another press instead.
    bool const release_handling = !is_locked() && m.activation != ShortcutActivation::Toggle && !remembered_locked;
    if (release_handling) {
        if (m.is_pressed && m_pending_release && m_pending_release->binding_id == b) {
            // Released and pressed again within the grace: the key counts as held throughout.
            m_pending_release.reset();
            return;
        }
        if (!m.is_pressed) {
            std::optional<std::string> active;
            // The key being held belongs either to the running recording or, while the pipeline is
            // busy, to the remembered press.
            if (auto const* recording = std::get_if<Recording>(&m_stage))
                active = recording->binding_id;
            else if (std::holds_alternative<Processing>(m_stage) && m_remembered)
                active = m_remembered->binding_id;
            if (active == b && !m_pending_release) {
                // The release is parked for the grace period, but its own time is kept so that the
                // grace does not lengthen the hold. Press at 0 ms, release at 200 ms: the deadline
                // is 250 ms and the hold is still 200 ms. Activations other than HoldOrToggle get
                // a zero threshold, so their release always counts as a hold.
                m_pending_release = PendingRelease { b, m.hotkey_string, m.at + kReleaseGrace, m.at,
                    m.activation == ShortcutActivation::HoldOrToggle ? m.hold_threshold : 0ns };
                return;
            }
        }
    }
    // One time stamp serves all bindings. After a press at 0 ms, one at 20 ms is dropped without
    // moving the stamp, and one at 30 ms passes. Forced presses are neither checked nor recorded.
    if (m.is_pressed && !m.forced) {
        if (m_last_press_at && m.at < *m_last_press_at + kDebounce) {
            log::debug(kLogTarget, "Debounced press for '{}'", b);
            return;
        }
        m_last_press_at = m.at;
    }

    bool const toggles = m.activation == ShortcutActivation::Toggle;
    if (std::holds_alternative<Idle>(m_stage)) {
        if (m.is_pressed) {
            // The stage is set before the action runs, because dispatch takes it back to Idle if
            // the start fails or does not begin recording.
            m_stage = Recording { b, m.at, toggles };
            dispatch(ActionOp::Start, b, m.hotkey_string, m.at);
        }
        return;
    }
    if (auto* recording = std::get_if<Recording>(&m_stage)) {
        if (recording->binding_id != b) {
            if (m.is_pressed)
                log::debug(kLogTarget, "Ignoring press for '{}': another binding is recording", b);
            return;
        }
        if (m.is_pressed) {
            // A repeated press of a held key changes nothing; only a locked recording or a toggle
            // press ends here.
            if (recording->locked || toggles) {
                // This destroys the Recording that `recording` points to, so only the message's
                // own fields may be used from here on.
                m_stage = Processing {};
                dispatch(ActionOp::Stop, b, m.hotkey_string, m.at);
            } else {
                log::debug(kLogTarget, "Ignoring press for '{}': key is held", b);
            }
            return;
        }
        // Reached only when a release for this binding is already pending; this second one is then
        // handled without any grace.
        if (release_handling)
            on_release(b, m.hotkey_string, m.at, m.activation == ShortcutActivation::HoldOrToggle ? m.hold_threshold : 0ns);
        return;
    }
    // Processing.
    if (!m_remembered) {
        if (m.is_pressed) {
            m_remembered = RememberedPress { b, m.hotkey_string, m.at, toggles };
            log::debug(kLogTarget, "Remembering press for '{}': pipeline busy", b);
        } else {
            log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", b);
        }
        return;
    }
    if (m_remembered->binding_id == b) {
        // A second press takes back a remembered toggle or tap, so two toggles while busy start
        // nothing. For a key still held it is just a repeat and is ignored.
        if (m.is_pressed && (m_remembered->locked || toggles)) {
            m_remembered.reset();
            log::debug(kLogTarget, "Forgetting remembered press for '{}'", b);
        } else {
            log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", b);
        }
        return;
    }
    log::debug(kLogTarget, "Ignoring input for '{}': '{}' is already pending", b, m_remembered->binding_id);
}

void Coordinator::expire_pending(PendingRelease pending)
{
    // The pipeline may have drained during the grace, turning the remembered press into this
    // recording. Its start time is the original press, so the hold is still measured correctly.
    if (auto* recording = std::get_if<Recording>(&m_stage); recording && recording->binding_id == pending.binding_id) {
        on_release(pending.binding_id, pending.hotkey_string, pending.at, pending.hold_threshold);
        return;
    }
    if (std::holds_alternative<Processing>(m_stage) && m_remembered && m_remembered->binding_id == pending.binding_id) {
        auto const held = non_negative(pending.at - m_remembered->at);
        // With a threshold of 300 ms, a release after 120 ms makes the later start locked, while
        // one after 500 ms drops the press because the user has already let go. No Locked is
        // emitted yet, since is_locked looks only at a running recording.
        if (held < pending.hold_threshold) {
            m_remembered->locked = true;
            log::debug(kLogTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                duration_text(held), pending.binding_id);
        } else {
            log::debug(kLogTarget, "Forgetting remembered press for '{}': released after a {} hold while busy",
                pending.binding_id, duration_text(held));
            m_remembered.reset();
        }
    }
}

void Coordinator::on_release(std::string const& binding_id, std::string const& hotkey_string, Clock::time_point at,
    std::chrono::nanoseconds threshold)
{
    auto* recording = std::get_if<Recording>(&m_stage);
    if (!recording)
        return;
    auto const held = non_negative(at - recording->started_at);
    // A hold exactly as long as the threshold counts as a hold, so a zero threshold never locks.
    if (held < threshold) {
        recording->locked = true;
        log::debug(kLogTarget, "Tap ({}) for '{}': recording locked on until the next press", duration_text(held), binding_id);
        return;
    }
    log::debug(kLogTarget, "Hold ({}) for '{}': the release stops the recording", duration_text(held), binding_id);
    // The strings passed in must not belong to the Recording, which is destroyed here before
    // dispatch reads them.
    m_stage = Processing {};
    dispatch(ActionOp::Stop, binding_id, hotkey_string, at);
}

void Coordinator::handle_cancel(CancelMessage const& m)
{
    bool const was_processing = std::holds_alternative<Processing>(m_stage);
    m_pending_release.reset();
    m_remembered.reset();
    // A recording goes to Idle without a Stop action. Processing stays as it is until the finished
    // message arrives, so a press made after the cancel is still remembered and not started at
    // once.
    if (std::holds_alternative<Recording>(m_stage))
        m_stage = Idle {};
    // A start that a racing cancel undid before it could report "started" gets no "cancelled".
    if ((m.recording_was_active && m_session_open) || was_processing)
        emit(RecordingPhase::Cancelled);
}

void Coordinator::handle_processing_finished()
{
    m_stage = Idle {};
    if (!m_remembered)
        return;
    auto remembered = std::move(*m_remembered);
    m_remembered.reset();
    log::debug(kLogTarget, "Pipeline drained; starting remembered press for '{}'", remembered.binding_id);
    // The recording takes the time of the original press, so a release that comes later is
    // measured from when the key went down and not from when the pipeline drained.
    m_stage = Recording { remembered.binding_id, remembered.at, remembered.locked };
    dispatch(ActionOp::Start, remembered.binding_id, remembered.hotkey_string, remembered.at);
}

void Coordinator::dispatch(ActionOp op, std::string const& binding_id, std::string const& hotkey_string, Clock::time_point at)
{
    auto recording_of = [&] {
        auto const* recording = std::get_if<Recording>(&m_stage);
        return recording && recording->binding_id == binding_id;
    };
    bool found = false;
    try {
        // Runs on the coordinator thread, so further messages wait in the channel until the action
        // returns.
        found = m_deps.run_action(op, binding_id, hotkey_string, at);
    } catch (std::exception const& error) {
        // The dictation ends here; the machine goes on with the next one.
        log::error(kLogTarget, "{} for '{}' failed: {}", op == ActionOp::Start ? "Start" : "Stop", binding_id, error.what());
        // The pending release belonged to the dictation that just failed and must not act on a
        // later one.
        m_pending_release.reset();
        m_stage = Idle {};
        if (m_deps.on_action_failure)
            m_deps.on_action_failure(binding_id, error.what());
        return;
    }
    if (op == ActionOp::Start) {
        if (!found) {
            log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", binding_id);
            if (recording_of())
                m_stage = Idle {};
            return;
        }
        // A true result only says that the binding has an action; the recording flag tells whether
        // a recording really began, and only then is Started emitted.
        if (m_deps.is_recording()) {
            emit(RecordingPhase::Started);
        } else {
            log::debug(kLogTarget, "Start for '{}' did not begin recording; staying idle", binding_id);
            if (recording_of())
                m_stage = Idle {};
        }
        return;
    }
    if (!found)
        log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", binding_id);
    emit(RecordingPhase::Stopped);
}

void Coordinator::emit(RecordingPhase phase)
{
    // The flag is updated before the callback and even without one, since handle_cancel relies on
    // it. Locked leaves it unchanged.
    if (phase == RecordingPhase::Started)
        m_session_open = true;
    else if (phase == RecordingPhase::Stopped || phase == RecordingPhase::Cancelled)
        m_session_open = false;
    if (m_deps.emit_state)
        m_deps.emit_state(phase);
}

void TranscriptionCoordinator::send(CoordinatorMessage message) const
{
    // A message that cannot be delivered is lost with no more than this warning; the caller is not
    // told.
    if (!m_sender.send(std::move(message)))
        log::warn(kLogTarget, "{}", kChannelClosed);
}

void TranscriptionCoordinator::send_input(std::string binding_id, std::string hotkey_string, bool is_pressed,
    ShortcutActivation activation, std::chrono::nanoseconds hold_threshold, bool forced) const
{
    // The time is taken on the caller's thread, so waiting in the queue behind a slow action does
    // not distort holds or debouncing.
    send(InputMessage { std::move(binding_id), std::move(hotkey_string), is_pressed, activation, hold_threshold, Clock::now(), forced });
}

void TranscriptionCoordinator::cancel(bool recording_was_active) const { send(CancelMessage { recording_was_active }); }

void TranscriptionCoordinator::processing_finished() const { send(ProcessingFinishedMessage {}); }

void run(utils::Channel<CoordinatorMessage>::Receiver receiver, CoordinatorDeps deps)
{
    try {
        Coordinator machine(std::move(deps));
        for (;;) {
            utils::ChannelStatus status {};
            std::optional<CoordinatorMessage> message;
            if (auto const deadline = machine.deadline())
                message = receiver.recv_until(*deadline, &status);
            else
                message = receiver.recv(&status);
            // Checked before the message, because an empty message otherwise means that the
            // deadline has passed. A release still pending at this point is dropped.
            if (status == utils::ChannelStatus::Disconnected) {
                log::debug(kLogTarget, "Transcription coordinator exited");
                return;
            }
            if (message)
                machine.handle(*message);
            else
                machine.expire(Clock::now());
        }
    } catch (std::exception const& error) {
        // Failures of run_action are caught in dispatch, but exceptions from the other callbacks
        // end up here and end the loop. Letting them leave the thread body would terminate the
        // process.
        log::error(kLogTarget, "Transcription coordinator panicked: {}", error.what());
    } catch (...) {
        log::error(kLogTarget, "Transcription coordinator panicked: {}", "Any { .. }");
    }
}

std::pair<TranscriptionCoordinator, std::thread> start(CoordinatorDeps deps)
{
    auto [sender, receiver] = utils::Channel<CoordinatorMessage>::make();
    auto thread = utils::spawn_named_thread("coordinator",
        [receiver = std::move(receiver), deps = std::move(deps)]() mutable { run(std::move(receiver), std::move(deps)); });
    // The caller owns the thread and must join or detach it. The loop ends once the channel is
    // disconnected, so every sender copy has to go before a join can return.
    return { TranscriptionCoordinator(std::move(sender)), std::move(thread) };
}

}
