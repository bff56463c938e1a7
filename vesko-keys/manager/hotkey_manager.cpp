/*
 * Keeps the table of registered hotkeys and turns the listener's key events into presses and
 * releases of them. Registering and unregistering change both the manager's own state and the
 * blocking set it shares with the listener, then wait for the listener to catch up with that
 * change. A separate thread matches each key event against the table and queues the results in the
 * channel that `try_recv` reads. Where both locks are needed, the state's is taken before the
 * blocking set's, and neither is held while waiting for grabs or sending.
 */
#include "vesko-keys/manager/hotkey_manager.hpp"

#include <fmt/format.h>

#include <vector>

namespace vesko::keys {

namespace {

KeyHookError poisoned() { return { KeyHookError::Kind::MutexPoisoned, {}, {} }; }

}

KeyResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(ListenerOptions options, EventNotifier notifier)
{
    auto blocking_set = std::make_shared<BlockingSet>();
    auto listener = start_listener(blocking_set, std::move(options));
    if (!listener)
        return std::move(listener).error();
    std::unique_ptr<HotkeyManager> manager(new HotkeyManager());
    auto [sender, receiver] = korvid::utils::Channel<HotkeyEvent>::make();
    manager->m_events = std::move(receiver);
    manager->m_state = std::make_shared<SharedState>();
    manager->m_running = std::make_shared<std::atomic<bool>>(true);
    manager->m_blocking_set = blocking_set;
    manager->m_listener = std::shared_ptr<KeyboardListener>(std::move(*listener));
    // Started last, because the thread uses the state and the running flag from its first step; it
    // gets shared pointers rather than the manager itself.
    manager->m_thread = std::thread(event_thread, manager->m_listener, std::move(sender), manager->m_state, manager->m_running,
        std::move(notifier));
    return manager;
}

HotkeyManager::~HotkeyManager()
{
    *m_running = false;
    // The stopped listener closes its event channel, which wakes the event thread.
    if (m_listener)
        m_listener->stop();
    // Destroying a `std::thread` that is still joinable ends the process, so the join must come
    // before the members go.
    if (m_thread.joinable())
        m_thread.join();
}

void HotkeyManager::wait_for_grabs(std::uint64_t generation)
{
    if (m_listener)
        m_listener->wait_for_grabs(generation);
}

KeyResult<HotkeyId> HotkeyManager::register_hotkey(Hotkey hotkey)
{
    HotkeyId id;
    // Stays 0 when the blocking set's lock is not obtained, and the wait below is then skipped.
    std::uint64_t generation = 0;
    {
        auto state = m_state->lock();
        if (!state)
            return poisoned();
        // The search and the insertion happen under one lock, so two threads cannot both register
        // the same hotkey.
        for (auto const& [existing_id, existing] : (*state)->registered)
            if (existing == hotkey)
                return KeyHookError { KeyHookError::Kind::AlreadyRegistered,
                    fmt::format("{} (id: {})", format_hotkey(hotkey), debug_text(existing_id)), {} };
        // The counter only goes up, so an id is not handed out again after `unregister` until 32
        // bits wrap.
        id = HotkeyId { (*state)->next_id++ };
        (*state)->registered.emplace(id, hotkey);
        if (auto set = m_blocking_set->lock()) {
            (*set)->hotkeys.insert(hotkey);
            generation = ++(*set)->generation;
        }
    }
    // Waits outside the locks, so that the event thread can go on matching keys meanwhile.
    if (generation)
        wait_for_grabs(generation);
    return id;
}

KeyResult<void> HotkeyManager::unregister(HotkeyId id)
{
    std::uint64_t generation = 0;
    {
        auto state = m_state->lock();
        if (!state)
            return poisoned();
        auto found = (*state)->registered.find(id);
        if (found == (*state)->registered.end())
            return KeyHookError { KeyHookError::Kind::HotkeyNotFound, {}, id };
        // Copied, because the erase below invalidates `found` while the blocking set still needs
        // the hotkey.
        auto const hotkey = found->second;
        (*state)->registered.erase(found);
        (*state)->pressed.erase(id);
        if (auto set = m_blocking_set->lock()) {
            (*set)->hotkeys.erase(hotkey);
            generation = ++(*set)->generation;
        }
    }
    if (generation)
        wait_for_grabs(generation);
    return {};
}

bool HotkeyManager::is_taken(Hotkey const& hotkey) const
{
    auto set = m_blocking_set->lock();
    return set && (*set)->taken.contains(hotkey);
}

std::optional<HotkeyEvent> HotkeyManager::try_recv(korvid::utils::ChannelStatus* status)
{
    return m_events.try_recv(status);
}

void HotkeyManager::event_thread(std::shared_ptr<KeyboardListener> listener,
    korvid::utils::Channel<HotkeyEvent>::Sender sender, std::shared_ptr<SharedState> shared,
    std::shared_ptr<std::atomic<bool>> running, EventNotifier notifier)
{
    while (*running) {
        auto event = listener->events().recv();
        if (!event)
            break; // the listener has ended
        std::vector<HotkeyEvent> noted;
        {
            auto state = shared->lock();
            // With the state poisoned the event is dropped, but the thread keeps draining until
            // the listener ends.
            if (!state)
                continue;
            auto const key = key_from_number(event->key);
            for (auto const& [id, hotkey] : (*state)->registered) {
                bool const held = (*state)->pressed.contains(id);
                if (event->is_key_down) {
                    // The `held` test lets a repeated key-down add nothing: one press gives one
                    // Pressed event until its release.
                    if (!held && hotkey.key == key && modifiers_match(hotkey.modifiers, event->modifiers)) {
                        (*state)->pressed.insert(id);
                        noted.push_back({ id, HotkeyState::Pressed, event->at });
                    }
                } else if (held) {
                    // An event that names a key ends the hotkey by that key alone, whatever the
                    // modifiers: for Ctrl+A, A going up is enough. An event without a key ends it
                    // once the modifiers no longer match; A going up later then finds it no longer
                    // held and sends nothing more.
                    bool const released = key ? hotkey.key == key : !modifiers_match(hotkey.modifiers, event->modifiers);
                    if (released) {
                        (*state)->pressed.erase(id);
                        noted.push_back({ id, HotkeyState::Released, event->at });
                    }
                }
            }
        }
        bool receiver_gone = false;
        for (auto const& hotkey_event : noted)
            if (!sender.send(hotkey_event)) {
                receiver_gone = true;
                break;
            }
        if (receiver_gone)
            break;
        if (!noted.empty() && notifier)
            notifier();
    }
}

}
