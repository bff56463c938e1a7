#pragma once

// A mutex that remembers a holder that failed: a lock released while an exception unwinds
// poisons it, and every later lock reports the poison instead of handing out the value. The
// key-hook library and its implementation fail an operation that meets a poisoned lock rather
// than go on with state that a failure left half-changed.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vesko::keys {

template<typename T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(PoisonableMutex& owner) : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_lock(std::move(other.m_lock)), m_exceptions(other.m_exceptions)
        {
        }
        ~Guard()
        {
            if (m_owner && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned = true;
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        PoisonableMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    template<typename... Args>
    explicit PoisonableMutex(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }

    // The value under the lock, or none when a holder failed.
    std::optional<Guard> lock()
    {
        Guard guard(*this);
        if (m_poisoned)
            return std::nullopt;
        return guard;
    }

    // What a holder's failure does; tests use it to reach the poisoned paths.
    void poison()
    {
        std::lock_guard lock(m_mutex);
        m_poisoned = true;
    }

private:
    std::mutex m_mutex;
    bool m_poisoned { false };
    T m_value;
};

}
