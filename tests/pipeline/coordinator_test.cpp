// The coordinator's rules as one case table: each case is a script of messages and expiries at
// chosen time stamps, with the actions it must run and the events it must emit.

#include "transcription_coordinator/coordinator.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvid::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using A = ShortcutActivation;

// The machine over a fake action map: "start transcribe" starts a recording unless told not
// to, "stop transcribe" ends it.
struct Harness {
    // Callbacks and the case scripts write into this one list in call order, so a single
    // comparison also checks the order of actions against events.
    std::vector<std::string> log; // "start transcribe", "stop transcribe", "event started", ...
    // What `is_recording` reports to the machine. A start, a stop and a reported failure change
    // it; `cancel` below does not, so after a cancel the cases look at the machine's stage
    // instead.
    bool recording { false };
    // The value `recording` takes after a start. With false the action still returns true, as a
    // start that ran but left no recording open.
    bool start_records { true };
    bool start_throws { false };
    // Every time stamp of a script is an offset from this point, so the table tests deadlines to
    // the millisecond without sleeping.
    Clock::time_point t0 = Clock::now();
    // Declared last, so the members its callbacks use are built before it and destroyed after it.
    // The callbacks hold `this`, so a harness must stay where it was built.
    Coordinator machine { deps() };

    CoordinatorDeps deps()
    {
        CoordinatorDeps d;
        // Returning false means that the binding has no action. Nothing is logged for it, which is
        // why the case for "unbound" expects an empty log.
        d.run_action = [this](ActionOp op, std::string const& b, std::string const&, auto) {
            if (b == "unbound")
                return false;
            log.push_back(std::string(op == ActionOp::Start ? "start " : "stop ") + b);
            if (op == ActionOp::Start) {
                if (start_throws) {
                    // Set before the throw to play a start that fails half way, with its recording
                    // already open; `on_action_failure` then has something to close.
                    recording = true;
                    throw std::runtime_error("boom");
                }
                recording = start_records;
            } else {
                recording = false;
            }
            return true;
        };
        d.is_recording = [this] { return recording; };
        d.emit_state = [this](RecordingPhase p) { log.push_back("event " + std::string(phase_name(p))); };
        // Closes what the throwing start left open. The logged text carries the exception's
        // message, as in "failure transcribe: boom".
        d.on_action_failure = [this](std::string const& b, std::string const& what) {
            recording = false;
            log.push_back("failure " + b + ": " + what);
        };
        return d;
    }

    // Sends one key event with the time `at_ms` after `t0`. The shortcut text is the same for all
    // bindings, so the cases tell them apart by binding id alone. `threshold_ms` divides a tap
    // from a hold under HoldOrToggle; `forced` is what the command line cases set.
    void input(std::string b, bool pressed, int at_ms, A activation, int threshold_ms = 0, bool forced = false)
    {
        machine.handle(InputMessage { std::move(b), "ctrl+space", pressed, activation,
            std::chrono::milliseconds(threshold_ms), t0 + std::chrono::milliseconds(at_ms), forced });
    }
    // Plays the clock: tells the machine that this moment has come, so that it acts on a release
    // whose grace has run out. Without this call a pending release stays pending, however late the
    // script's last event was.
    void expire(int at_ms) { machine.expire(t0 + std::chrono::milliseconds(at_ms)); }
    void finished() { machine.handle(ProcessingFinishedMessage {}); }
    void cancel(bool was_active) { machine.handle(CancelMessage { was_active }); }
    bool idle() const { return std::holds_alternative<Coordinator::Idle>(machine.stage()); }
    bool processing() const { return std::holds_alternative<Coordinator::Processing>(machine.stage()); }
};

// One row of the table. `script` drives a fresh harness, `expected` is compared with the whole
// log, and `check` looks at state that the log cannot show.
struct Case {
    char const* name;
    std::function<void(Harness&)> script;
    // Must hold the script's own "--" markers too; they pin down which step caused which entry.
    std::vector<std::string> expected;
    // Empty by default, and then skipped: calling an empty std::function would throw.
    std::function<void(Harness&)> check = {};
};

class CoordinatorTable : public ::testing::TestWithParam<Case> { };

// The log is compared with EXPECT, so `check` still runs after a mismatch and both results are
// reported.
TEST_P(CoordinatorTable, RunsTheRules)
{
    Harness h;
    GetParam().script(h);
    EXPECT_EQ(h.log, GetParam().expected);
    if (GetParam().check)
        GetParam().check(h);
}

