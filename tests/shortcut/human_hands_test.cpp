// The key hook and the dictation coordinator under human hands: chords played through XTest at
// a person's pace (taps of 80-300 ms, Space let go before Ctrl or after it), with the key
// hook, the coordinator and the output's wait for the keys all real.

#include "shortcut_fixture.hpp"

#include "clipboard/input.hpp"
#include "platform/input/input_simulator.hpp"
#include "shortcut/commands.hpp"
#include "shortcut/keys_up.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/vesko_keys.hpp"
#include "support/eventually.hpp"
#include "support/human_keys.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "../paste/desktop_app.hpp"
#include "transcription_coordinator/coordinator.hpp"

#include <X11/keysym.h>

#include <future>

using namespace korvid;
using namespace korvid::shortcut;
using korvid::testing::ChordPlan;
using korvid::testing::eventually;
using korvid::testing::human_chord;
using korvid::testing::ShortcutHarness;
using korvid::testing::XTestHands;
using platform::input::KeyDirection;
using transcription_coordinator::ActionOp;
using transcription_coordinator::RecordingPhase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the coordinator did, and when the output's wait for the keys returned.
struct Dictations {
    std::mutex mutex;
    std::vector<std::string> actions; // "start", "stop"
    std::vector<RecordingPhase> phases;
    std::optional<ShortcutRelease> release;
    std::optional<Clock::time_point> released_at;
    std::atomic<bool> recording { false };

    std::vector<std::string> seen_actions()
    {
        std::lock_guard lock(mutex);
        return actions;
    }
    std::vector<RecordingPhase> seen_phases()
    {
        std::lock_guard lock(mutex);
        return phases;
    }
};

class HumanHands : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = korvid::testing::XServer::start({ .window_manager = m_window_manager });
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(*server);
        auto opened = XTestHands::open(m_server->display());
        ASSERT_TRUE(opened) << opened.error().message();
        hands = std::move(*opened);
        auto road = output.initialise([this] { return platform::input::open_xtest_simulator(m_server->display()); });
        ASSERT_TRUE(road) << road.error().message();
    }

    // Keys of the output's own road, clicked a moment apart as typing does.
    void output_clicks(std::vector<unsigned long> const& keysyms, std::chrono::milliseconds between = 0ms)
    {
        auto locked = output.lock();
        ASSERT_TRUE(locked) << locked.error().message();
        for (auto keysym : keysyms) {
            ASSERT_TRUE((*locked)->key(keysym, KeyDirection::Press));
            std::this_thread::sleep_for(between);
            ASSERT_TRUE((*locked)->key(keysym, KeyDirection::Release));
        }
    }

    void TearDown() override
    {
        if (harness)
            harness->app->coordinator.with_locked([](auto& slot) { slot.reset(); });
        if (m_coordinator_thread.joinable())
            m_coordinator_thread.join();
        for (auto& output : m_outputs)
            output.wait();
        harness.reset();
    }

    // The key hook with the default bindings, and a real coordinator whose start takes
    // `start_takes` (as a slow microphone does) and whose stop starts the output's wait.
    void start(settings::ShortcutActivation activation, std::chrono::milliseconds start_takes = 0ms)
    {
        harness = std::make_unique<ShortcutHarness>([&](settings::AppSettings& s) {
            s.keyboard_implementation = settings::KeyboardImplementation::VeskoKeys;
            s.shortcut_activation = activation;
            s.hold_threshold_ms = 400;
        });
        harness->app->key_hook_options = [this, display = m_server->display()] {
            vesko::keys::ListenerOptions options;
            options.display = display;
            options.before_grab_change = [this] { std::this_thread::sleep_for(std::chrono::milliseconds(m_grab_change_takes.load())); };
            return options;
        };
        transcription_coordinator::CoordinatorDeps deps;
        deps.run_action = [this, start_takes](ActionOp op, std::string const&, std::string const&, auto) {
            if (op == ActionOp::Start) {
                std::this_thread::sleep_for(start_takes); // the slow start itself
                dictations.recording = true;
                // As the dictation's start does: the cancel binding is wanted while it records.
                if (m_cancel_binding)
                    set_cancel_shortcut_wanted(*harness->app, true);
            } else {
                dictations.recording = false;
                if (m_cancel_binding)
                    set_cancel_shortcut_wanted(*harness->app, false);
                m_outputs.push_back(std::async(std::launch::async, [this] {
                    auto release = wait_for_shortcut_release();
                    {
                        std::lock_guard lock(dictations.mutex);
                        dictations.released_at = Clock::now();
                        dictations.release = release;
                    }
                    if (m_output)
                        m_output();
                }));
            }
            std::lock_guard lock(dictations.mutex);
            dictations.actions.push_back(op == ActionOp::Start ? "start" : "stop");
            return true;
        };
        deps.is_recording = [this] { return dictations.recording.load(); };
        deps.emit_state = [this](RecordingPhase phase) {
            std::lock_guard lock(dictations.mutex);
            dictations.phases.push_back(phase);
        };
        auto [coordinator, thread] = transcription_coordinator::start(std::move(deps));
        m_coordinator_thread = std::move(thread);
        harness->app->coordinator.with_locked([&, c = coordinator](auto& slot) {
            slot = std::make_shared<transcription_coordinator::TranscriptionCoordinator>(c);
        });
        initialize_shortcuts(*harness->app);
        ASSERT_TRUE(vesko_keys::state(*harness->app));
    }

    // Quiet long enough for the release grace and every queued event.
    void settle() { std::this_thread::sleep_for(300ms); }

    std::unique_ptr<korvid::testing::XServer> m_server;
    std::unique_ptr<XTestHands> hands;
    // The output's road, as the program sets it up: its keys are noted for the key hook.
    clipboard::input::InputSimulationState output;
    std::unique_ptr<ShortcutHarness> harness;
    Dictations dictations;
    std::thread m_coordinator_thread;
    std::vector<std::future<void>> m_outputs;
    // How long the key hook's listener takes to change its grabs (registering the cancel
    // binding at a start, dropping it at the stop).
    std::atomic<std::chrono::milliseconds::rep> m_grab_change_takes { 0 };
    bool m_cancel_binding { false }; // the start registers the cancel binding, the stop drops it
    bool m_window_manager { false };
    // The text going out once the keys are up; set before the dictation.
    std::function<void()> m_output;
};

