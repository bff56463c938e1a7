/*
 * Sender and Receiver are handles on one shared State, whose mutex guards the queue, the number of
 * senders and the receiver's flag. make creates the state with its first sender; copying a sender
 * raises the count and releasing one lowers it. The receiving methods differ only in how they
 * wait, then let take decide value and status. Values still queued when the last sender goes are
 * delivered before the disconnect is reported.
 */
#pragma once

// An unbounded multi-producer, single-consumer queue. Senders never block; the receiver sees
// the channel disconnect once every sender is gone, and a send fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvid::utils {

// TimedOut means that nothing was queued while a sender still existed; try_recv reports it too,
// without having waited.
enum class ChannelStatus { Received, TimedOut, Disconnected };

template<typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        // Starts at one for the sender that make returns; the constructor from a state does not
        // count itself.
        std::size_t senders { 1 };
        bool receiver_alive { true };
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Sender(Sender const& other) : m_state(other.m_state)
        {
            if (m_state) {
                std::lock_guard lock(m_state->mutex);
                ++m_state->senders;
            }
        }
        // Takes over the other's share of the count, so the number stays the same; the emptied
        // sender's release does nothing.
        Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
        // The argument by value has already been counted if copied, or taken over if moved.
        // Assigning a lone sender to itself therefore goes from 1 to 2 and back to 1, and the
        // channel does not disconnect on the way.
        Sender& operator=(Sender other) noexcept
        {
            release();
            m_state = std::move(other.m_state);
            return *this;
        }
        ~Sender() { release(); }

        explicit operator bool() const { return m_state != nullptr; }

        // False when the receiver has gone; the value is dropped then.
        bool send(T value) const
        {
            if (!m_state)
                return false;
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->receiver_alive)
                    return false;
                m_state->queue.push_back(std::move(value));
            }
            // Notifying after the lock is released spares the woken receiver a wait for the mutex.
            m_state->ready.notify_one();
            return true;
        }

        void release()
        {
            if (!m_state)
                return;
            bool last = false;
            {
                std::lock_guard lock(m_state->mutex);
                last = --m_state->senders == 0;
            }
            // The last sender must wake a waiting receiver, which would otherwise sleep on with
            // nobody left to send.
            if (last)
                m_state->ready.notify_all();
            m_state.reset();
        }

    private:
        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept
        {
            release();
            m_state = std::move(other.m_state);
            return *this;
        }
        ~Receiver() { release(); }

        // Like the other receiving methods, this needs a receiver that holds a state, not a
        // default-constructed, moved-from or released one.
        std::optional<T> try_recv(ChannelStatus* status = nullptr)
        {
            std::unique_lock lock(m_state->mutex);
            return take(lock, status);
        }

        template<typename Clock, typename Duration>
        std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, ChannelStatus* status = nullptr)
        {
            std::unique_lock lock(m_state->mutex);
            // The condition is tested before sleeping and after each wake-up, so a value sent
            // earlier is not missed and a spurious wake-up does not end the wait.
            m_state->ready.wait_until(lock, deadline, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
            return take(lock, status);
        }

        std::optional<T> recv(ChannelStatus* status = nullptr)
        {
            std::unique_lock lock(m_state->mutex);
            m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
            return take(lock, status);
        }

        void release()
        {
            if (!m_state)
                return;
            // Declared outside the locked block so that the unread values are destroyed after
            // unlocking; a destructor that used this channel would otherwise deadlock.
            std::deque<T> dropped;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->receiver_alive = false;
                dropped.swap(m_state->queue);
            }
            m_state.reset();
        }

    private:
        // One named result, returned on every path: built in the caller's place, and GCC does
        // not take an unfilled optional's payload for maybe uninitialized.
        std::optional<T> take(std::unique_lock<std::mutex>&, ChannelStatus* status)
        {
            std::optional<T> value;
            // The caller holds the lock. This is the answer for an empty queue, and a queued value
            // overrides it: with no senders and two values left, three calls give Received,
            // Received, Disconnected.
            ChannelStatus got = m_state->senders == 0 ? ChannelStatus::Disconnected : ChannelStatus::TimedOut;
            if (!m_state->queue.empty()) {
                value.emplace(std::move(m_state->queue.front()));
                m_state->queue.pop_front();
                got = ChannelStatus::Received;
            }
            if (status)
                *status = got;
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
