/*
 * Sends key chords, typed text and submit keys through one shared simulator. A caller hands an
 * action to the main-thread runner and blocks until the action's reply arrives; the action locks
 * the simulator, opens an output scope that lifts the user's held keys, and sends its events. The
 * simulator has to be initialised first: until then locking gives an error, which the actions pass
 * on as their reply. Two mutexes guard the state, one for whether the simulator exists and one
 * held for the length of an output.
 */
#include "clipboard/input.hpp"
#include "shortcut/keys_up.hpp"
#include "utils/utf8.hpp"

#include <X11/keysym.h>

#include <optional>
#include <thread>

namespace korvid::clipboard::input {

using platform::input::KeyDirection;
using platform::input::KeySym;

namespace {

constexpr auto kChordHold = std::chrono::milliseconds(100);

// `failure` is used as a format string at run time, so it may hold one placeholder at most; a
// second would make fmt throw.
struct ChordStep {
    KeySym key;
    KeyDirection direction;
    char const* failure; // with the simulator's text in {}
};

// Runs the steps in order; the first failure ends the chord and releases every key it pressed.
// The user's held keys are up for the chord, so Ctrl+V never reaches the target as Ctrl+Shift+V.
Result<void> run_steps(InputSimulator& simulator, std::initializer_list<ChordStep> steps, std::size_t hold_before)
{
    platform::input::OutputScope scope(simulator);
    std::size_t index = 0;
    for (auto const& step : steps) {
        // `hold_before` is the index of the step that waits. With 2 in Ctrl+V, steps 0 and 1 (Ctrl
        // down, V clicked) go out at once, and Ctrl stays down another 100 ms before step 2 lifts
        // it.
        if (index++ == hold_before)
            std::this_thread::sleep_for(kChordHold);
        auto sent = simulator.key(step.key, step.direction);
        if (!sent) {
            simulator.release_all();
            auto failed = Error(fmt::format(fmt::runtime(step.failure), sent.error().message()));
            // The simulator's failure kind travels with the new text, so callers can still tell
            // failures apart; an error without a kind counts as Refused.
            return std::move(failed).with_kind(sent.error().kind<platform::input::InputFailure>().value_or(
                platform::input::InputFailure::Refused));
        }
    }
    return {};
}

}

Result<void> InputSimulationState::initialise(Factory const& factory)
{
    // Held while the factory runs, so two simultaneous calls cannot build two simulators. If the
    // factory fails, the pointer stays null and a later call tries again.
    std::lock_guard presence(m_presence);
    if (m_simulator)
        return {};
    m_simulator = TRY(factory());
    auto const own_keys = shortcut::own_xtest_keys();
    auto const source = own_keys->new_source();
    // The callbacks outlive this call, so they capture `own_keys` and `source` by value.
    m_simulator->report_own_keys({
        [own_keys, source](unsigned keycode, bool press) { own_keys->sending(source, keycode, press); },
        [own_keys, source](unsigned keycode) { own_keys->fencing(source, keycode); },
    });
    return {};
}

InputSimulationState::Locked::Locked(std::unique_lock<std::timed_mutex> lock, InputSimulator& simulator)
    : m_lock(std::move(lock))
    , m_simulator(&simulator)
{
}

// A moved-from Locked no longer holds the mutex but keeps its simulator pointer, so it must not be
// used after the move.
InputSimulationState::Locked::Locked(Locked&&) noexcept = default;
InputSimulationState::Locked& InputSimulationState::Locked::operator=(Locked&&) noexcept = default;
InputSimulationState::Locked::~Locked() = default;

// The presence mutex is given up before the wait for `m_lock`; otherwise a long output would also
// block `prepare` and `initialise`. Reading `m_simulator` after that relies on it never being
// replaced or reset once set, which any new method has to keep true.
Result<InputSimulationState::Locked> InputSimulationState::lock()
{
    {
        std::lock_guard presence(m_presence);
        if (!m_simulator)
            return Error(kNotInitialised);
    }
    return Locked(std::unique_lock(m_lock), *m_simulator);
}

Result<std::optional<InputSimulationState::Locked>> InputSimulationState::try_lock(std::chrono::milliseconds wait)
{
    {
        std::lock_guard presence(m_presence);
        if (!m_simulator)
            return Error(kNotInitialised);
    }
    // Deferred, because the plain constructor would wait without limit. A timeout is not an error:
    // it comes back as an empty optional.
    std::unique_lock lock(m_lock, std::defer_lock);
    if (!lock.try_lock_for(wait))
        return std::optional<Locked> {};
    return std::optional<Locked>(Locked(std::move(lock), *m_simulator));
}

Result<void> InputSimulationState::prepare(platform::input::TypingTarget const& target)
{
    InputSimulator* simulator = nullptr;
    {
        std::lock_guard presence(m_presence);
        // Nothing to ready: the key step that follows reports the absent state itself.
        if (!m_simulator)
            return {};
        // Copied out so that the presence mutex is free during the simulator's own `prepare`,
        // which may take long and would otherwise stall each `lock` call.
        simulator = m_simulator.get();
    }
    return simulator->prepare(target);
}

Result<InputSimulationState::Locked> lock_input(TextOutput const& app)
{
    // A missing handle gives the same error as a simulator not yet created, so callers need not
    // tell the two apart.
    if (!app.input)
        return Error(kNotInitialised);
    return app.input->lock();
}

// On the main thread the action must send or drop its reply before it returns, since the receive
// below would then block the one thread able to answer.
Result<void> run_input_on_main_thread(utils::MainThread& main, InputAction action)
{
    auto [sender, receiver] = utils::OneShot<Result<void>>::make();
    if (main.is_main_thread()) {
        action(std::move(sender));
    } else {
        // The shared pointer keeps the posted closure copyable and lets a non-mutable lambda move
        // the sender out. The closure is therefore good for a single run.
        auto shared = std::make_shared<Reply>(std::move(sender));
        bool const queued = main.post([shared, action = std::move(action)] { action(std::move(*shared)); });
        if (!queued)
            return Error::format("Failed to run input on the main thread: {}", utils::kMainThreadGone);
    }
    auto reply = receiver.receive();
    // No value means the sender was destroyed unsent, for example because the queued action was
    // discarded.
    if (!reply)
        return Error("Main thread dropped the input request");
    return std::move(*reply);
}

Result<void> press_ctrl_v(InputSimulator& simulator)
{
    return run_steps(simulator,
        { { XK_Control_L, KeyDirection::Press, "Failed to press modifier key: {}" },
            { XK_v, KeyDirection::Click, "Failed to click V key: {}" },
            { XK_Control_L, KeyDirection::Release, "Failed to release modifier key: {}" } },
        2);
}

Result<void> press_shift_insert(InputSimulator& simulator)
{
    return run_steps(simulator,
        { { XK_Shift_L, KeyDirection::Press, "Failed to press Shift key: {}" },
            { XK_Insert, KeyDirection::Click, "Failed to click Insert key: {}" },
            { XK_Shift_L, KeyDirection::Release, "Failed to release Shift key: {}" } },
        2);
}

// One more press than the other chords, so the hold index is 3: the pause falls after the V click
// and before Shift goes up.
Result<void> press_ctrl_shift_v(InputSimulator& simulator)
{
    return run_steps(simulator,
        { { XK_Control_L, KeyDirection::Press, "Failed to press modifier key: {}" },
            { XK_Shift_L, KeyDirection::Press, "Failed to press Shift key: {}" },
            { XK_v, KeyDirection::Click, "Failed to click V key: {}" },
            { XK_Shift_L, KeyDirection::Release, "Failed to release Shift key: {}" },
            { XK_Control_L, KeyDirection::Release, "Failed to release modifier key: {}" } },
        3);
}

std::optional<Result<void> (*)(InputSimulator&)> paste_chord(settings::PasteMethod method)
{
    switch (method) {
    case settings::PasteMethod::CtrlV:
        return &press_ctrl_v;
    case settings::PasteMethod::ShiftInsert:
        return &press_shift_insert;
    case settings::PasteMethod::CtrlShiftV:
        return &press_ctrl_shift_v;
    default:
        return std::nullopt;
    }
}

Result<void> send_auto_submit_key(InputSimulator& simulator, settings::AutoSubmitKey key)
{
    // The largest index, which no step reaches, so these chords run without the pause.
    constexpr auto none = std::size_t(-1);
    switch (key) {
    case settings::AutoSubmitKey::Enter:
        return run_steps(simulator,
            { { XK_Return, KeyDirection::Press, "Failed to press Return key: {}" },
                { XK_Return, KeyDirection::Release, "Failed to release Return key: {}" } },
            none);
    case settings::AutoSubmitKey::CtrlEnter:
        return run_steps(simulator,
            { { XK_Control_L, KeyDirection::Press, "Failed to press Control key: {}" },
                { XK_Return, KeyDirection::Press, "Failed to press Return key: {}" },
                { XK_Return, KeyDirection::Release, "Failed to release Return key: {}" },
                { XK_Control_L, KeyDirection::Release, "Failed to release Control key: {}" } },
            none);
    case settings::AutoSubmitKey::CmdEnter:
        return run_steps(simulator,
            { { XK_Super_L, KeyDirection::Press, "Failed to press Meta/Cmd key: {}" },
                { XK_Return, KeyDirection::Press, "Failed to press Return key: {}" },
                { XK_Return, KeyDirection::Release, "Failed to release Return key: {}" },
                { XK_Super_L, KeyDirection::Release, "Failed to release Meta/Cmd key: {}" } },
            none);
    }
    return {};
}

void send_paste_chord(TextOutput const& app, settings::PasteMethod method, Reply reply, HeldKeys const& held)
{
    auto locked = lock_input(app);
    if (!locked) {
        reply.send(std::move(locked).error());
        return;
    }
    // Looked up before the scope opens, so an unsuitable method leaves the user's held keys alone.
    auto chord = paste_chord(method);
    if (!chord) {
        reply.send(Error("Invalid paste method for clipboard paste"));
        return;
    }
    // The answer follows the end of the output, when the user's held keys are pressed again.
    std::optional<platform::input::OutputScope> scope(std::in_place, **locked, held);
    // The chord opens a scope of its own, but only the outer one knows the keys in `held`.
    auto sent = (*chord)(**locked);
    scope.reset();
    reply.send(std::move(sent));
}

// A NUL rejects the whole text, while other control characters vanish one by one: "a\r\nb" becomes
// "a\nb", so a Windows line end is typed as one Return.
Result<std::u32string> typeable_text(std::string_view text, bool)
{
    std::u32string characters;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const c = utils::decode_utf8(text, offset);
        offset += c.length;
        if (c.code_point == 0)
            return Error("Failed to send text directly: the text contains a NUL character");
        if (c.code_point == U'\n' || c.code_point == U'\t')
            characters.push_back(c.code_point);
        else if (c.code_point >= 0x20 && !(c.code_point >= 0x7F && c.code_point <= 0x9F))
            characters.push_back(c.code_point);
    }
    return characters;
}