// The same with a window manager, for real programs in front.
class HumanHandsAtATerminal : public HumanHands {
protected:
    HumanHandsAtATerminal() { m_window_manager = true; }
    korvid::testing::TempDir m_dir;
};

bool cancel_binding_registered()
{
    auto& registered = cancel_shortcut_registered();
    std::lock_guard lock(registered.mutex);
    return registered.registered;
}

}

// A tap locks the recording on; the next tap stops it, and the output waits until the hand has
// left both keys, however it lets go. Judged by the keys' own times even when the start is
// slower than the tap.
TEST_F(HumanHands, TapsLatchAndTheOutputWaitsForTheStoppingTap)
{
    struct Case {
        std::chrono::milliseconds tap;
        std::chrono::milliseconds start_takes;
    };
    for (auto [tap, start_takes] : { Case { 80ms, 0ms }, Case { 150ms, 0ms }, Case { 300ms, 0ms }, Case { 200ms, 300ms } }) {
        SCOPED_TRACE(::testing::Message() << "tap " << tap.count() << "ms, start " << start_takes.count() << "ms");
        dictations.actions.clear();
        dictations.phases.clear();
        dictations.release.reset();
        dictations.released_at.reset();
        start(settings::ShortcutActivation::HoldOrToggle, start_takes);

        hands->play(human_chord({ "Control_L" }, "space", tap));
        settle();
        EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start" }));
        EXPECT_EQ(dictations.seen_phases(), (std::vector<RecordingPhase> { RecordingPhase::Started, RecordingPhase::Locked }));

        // The stop comes with the press; the hand is still on both keys for a while.
        auto const stopping = human_chord({ "Control_L" }, "space", tap, 120ms);
        auto const begun = Clock::now();
        hands->play(stopping);
        auto const ctrl_up = begun + stopping.keys[0].down_at + stopping.keys[0].hold;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(dictations.mutex);
            return dictations.released_at.has_value();
        }));
        std::lock_guard lock(dictations.mutex);
        EXPECT_EQ(dictations.actions, (std::vector<std::string> { "start", "stop" }));
        EXPECT_EQ(dictations.release->outcome, ShortcutRelease::Outcome::Released);
        EXPECT_TRUE(dictations.release->held.empty());
        EXPECT_GE(*dictations.released_at, ctrl_up - 5ms) << "the output went out before Ctrl was let go";
        TearDown();
        harness.reset();
        m_outputs.clear();
    }
}

