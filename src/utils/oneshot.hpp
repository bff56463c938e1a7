/*
 * Both halves hold a shared State and meet only under its mutex. Sending or dropping the sender
 * clears its liveness flag and wakes the receiver, whose wait ends on a value or on that flag.
 * Dropping the receiver only clears a flag, which the sender reads when it sends or asks.
 */
#pragma once

// A one-shot reply channel: one sender, one receiver, one value. The receiver notices when the
// sender is dropped without sending, so a waiter never hangs on a reply that cannot come.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace korvid::utils {

enum class ReceiveStatus { Received, SenderDropped, TimedOut };

template<typename T>
class OneShot {
    // Lives as long as either half holds it, so a value sent before the receiver looks is kept
    // even after the sender is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool sender_alive { true };
        bool receiver_alive { true };
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept
        {
            release();
            m_state = std::move(other.m_state);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver is gone (the value is dropped) or a value was sent already.
        bool send(T value)
        {
            if (!m_state)
                return false;
            bool delivered = false;
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->receiver_alive && !m_state->value) {
                    m_state->value = std::move(value);
                    delivered = true;
                }
                // Cleared even on success: once the value has been taken, a second receive returns
                // empty at once instead of waiting forever.
                m_state->sender_alive = false;
            }
            // Notified before the reset, so this half's reference keeps the condition variable
            // alive even if the woken receiver is destroyed meanwhile.
            m_state->changed.notify_all();
            m_state.reset();
            return delivered;
        }

        bool receiver_alive() const
        {
            if (!m_state)
                return false;
            std::lock_guard lock(m_state->mutex);
            // Only a snapshot: the receiver may go right afterwards, so send() checks again under
            // the lock.
            return m_state->receiver_alive;
        }

    private:
        void release()
        {
            if (!m_state)
                return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->sender_alive = false;
            }
            m_state->changed.notify_all();
            m_state.reset();
        }
        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver()
        {
            if (!m_state)
                return;
            // No notification is needed, since no sender waits on the condition. The guard unlocks
            // before m_state is destroyed, so the mutex outlives the lock.
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
        }

        // Blocks until the value arrives or the sender is dropped.
        std::optional<T> receive()
        {
            std::unique_lock lock(m_state->mutex);
            m_state->changed.wait(lock, [&] { return m_state->value || !m_state->sender_alive; });
            return take(lock);
        }

        // A timeout leaves the channel open, so a later call can still get the value.
        std::optional<T> receive_for(std::chrono::steady_clock::duration timeout, ReceiveStatus* status = nullptr)
        {
            std::unique_lock lock(m_state->mutex);
            bool const ready = m_state->changed.wait_for(
                lock, timeout, [&] { return m_state->value || !m_state->sender_alive; });
            // Must be read before take(), which empties the slot and would turn Received into
            // SenderDropped.
            if (status)
                *status = !ready ? ReceiveStatus::TimedOut
                                 : (m_state->value ? ReceiveStatus::Received : ReceiveStatus::SenderDropped);
            return ready ? take(lock) : std::nullopt;
        }

    private:
        // The unused parameter makes callers show that they hold the lock.
        std::optional<T> take(std::unique_lock<std::mutex>&)
        {
            auto value = std::move(m_state->value);
            // A moved-from optional still counts as holding a value, so it is cleared explicitly.
            m_state->value.reset();
            return value;
        }
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make()
    {
        auto state = std::make_shared<State>();
        return { Sender(state), Receiver(state) };
    }
};

}