// Each check that can fail on the text comes before the output scope, so a rejected text disturbs
// no key. A text with nothing left after filtering types nothing and still reports success.
void type_text(TextOutput const& app, std::string const& text, bool terminal, Reply reply, HeldKeys const& held)
{
    auto locked = lock_input(app);
    if (!locked) {
        reply.send(std::move(locked).error());
        return;
    }
    auto characters = typeable_text(text, terminal);
    if (!characters) {
        reply.send(std::move(characters).error());
        return;
    }
    // Nothing is typed when any character cannot be: a text that lands half is worse than none.
    if (auto whole = (*locked)->typeable(*characters); !whole) {
        reply.send(Error::format("Failed to send text directly: {}", whole.error().message())
                       .with_kind(platform::input::InputFailure::MissingCharacters));
        return;
    }
    // Runs of characters go as text; a line break and a tab are the keys Return and Tab.
    std::optional<platform::input::OutputScope> scope(std::in_place, **locked, held);
    std::u32string_view rest = *characters;
    // For "ab\ncd" the cut is 2 and "ab" is typed; then the cut is 0 and Return is clicked; then
    // no separator is found, the cut becomes the remaining size 2, and "cd" is typed.
    while (!rest.empty()) {
        auto const cut = std::min(rest.find_first_of(U"\n\t"), rest.size());
        Result<void> typed;
        if (cut > 0)
            typed = (*locked)->text(rest.substr(0, cut));
        else
            typed = (*locked)->key(rest.front() == U'\n' ? XK_Return : XK_Tab, KeyDirection::Click);
        if (!typed) {
            (*locked)->release_all();
            scope.reset();
            reply.send(Error::format("Failed to send text directly: {}", typed.error().message())
                           .with_kind(typed.error().kind<platform::input::InputFailure>().value_or(
                               platform::input::InputFailure::Refused)));
            return;
        }
        // A cut of 0 means one separator was just sent; without the minimum of 1 it would be sent
        // forever.
        rest.remove_prefix(std::max<std::size_t>(cut, 1));
    }
    scope.reset();
    reply.send(Result<void> {});
}

std::optional<bool> target_caught_up(TextOutput const& app, std::chrono::milliseconds bound)
{
    if (!app.main_thread)
        return std::nullopt;
    std::optional<bool> caught_up;
    // Capturing locals by reference works because the runner returns only after the reply or its
    // loss. The result is stored before the reply is sent, so the waiting thread finds it in
    // place.
    auto asked = run_input_on_main_thread(*app.main_thread, [&](Reply reply) {
        auto locked = lock_input(app);
        if (!locked) {
            reply.send(std::move(locked).error());
            return;
        }
        caught_up = (*locked)->focused_caught_up(bound);
        reply.send(Result<void> {});
    });
    if (!asked)
        return std::nullopt;
    return caught_up;
}

void run_auto_submit(TextOutput const& app, settings::AutoSubmitKey key, Reply reply, HeldKeys const& held)
{
    // Declared before the scope and so destroyed after it: the user's keys go back down while the
    // lock is still held.
    auto locked = lock_input(app);
    if (!locked) {
        reply.send(std::move(locked).error());
        return;
    }
    // A Ctrl still held would make Enter Ctrl+Enter.
    platform::input::OutputScope scope(**locked, held);
    reply.send(send_auto_submit_key(**locked, key));
}

}