// A second tap while the text goes out: the pipeline is busy, so the tap is remembered and
// starts a recording, locked on, only once the pipeline drains; the typed text, spaces
// included, starts nothing.
TEST_F(HumanHands, ASecondTapWhileTheTextGoesOutStartsOnceThePipelineDrains)
{
    std::atomic<bool> typed { false };
    m_output = [&] {
        output_clicks({ XK_h, XK_i, XK_space, XK_t, XK_h, XK_e, XK_r, XK_e, XK_space }, 10ms);
        typed = true;
    };
    for (auto tap : { 80ms, 150ms, 300ms }) {
        SCOPED_TRACE(::testing::Message() << "taps of " << tap.count() << "ms");
        dictations.actions.clear();
        dictations.phases.clear();
        typed = false;
        start(settings::ShortcutActivation::HoldOrToggle);
        hands->play(human_chord({ "Control_L" }, "space", tap));
        hands->play(human_chord({ "Control_L" }, "space", tap, 120ms));
        ASSERT_TRUE(eventually([&] { return typed.load(); }));
        // The pipeline has not drained yet: the tap waits.
        hands->play(human_chord({ "Control_L" }, "space", tap));
        settle();
        EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start", "stop" })) << "a phantom or early start";
        harness->app->coordinator.with_locked([](auto& c) { c->processing_finished(); });
        settle();
        EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start", "stop", "start" }));
        EXPECT_EQ(dictations.seen_phases(), (std::vector<RecordingPhase> { RecordingPhase::Started, RecordingPhase::Locked,
                                                RecordingPhase::Stopped, RecordingPhase::Started, RecordingPhase::Locked }))
            << "the remembered tap did not start locked on";
        // Locked: the next tap stops it.
        hands->play(human_chord({ "Control_L" }, "space", tap));
        ASSERT_TRUE(eventually([&] { return dictations.seen_actions().size() == 4; }));
        TearDown();
        harness.reset();
        m_outputs.clear();
    }
}

// The key hook is busy when the tap ends: registering the cancel binding for the dictation
// just started takes it longer than the hold threshold, so the release reaches the coordinator
// late. The tap still latches, judged by the moment the key went up.
TEST_F(HumanHands, TapsLatchWhileTheKeyHookIsBusyRegisteringTheCancelBinding)
{
    for (auto tap : { 100ms, 150ms, 200ms }) {
        SCOPED_TRACE(::testing::Message() << "tap " << tap.count() << "ms");
        dictations.actions.clear();
        dictations.phases.clear();
        m_grab_change_takes = 0;
        m_cancel_binding = true;
        start(settings::ShortcutActivation::HoldOrToggle);
        m_grab_change_takes = 600; // beyond the 400 ms threshold

        hands->play(human_chord({ "Control_L" }, "space", tap));
        ASSERT_TRUE(eventually([] { return cancel_binding_registered(); }, 10s));
        settle();
        EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start" })) << "the tap was taken for a hold";
        EXPECT_EQ(dictations.seen_phases(), (std::vector<RecordingPhase> { RecordingPhase::Started, RecordingPhase::Locked }));

        hands->play(human_chord({ "Control_L" }, "space", tap));
        ASSERT_TRUE(eventually([] { return !cancel_binding_registered(); }, 10s));
        settle();
        EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start", "stop" }));
        TearDown();
        harness.reset();
        m_outputs.clear();
    }
}

