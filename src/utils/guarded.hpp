#pragma once

// Shared state that can be reached only under its lock: the value lives inside, and callers get
// it for the length of one callback.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvid::utils {

template<typename T>
class Guarded {
public:
    template<typename... Args>
    explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    template<typename Function>
    decltype(auto) with_locked(Function&& function)
    {
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<Function>(function), m_value);
    }

    template<typename Function>
    decltype(auto) with_locked(Function&& function) const
    {
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<Function>(function), std::as_const(m_value));
    }

    // Waits until `ready` holds for the value, then runs `function` under the same lock.
    template<typename Ready, typename Function>
    decltype(auto) with_locked_when(Ready&& ready, Function&& function)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return ready(std::as_const(m_value)); });
        return std::invoke(std::forward<Function>(function), m_value);
    }

    // The same with a time limit; false when the time ran out and `function` did not run.
    template<typename Ready, typename Function>
    bool with_locked_when_for(std::chrono::steady_clock::duration limit, Ready&& ready, Function&& function)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return ready(std::as_const(m_value)); }))
            return false;
        std::invoke(std::forward<Function>(function), m_value);
        return true;
    }

    // Wakes the waiters of `with_locked_when`; call after a change they may wait for.
    void notify_all() { m_changed.notify_all(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    T m_value;
};

}