// The scripts capture by value because they outlive this function: the returned cases are run long
// after `T` here is gone.
std::vector<Case> cases()
{
    std::string const T = "transcribe";
    return {
        { "toggle_press_starts_locked_next_press_stops",
            [=](Harness& h) {
                // Toggle locks at once, so the release at 100 ms changes nothing and the press at
                // 500 ms is the one that stops.
                h.input(T, true, 0, A::Toggle);
                h.input(T, false, 100, A::Toggle);
                h.input(T, true, 500, A::Toggle);
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped" },
            [](Harness& h) { EXPECT_TRUE(h.processing()); } },
        { "push_to_talk_release_stops_after_grace",
            [=](Harness& h) {
                h.input(T, true, 0, A::PushToTalk);
                h.input(T, false, 400, A::PushToTalk);
                // The release at 400 ms has 50 ms of grace, so its deadline is 450 ms. One
                // millisecond earlier the marker must still come before the stop.
                h.expire(449);
                h.log.push_back("-- 449ms");
                h.expire(450);
            },
            { "start transcribe", "event started", "-- 449ms", "stop transcribe", "event stopped" } },
        { "push_to_talk_bounce_within_grace_keeps_recording",
            [=](Harness& h) {
                h.input(T, true, 0, A::PushToTalk);
                h.input(T, false, 400, A::PushToTalk);
                // Comes 20 ms into the grace and withdraws the release that was due at 450 ms, so
                // the expiry at 1000 ms finds nothing to stop. It is no new start either.
                h.input(T, true, 420, A::PushToTalk);
                h.expire(1000);
            },
            { "start transcribe", "event started" },
            [](Harness& h) { EXPECT_FALSE(h.machine.pending_release()); } },
        { "hold_or_toggle_short_tap_locks_then_press_stops",
            [=](Harness& h) {
                h.input(T, true, 0, A::HoldOrToggle, 300);
                // Held for 200 ms, under the threshold of 300 ms: a tap, which locks the recording
                // instead of ending it. The press at 900 ms then stops it.
                h.input(T, false, 200, A::HoldOrToggle, 300);
                h.expire(250);
                h.input(T, true, 900, A::HoldOrToggle, 300);
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped" } },
        { "hold_or_toggle_long_hold_stops_on_release",
            [=](Harness& h) {
                h.input(T, true, 0, A::HoldOrToggle, 300);
                // Held for 400 ms, over the threshold of 300 ms: the release counts as the end and
                // takes effect after the grace, at 450 ms.
                h.input(T, false, 400, A::HoldOrToggle, 300);
                h.expire(450);
            },
            { "start transcribe", "event started", "stop transcribe", "event stopped" } },
        { "debounce_drops_press_within_30ms_accepts_at_30ms",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                h.input(T, true, 20, A::Toggle);
                h.log.push_back("--");
                // The press at 20 ms was dropped as a bounce. This one is 50 ms after the first
                // and exactly 30 ms after the dropped one, so the limit itself is already
                // accepted.
                h.input(T, true, 50, A::Toggle);
            },
            { "start transcribe", "event started", "event locked", "--", "stop transcribe", "event stopped" } },
        { "forced_toggle_skips_debounce",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                // At 5 ms an ordinary press would fall to the debounce; the last argument marks it
                // as forced, so it stops the recording.
                h.input(T, true, 5, A::Toggle, 0, true);
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped" } },
        { "other_binding_press_during_recording_is_ignored",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                // The recording belongs to the binding that started it: another one neither stops
                // it nor starts a second.
                h.input("korvid_command", true, 100, A::Toggle);
            },
            { "start transcribe", "event started", "event locked" } },
        { "held_key_press_is_ignored",
            [=](Harness& h) {
                h.input(T, true, 0, A::PushToTalk);
                // 100 ms is past the debounce window, so it is the missing release in between that
                // makes this press count as a repeat of a held key.
                h.input(T, true, 100, A::PushToTalk);
            },
            { "start transcribe", "event started" } },
        { "busy_toggle_press_is_remembered_and_started_when_drained",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                h.input(T, true, 100, A::Toggle);
                // No finished message has come since the stop at 100 ms, so the machine is still
                // processing. It keeps this press and starts from it when `finished` arrives.
                h.input(T, true, 200, A::Toggle);
                h.log.push_back("-- finished");
                h.finished();
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped", "-- finished",
                "start transcribe", "event started", "event locked" } },
        { "busy_second_toggle_press_forgets_remembered",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                h.input(T, true, 100, A::Toggle);
                h.input(T, true, 200, A::Toggle);
                // A second toggle press takes back the one remembered at 200 ms, as it would have
                // stopped the recording. The drain then has nothing to start.
                h.input(T, true, 300, A::Toggle);
                h.finished();
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped" },
            [](Harness& h) { EXPECT_TRUE(h.idle()); } },
        { "busy_other_binding_is_ignored_while_one_is_pending",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                h.input(T, true, 100, A::Toggle);
                h.input(T, true, 200, A::Toggle);
                // The place for a remembered press is taken: another binding neither replaces it
                // nor clears it.
                h.input("korvid_command", true, 300, A::Toggle);
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped" },
            [](Harness& h) { EXPECT_EQ(h.machine.remembered_press()->binding_id, "transcribe"); } },
        { "busy_hold_or_toggle_tap_starts_locked_after_drain",
            [=](Harness& h) {
                h.input(T, true, 0, A::HoldOrToggle, 300);
                h.input(T, false, 500, A::HoldOrToggle, 300);
                h.expire(550);
                h.input(T, true, 600, A::HoldOrToggle, 300);
                // A tap of 100 ms, made completely while the machine was busy. It is kept, and the
                // later start is locked because no release is left to come.
                h.input(T, false, 700, A::HoldOrToggle, 300);
                h.expire(750);
                h.log.push_back("-- finished");
                h.finished();
            },
            { "start transcribe", "event started", "stop transcribe", "event stopped", "-- finished", "start transcribe",
                "event started", "event locked" } },
        { "busy_hold_or_toggle_long_hold_forgets",
            [=](Harness& h) {
                h.input(T, true, 0, A::HoldOrToggle, 300);
                h.input(T, false, 500, A::HoldOrToggle, 300);
                h.expire(550);
                h.input(T, true, 600, A::HoldOrToggle, 300);
                // A hold of 400 ms that ended before the machine was free: the user has let go, so
                // starting now would record with nobody speaking to it.
                h.input(T, false, 1000, A::HoldOrToggle, 300);
                h.expire(1050);
                h.finished();
            },
            { "start transcribe", "event started", "stop transcribe", "event stopped" },
            [](Harness& h) { EXPECT_TRUE(h.idle()); } },
        { "busy_press_still_held_at_drain_starts_unlocked_and_release_judged_from_press",
            [=](Harness& h) {
                h.input(T, true, 0, A::HoldOrToggle, 300);
                h.input(T, false, 500, A::HoldOrToggle, 300);
                h.expire(550);
                h.input(T, true, 600, A::HoldOrToggle, 300);
                // The key is still down here, so the recording starts without "event locked"; the
                // coming release decides what it becomes.
                h.finished();
                h.input(T, false, 800, A::HoldOrToggle, 300); // 200 ms after the remembered press
                // The release at 800 ms plus the grace of 50 ms. Counted from the press at 600 ms
                // it was a tap, hence the lock.
                h.expire(850);
            },
            { "start transcribe", "event started", "stop transcribe", "event stopped", "start transcribe", "event started",
                "event locked" } },
        { "cancel_while_idle_without_recording_emits_nothing",
            [=](Harness& h) { h.cancel(false); }, {} },
        { "cancel_during_recording_goes_idle",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                // A cancel ends the recording without running the stop action, so no "stop
                // transcribe" appears and nothing is left to process.
                h.cancel(true);
            },
            { "start transcribe", "event started", "event locked", "event cancelled" },
            [](Harness& h) { EXPECT_TRUE(h.idle()); } },
        { "cancel_that_undid_a_start_before_it_reported_emits_nothing",
            [=](Harness& h) {
                h.start_records = false; // the racing cancel closed the recording under the start
                h.input(T, true, 0, A::Toggle);
                // The start opened no recording and so reported none; a "cancelled" here would end
                // something that listeners never saw begin.
                h.cancel(true);
            },
            { "start transcribe" }, [](Harness& h) { EXPECT_TRUE(h.idle()); } },
        { "cancel_while_processing_keeps_busy_until_finished",
            [=](Harness& h) {
                h.input(T, true, 0, A::Toggle);
                h.input(T, true, 100, A::Toggle);
                h.input(T, true, 200, A::Toggle);
                // Drops the press remembered at 200 ms and reports the cancel, but the stage stays
                // Processing: the task is still winding down, and a new dictation must not overlap
                // it.
                h.cancel(false);
            },
            { "start transcribe", "event started", "event locked", "stop transcribe", "event stopped", "event cancelled" },
            [](Harness& h) {
                EXPECT_TRUE(h.processing());
                EXPECT_FALSE(h.machine.remembered_press());
                h.finished();
                EXPECT_TRUE(h.idle());
            } },
        { "start_without_recording_stays_idle_and_next_press_starts_again",
            [=](Harness& h) {
                h.start_records = false;
                h.input(T, true, 0, A::Toggle);
                // The first start returned true without a recording, so the machine stayed idle.
                // The press at 100 ms therefore starts again instead of stopping.
                h.start_records = true;
                h.input(T, true, 100, A::Toggle);
            },
            { "start transcribe", "start transcribe", "event started", "event locked" } },
        { "binding_without_action_stays_idle",
            [=](Harness& h) { h.input("unbound", true, 0, A::Toggle); }, {},
            [](Harness& h) { EXPECT_TRUE(h.idle()); } },
        { "cli_toggle_stops_recording_of_same_binding_ignored_for_another",
            [=](Harness& h) {
                h.input(T, true, 0, A::PushToTalk);
                h.input("transcribe_with_post_process", true, 100, A::Toggle, 0, true);
                // A forced toggle stops a recording begun as push-to-talk, and at once: no expiry
                // is needed as it is for a release.
                h.input(T, true, 200, A::Toggle, 0, true);
            },
            { "start transcribe", "event started", "stop transcribe", "event stopped" } },
        { "failing_start_ends_the_dictation_and_returns_to_idle",
            [=](Harness& h) {
                h.start_throws = true;
                h.input(T, true, 0, A::Toggle);
                // The failure must leave the machine idle; otherwise the press at 100 ms would be
                // taken as a stop.
                h.start_throws = false;
                h.input(T, true, 100, A::Toggle);
            },
            { "start transcribe", "failure transcribe: boom", "start transcribe", "event started", "event locked" },
            [](Harness& h) { EXPECT_TRUE(h.recording); } },
    };
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, CoordinatorTable, ::testing::ValuesIn(cases()),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CoordinatorLog, NamesTheTapDuration)
{
    // `testing` is korvid::testing in this namespace, which is why GoogleTest's own is written
    // `::testing`.
    testing::LogCapture log;
    Harness h;
    h.input("transcribe", true, 0, A::HoldOrToggle, 300);
    h.input("transcribe", false, 152, A::HoldOrToggle, 300);
    // Well past the grace of the release at 152 ms. The duration in the message is that of the
    // hold, not the time of this expiry.
    h.expire(300);
    EXPECT_TRUE(log.contains(log::Level::Debug, "Tap (152ms) for 'transcribe': recording locked on until the next press", kLogTarget));
}

