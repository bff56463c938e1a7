#pragma once

// An unbounded first-in first-out channel with many senders and one receiver. The receiver
// learns when every sender is gone; a sender learns when the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvid::engine_supervisor {

enum class ReceiveOutcome { Received, Closed, TimedOut };

template<typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> items;
        int senders { 0 };
        bool receiver_alive { true };
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) { attach(); }
        Sender(Sender const& other) : m_state(other.m_state) { attach(); }
        Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
        Sender& operator=(Sender other) noexcept
        {
            std::swap(m_state, other.m_state);
            return *this;
        }
        ~Sender() { detach(); }

        // False when the receiver is gone; the item is dropped.
        bool send(T item) const
        {
            if (!m_state)
                return false;
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return false;
            m_state->items.push_back(std::move(item));
            m_state->changed.notify_one();
            return true;
        }
        explicit operator bool() const { return m_state != nullptr; }

    private:
        void attach()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
        void detach()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0)
                m_state->changed.notify_all();
            m_state.reset();
        }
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

        // Waits without a deadline when `deadline` is none.
        ReceiveOutcome receive(std::optional<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
        {
            std::unique_lock lock(m_state->mutex);
            auto ready = [&] { return !m_state->items.empty() || m_state->senders == 0; };
            if (deadline) {
                if (!m_state->changed.wait_until(lock, *deadline, ready))
                    return ReceiveOutcome::TimedOut;
            } else {
                m_state->changed.wait(lock, ready);
            }
            if (m_state->items.empty())
                return ReceiveOutcome::Closed;
            out = std::move(m_state->items.front());
            m_state->items.pop_front();
            return ReceiveOutcome::Received;
        }

    private:
        void release()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->items.clear();
            m_state.reset();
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
