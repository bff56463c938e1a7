#pragma once

// The work queue of a clipboard service thread: other threads post work and wake the thread
// through an eventfd it polls beside its display connection; the thread runs what is queued.
// Work still queued when the service stops is dropped, not run.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace korvid::platform::clipboard {

class ServiceQueue {
public:
    ServiceQueue() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ServiceQueue()
    {
        if (m_wake >= 0)
            ::close(m_wake);
    }
    ServiceQueue(ServiceQueue const&) = delete;
    ServiceQueue& operator=(ServiceQueue const&) = delete;

    // False once the service has stopped.
    bool post(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
            m_queue.push_back(std::move(work));
        }
        wake();
        return true;
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        wake();
    }

    bool stopping() const { return m_stopping; }
    int wake_fd() const { return m_wake; }

    // Called by the service thread once its poll saw the eventfd readable (or timed out).
    void clear_wake()
    {
        std::uint64_t count = 0;
        (void)!::read(m_wake, &count, sizeof count);
    }

    void run_queued()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty())
                    return;
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
    }

    // The service thread's last step: what was posted after it stopped running work goes unrun.
    void drop_remaining()
    {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }

private:
    void wake()
    {
        std::uint64_t one = 1;
        if (m_wake >= 0)
            (void)!::write(m_wake, &one, sizeof one);
    }

    int m_wake;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    std::atomic<bool> m_stopping { false };
};

}
