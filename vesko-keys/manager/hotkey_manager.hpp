#pragma once

// The library's front object: hotkeys are registered with it and come back as presses and
// releases. It owns a listener whose blocking set holds the registered hotkeys, and an event
// thread that turns the listener's key events into hotkey events by the matching rule.

#include "vesko-keys/listener/listener.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace vesko::keys {

enum class HotkeyState : std::uint8_t { Pressed = 0, Released = 1 };

struct HotkeyEvent {
    HotkeyId id;
    HotkeyState state;
    std::chrono::steady_clock::time_point at {}; // when the key that caused it moved
    // The same press or release, whenever it happened.
    bool operator==(HotkeyEvent const& other) const { return id == other.id && state == other.state; }
};

class HotkeyManager {
public:
    // Called on the event thread after new events were queued, so that an owner waiting on
    // something else of its own wakes at once.
    using EventNotifier = std::function<void()>;

    // Fails only when the listener cannot start (no display); see `start_listener`.
    static KeyResult<std::unique_ptr<HotkeyManager>> create(ListenerOptions options = {}, EventNotifier notifier = {});
    ~HotkeyManager();
    HotkeyManager(HotkeyManager const&) = delete;
    HotkeyManager& operator=(HotkeyManager const&) = delete;

    // The grabs of the new set are in place when these return.
    KeyResult<HotkeyId> register_hotkey(Hotkey);
    KeyResult<void> unregister(HotkeyId);
    // True when another program holds the hotkey's own key combination: it still fires, but
    // that program receives its keys too. Known once `register_hotkey` has returned.
    bool is_taken(Hotkey const&) const;

    // The next waiting event; none when there is none, `status` telling whether the event
    // thread has ended.
    std::optional<HotkeyEvent> try_recv(korvid::utils::ChannelStatus* status = nullptr);
    template<typename Clock, typename Duration>
    std::optional<HotkeyEvent> recv_until(std::chrono::time_point<Clock, Duration> deadline, korvid::utils::ChannelStatus* status = nullptr)
    {
        return m_events.recv_until(deadline, status);
    }

    // The listener, for what is asked of it beside the hotkeys (ending a keyboard grab).
    std::weak_ptr<KeyboardListener> listener() const { return m_listener; }

    // Test seam: the state's lock, to reach the poisoned paths.
    void poison_state_for_tests() { m_state->poison(); }

private:
    struct State {
        std::map<HotkeyId, Hotkey> registered;
        std::set<HotkeyId> pressed;
        std::uint32_t next_id { 0 };
    };
    using SharedState = PoisonableMutex<State>;

    HotkeyManager() = default;
    static void event_thread(std::shared_ptr<KeyboardListener>, korvid::utils::Channel<HotkeyEvent>::Sender,
        std::shared_ptr<SharedState>, std::shared_ptr<std::atomic<bool>> running, EventNotifier);
    void wait_for_grabs(std::uint64_t generation);

    korvid::utils::Channel<HotkeyEvent>::Receiver m_events;
    std::shared_ptr<SharedState> m_state;
    std::shared_ptr<std::atomic<bool>> m_running;
    std::thread m_thread;
    std::shared_ptr<BlockingSet> m_blocking_set;
    std::shared_ptr<KeyboardListener> m_listener; // shared with the event thread; stopped by the destructor
};

}