// Push-to-talk: the recording stops when Space goes up, whatever Ctrl does; the output waits
// for Ctrl too.
TEST_F(HumanHands, HoldsStopAndTheOutputWaitsForTheLastKey)
{
    start(settings::ShortcutActivation::PushToTalk);
    std::vector<ChordPlan> plans;
    for (auto lead : { 0ms, 50ms, 150ms, 300ms, 500ms })
        plans.push_back(human_chord({ "Control_L" }, "space", 700ms, lead,
            "Space up " + std::to_string(lead.count()) + "ms before Ctrl"));
    plans.push_back(human_chord({ "Control_L" }, "space", 700ms, -200ms, "Ctrl up first"));
    std::size_t dictation = 0;
    for (auto const& plan : plans) {
        SCOPED_TRACE(plan.name);
        ++dictation;
        {
            std::lock_guard lock(dictations.mutex);
            dictations.release.reset();
            dictations.released_at.reset();
        }
        auto const begun = Clock::now();
        hands->play(plan);
        Clock::time_point last_up {};
        for (auto const& key : plan.keys)
            last_up = std::max(last_up, begun + key.down_at + key.hold);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(dictations.mutex);
            return dictations.released_at.has_value();
        }));
        {
            std::lock_guard lock(dictations.mutex);
            EXPECT_EQ(dictations.release->outcome, ShortcutRelease::Outcome::Released);
            EXPECT_GE(*dictations.released_at, last_up - 5ms) << "the output went out with a key still down";
        }
        // Processing ends as the pipeline would, so the next hold starts a new dictation.
        harness->app->coordinator.with_locked([](auto& c) { c->processing_finished(); });
        settle();
        EXPECT_EQ(dictations.seen_actions().size(), 2 * dictation);
    }
}

// A key still down after the bound: the wait ends and names the modifier left held.
TEST_F(HumanHands, TheWaitEndsAtItsBoundAndNamesTheHeldModifier)
{
    start(settings::ShortcutActivation::PushToTalk);
    hands->press("Control_L");
    hands->press("space");
    std::this_thread::sleep_for(100ms);
    hands->release("space");
    ASSERT_TRUE(eventually([&] { return dictations.seen_actions().size() == 2; }));
    auto const release = wait_for_shortcut_release(200ms);
    EXPECT_EQ(release.outcome, ShortcutRelease::Outcome::StillHeld);
    EXPECT_EQ(release.held, vesko::keys::Modifiers { vesko::keys::Modifiers::CTRL_LEFT });
    EXPECT_EQ(release.held_keysyms, (std::vector<unsigned long> { 0xffe3 })); // Control_L
    hands->release("Control_L");
    EXPECT_EQ(wait_for_shortcut_release(2s).outcome, ShortcutRelease::Outcome::Released);
}

// The stopping press was swallowed and its key stays down past the wait's bound: the key
// hook's grab of that press would take the output's keys. It ends at the bound, and the typed
// output reaches the terminal in front.
TEST_F(HumanHandsAtATerminal, OutputAfterTheBoundReachesTheTargetWhileTheSwallowedKeyIsDown)
{
    auto const out = m_dir.path() / "xterm-received";
    auto const& xterm = korvid::testing::terminals().front();
    auto term = korvid::testing::start_terminal(m_server->display(), xterm, m_dir.path(), "stty raw -echo; exec cat > " + out.string() + "\n");
    ASSERT_TRUE(term) << term.error().message();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 60s));
    ASSERT_TRUE((*term)->activate());
    start(settings::ShortcutActivation::HoldOrToggle);
    hands->play(human_chord({ "Control_L" }, "space", 150ms));
    settle();
    ASSERT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start" }));
    // The stopping press; Ctrl goes up, Space stays down.
    hands->press("Control_L");
    std::this_thread::sleep_for(40ms);
    hands->press("space");
    std::this_thread::sleep_for(100ms);
    hands->release("Control_L");
    ASSERT_TRUE(eventually([&] { return dictations.seen_actions().size() == 2; }));
    auto const release = wait_for_shortcut_release(300ms);
    EXPECT_EQ(release.outcome, ShortcutRelease::Outcome::StillHeld);
    output_clicks({ XK_o, XK_k });
    EXPECT_TRUE(eventually([&] { return korvid::testing::read_file(out) == "ok"; }, 10s))
        << "the terminal received '" << korvid::testing::read_file(out) << "'";
    hands->release("space");
    settle();
    // The hand's own keys count as before: the next tap starts a dictation again.
    harness->app->coordinator.with_locked([](auto& c) { c->processing_finished(); });
    hands->play(human_chord({ "Control_L" }, "space", 150ms));
    settle();
    EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start", "stop", "start" }));
    EXPECT_EQ(korvid::testing::read_file(out), "ok") << "the shortcut reached the terminal";
}