TEST(DurationText, WritesTheLargestFittingUnit)
{
    // The largest unit that gives at least one whole is taken, and trailing zeros are dropped:
    // 1250 ms is 1.25s, not 1.250s.
    EXPECT_EQ(duration_text(1250ms), "1.25s");
    EXPECT_EQ(duration_text(152400us), "152.4ms");
    EXPECT_EQ(duration_text(80us), "80µs");
    // Zero reaches no unit, so it falls through to the smallest.
    EXPECT_EQ(duration_text(0ns), "0ns");
}

// The thread: a push-to-talk release is acted on at its deadline without another message.
TEST(CoordinatorThread, WakesAtTheReleaseDeadline)
{
    // Guards `seen`, which the coordinator's thread fills while the test polls it.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> recording { false };
    CoordinatorDeps deps;
    deps.run_action = [&](ActionOp op, std::string const& b, std::string const&, auto) {
        recording = op == ActionOp::Start;
        std::lock_guard lock(mutex);
        seen.push_back((op == ActionOp::Start ? "start " : "stop ") + b);
        return true;
    };
    deps.is_recording = [&] { return recording.load(); };
    deps.emit_state = [&](RecordingPhase p) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(phase_name(p)));
    };
    auto [coordinator, thread] = start(deps);
    auto const t0 = Clock::now();
    coordinator.send(InputMessage { "transcribe", "k", true, A::PushToTalk, 0ns, t0, false });
    // The release is due 50 ms after its stamp, about 60 ms after `t0`. Nothing is sent after it,
    // so the thread has to wake by itself.
    coordinator.send(InputMessage { "transcribe", "k", false, A::PushToTalk, 0ns, t0 + 10ms, false });
    // Polls for up to 2 s and leaves early once the four entries are there; a missing stop shows
    // in the comparison below.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (seen.size() == 4)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(mutex);
        // EXPECT rather than ASSERT: an early return would skip the join.
        EXPECT_EQ(seen, (std::vector<std::string> { "start transcribe", "started", "stop transcribe", "stopped" }));
    }
    { auto drop = std::move(coordinator); }
    // Comes after the block above has destroyed the coordinator handle; while a sender lives the
    // thread would go on waiting for messages.
    thread.join();
}

}
}
