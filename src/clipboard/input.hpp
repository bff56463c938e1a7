#pragma once

// Simulated key input, always on the main thread: the runner that carries one input action
// there and waits for its one reply, the paste chords, direct typing and the auto-submit keys.
// Every key event is sent while the process-wide input-simulation lock is held. The simulator
// notes each of its key events for the key hook, which so takes none of them for the user's and
// every other key, pressed meanwhile on whatever device, for theirs.

#include "clipboard/text_output.hpp"
#include "platform/input/input_simulator.hpp"
#include "settings/app_settings.hpp"
#include "utils/oneshot.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvid::clipboard::input {

using platform::input::InputSimulator;
using Reply = utils::OneShot<Result<void>>::Sender;

inline constexpr char kNotInitialised[] = "Input simulation is not initialised";

// The managed input-simulation state: absent until the command that initialises input
// simulation has run, then one simulator behind one lock.
class InputSimulationState {
public:
    using Factory = std::function<Result<std::unique_ptr<InputSimulator>>()>;

    // Creates the simulator once, reporting its own keys to the key hook; a second call finds it
    // present and leaves it.
    Result<void> initialise(Factory const&);

    class Locked {
    public:
        Locked(std::unique_lock<std::timed_mutex> lock, InputSimulator& simulator);
        Locked(Locked&&) noexcept;
        Locked& operator=(Locked&&) noexcept;
        ~Locked();
        InputSimulator& operator*() const { return *m_simulator; }
        InputSimulator* operator->() const { return m_simulator; }

    private:
        std::unique_lock<std::timed_mutex> m_lock;
        InputSimulator* m_simulator;
    };

    // Waits for the lock; an error when the state is absent.
    Result<Locked> lock();
    // Waits at most `wait`: none when another holder keeps it that long; an error when the state
    // is absent.
    Result<std::optional<Locked>> try_lock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // The simulator's readying without the lock, so a permission dialog it waits for holds up
    // neither the main thread nor another holder; nothing to do while the state is absent.
    Result<void> prepare(platform::input::TypingTarget const&);

private:
    std::timed_mutex m_lock;
    std::mutex m_presence;
    std::unique_ptr<InputSimulator> m_simulator;
};

// Looks up the handle's state and locks it.
Result<InputSimulationState::Locked> lock_input(TextOutput const&);

using InputAction = std::function<void(Reply)>;

// Runs `action` on the main thread and waits for its reply. On the main thread itself the
// action runs at once, so the main thread never waits on itself.
Result<void> run_input_on_main_thread(utils::MainThread&, InputAction);

// The chords; each releases what it pressed when a step fails, so no modifier stays down.
Result<void> press_ctrl_v(InputSimulator&);
Result<void> press_shift_insert(InputSimulator&);
Result<void> press_ctrl_shift_v(InputSimulator&);
// The chord of a clipboard paste method; none for the others.
std::optional<Result<void> (*)(InputSimulator&)> paste_chord(settings::PasteMethod);

Result<void> send_auto_submit_key(InputSimulator&, settings::AutoSubmitKey);

// Main-thread actions; each sends one reply. `held`: modifiers the caller saw held, let go for
// the output like those the simulator finds down.
using HeldKeys = std::vector<platform::input::KeySym>;
void send_paste_chord(TextOutput const&, settings::PasteMethod, Reply, HeldKeys const& held = {});
// `terminal`: the target is a terminal, where a typed Return would run an unfinished line.
void type_text(TextOutput const&, std::string const& text, bool terminal, Reply, HeldKeys const& held = {});
void run_auto_submit(TextOutput const&, settings::AutoSubmitKey, Reply, HeldKeys const& held = {});

// Whether the program in front has handled every event that reached it before the call (see
// `InputSimulator::focused_caught_up`); asked on the main thread. None when it cannot tell.
std::optional<bool> target_caught_up(TextOutput const&, std::chrono::milliseconds bound);

// What `type_text` types: line feeds and tabs stay (typed as Return and Tab), in a terminal as
// anywhere, so a text keeps its lines; other control characters are dropped; an error for a NUL
// character.
Result<std::u32string> typeable_text(std::string_view text, bool terminal);

}