// Typed spaces while the user still holds Ctrl are Ctrl+Space to the server: the output's own
// keys start nothing, and the user's keys, through XTest as well, count the moment after.
TEST_F(HumanHands, TheOutputsOwnKeysNeverStartADictation)
{
    start(settings::ShortcutActivation::HoldOrToggle);
    hands->press("Control_L");
    output_clicks({ XK_space, XK_space, XK_space, XK_space, XK_space });
    hands->release("Control_L");
    settle();
    EXPECT_TRUE(dictations.seen_actions().empty()) << "an injected space started a dictation";

    // Keys that are not the output's own still count.
    hands->play(human_chord({ "Control_L" }, "space", 150ms));
    settle();
    EXPECT_EQ(dictations.seen_actions(), (std::vector<std::string> { "start" }));
}

// A person's Ctrl+Space through XTest (a remote desktop, an on-screen keyboard) a moment after
// the output's own XTest keys: the tap is the user's, starts or stops the dictation, and is
// swallowed like a keyboard's; nothing of it reaches the terminal in front.
TEST_F(HumanHandsAtATerminal, AnXTestTapRightAfterTheOutputsKeysIsTheUsers)
{
    auto const out = m_dir.path() / "xterm-received";
    auto const& xterm = korvid::testing::terminals().front();
    auto term = korvid::testing::start_terminal(m_server->display(), xterm, m_dir.path(), "stty raw -echo; exec cat > " + out.string() + "\n");
    ASSERT_TRUE(term) << term.error().message();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 60s));
    ASSERT_TRUE((*term)->activate());
    start(settings::ShortcutActivation::HoldOrToggle);
    std::string typed;
    std::vector<std::string> expected;
    for (auto after : { 0ms, 20ms, 50ms, 100ms }) {
        SCOPED_TRACE(::testing::Message() << "tap " << after.count() << "ms after the output's keys");
        {
            auto locked = output.lock();
            ASSERT_TRUE(locked) << locked.error().message();
            platform::input::OutputScope scope(**locked);
            ASSERT_TRUE((*locked)->text(U"ok ab"));
        }
        typed += "ok ab";
        std::this_thread::sleep_for(after);
        hands->play(human_chord({ "Control_L" }, "space", 150ms));
        expected.push_back(expected.size() % 2 == 0 ? "start" : "stop");
        EXPECT_TRUE(eventually([&] { return dictations.seen_actions() == expected; }, 5s))
            << "the tap was not seen: " << dictations.seen_actions().size() << " actions";
        settle();
        EXPECT_EQ(dictations.seen_actions(), expected) << "a phantom start or stop";
        if (expected.back() == "stop")
            harness->app->coordinator.with_locked([](auto& c) { c->processing_finished(); });
        EXPECT_TRUE(eventually([&] { return korvid::testing::read_file(out) == typed; }, 10s));
        EXPECT_EQ(korvid::testing::read_file(out), typed) << "a stray key reached the terminal";
    }
}

// With no key hook running nothing is known of the keys: the wait says so at once.
TEST(ShortcutRelease, WithoutKeyStateTheWaitReturnsAtOnce)
{
    publish_held_keys(std::nullopt);
    auto const begun = Clock::now();
    EXPECT_EQ(wait_for_shortcut_release().outcome, ShortcutRelease::Outcome::Unknown);
    EXPECT_LT(Clock::now() - begun, 500ms);
}
