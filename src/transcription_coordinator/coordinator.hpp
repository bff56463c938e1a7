#pragma once

// The dictation state machine: every press and release of the three dictation bindings, every
// command-line toggle, cancellation and end-of-pipeline notice arrives as one message, and the
// machine decides when a dictation starts, stops, locks on after a tap, and what happens to a
// press while the previous dictation is still being worked on. It is pure apart from what it
// is given: the action runner, the recording flag and the event sink. Its thread waits on the
// channel until the one deadline it may have, never in a sleep loop.

#include "settings/app_settings.hpp"
#include "utils/channel.hpp"
#include "utils/json_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace korvid::transcription_coordinator {

inline constexpr char kLogTarget[] = "korvid_app_lib::transcription_coordinator";
inline constexpr char kChannelClosed[] = "Transcription coordinator channel closed";
inline constexpr auto kDebounce = std::chrono::milliseconds(30);
inline constexpr auto kReleaseGrace = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;
using settings::ShortcutActivation;

enum class RecordingPhase { Started, Locked, Stopped, Cancelled };

// Payload of "recording-state-event": {"phase":"started"}.
struct RecordingStateEvent {
    RecordingPhase phase;
};
Json to_json(RecordingStateEvent const&);
std::string_view phase_name(RecordingPhase);        // "started"
std::string_view phase_display_name(RecordingPhase); // "Started"

// One key event of a binding; the shortcut side, the command line and the tests send these.
struct InputMessage {
    std::string binding_id;
    std::string hotkey_string; // "CLI" for a command-line toggle
    bool is_pressed { false };
    ShortcutActivation activation { ShortcutActivation::Toggle };
    std::chrono::nanoseconds hold_threshold { 0 };
    Clock::time_point at;
    bool forced { false }; // a command-line or second-instance toggle
};
struct CancelMessage {
    bool recording_was_active { false };
};
struct ProcessingFinishedMessage { };
using CoordinatorMessage = std::variant<InputMessage, CancelMessage, ProcessingFinishedMessage>;

enum class ActionOp { Start, Stop };

// What the machine needs of the application. `run_action` answers false when the binding has
// no action; an exception from it ends that dictation through `on_action_failure`. `at` is the
// moment of the key event the start or stop comes from (for a remembered press: its press).
struct CoordinatorDeps {
    std::function<bool(ActionOp, std::string const& binding_id, std::string const& hotkey_string, Clock::time_point at)>
        run_action;
    std::function<bool()> is_recording;
    std::function<void(RecordingPhase)> emit_state;
    // Closes a recording the failed step may have left open and reports it to the user.
    std::function<void(std::string const& binding_id, std::string const& what)> on_action_failure;
};

class Coordinator {
public:
    struct Idle { };
    struct Recording {
        std::string binding_id;
        Clock::time_point started_at;
        bool locked { false };
    };
    struct Processing { };
    using Stage = std::variant<Idle, Recording, Processing>;

    struct PendingRelease {
        std::string binding_id;
        std::string hotkey_string;
        Clock::time_point deadline;
        Clock::time_point at;
        std::chrono::nanoseconds hold_threshold { 0 };
    };
    struct RememberedPress {
        std::string binding_id;
        std::string hotkey_string;
        Clock::time_point at;
        bool locked { false };
    };

    explicit Coordinator(CoordinatorDeps deps) : m_deps(std::move(deps)) { }

    void handle(CoordinatorMessage const&);
    // Handles the pending release when its deadline is at or before `now`.
    void expire(Clock::time_point now);
    // When the thread must wake without a message.
    std::optional<Clock::time_point> deadline() const;

    Stage const& stage() const { return m_stage; }
    std::optional<PendingRelease> const& pending_release() const { return m_pending_release; }
    std::optional<RememberedPress> const& remembered_press() const { return m_remembered; }
    bool is_locked() const;

private:
    void handle_input(InputMessage const&);
    void handle_cancel(CancelMessage const&);
    void handle_processing_finished();
    void expire_pending(PendingRelease);
    void on_release(std::string const& binding_id, std::string const& hotkey_string, Clock::time_point at,
        std::chrono::nanoseconds threshold);
    void dispatch(ActionOp, std::string const& binding_id, std::string const& hotkey_string, Clock::time_point at);
    void emit(RecordingPhase);
    // Wraps a step so that the machine reports when it turned locked.
    template<typename F>
    void step(F&&);

    CoordinatorDeps m_deps;
    Stage m_stage { Idle {} };
    std::optional<PendingRelease> m_pending_release;
    std::optional<RememberedPress> m_remembered;
    std::optional<Clock::time_point> m_last_press_at;
    // "started" was emitted and neither "stopped" nor "cancelled" has followed.
    bool m_session_open { false };
};

// Durations as log lines write them: "1.25s", "152.4ms", "80µs", "0ns".
std::string duration_text(std::chrono::nanoseconds);

// The sending end of the coordinator thread's channel; any thread may hold a copy.
class TranscriptionCoordinator {
public:
    using Channel = utils::Channel<CoordinatorMessage>;

    explicit TranscriptionCoordinator(Channel::Sender sender) : m_sender(std::move(sender)) { }

    void send_input(std::string binding_id, std::string hotkey_string, bool is_pressed, ShortcutActivation activation,
        std::chrono::nanoseconds hold_threshold, bool forced) const;
    // With a time stamp the producer took itself.
    void send(CoordinatorMessage) const;
    void cancel(bool recording_was_active) const;
    void processing_finished() const;

private:
    Channel::Sender m_sender;
};

// The thread body: receives until every sender is gone; a failure inside ends the thread with
// "Transcription coordinator panicked: {}".
void run(utils::Channel<CoordinatorMessage>::Receiver receiver, CoordinatorDeps deps);

// Starts the thread "coordinator" and returns its sender.
std::pair<TranscriptionCoordinator, std::thread> start(CoordinatorDeps deps);

}
