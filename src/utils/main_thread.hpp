#pragma once

// The main thread: the one thread that owns the windowing system (GTK, the X11 input
// connection). Other threads hand work over to it and, where they need the answer, wait for
// the reply. The application shell supplies the GTK implementation; `MainLoop` is a small loop
// of our own for headless use and tests.

#include "utils/oneshot.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace korvid::utils {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues `work` to run on the main thread; false when the main loop has ended.
    virtual bool post(std::function<void()> work) = 0;
    virtual bool is_main_thread() const = 0;
};

inline constexpr char kMainThreadGone[] = "The main thread is not running";

// Runs `work` on the main thread and returns its value; runs it at once when called on the
// main thread, so the main thread never waits on itself. An error when the loop has ended or
// drops the work unrun.
template<typename F, typename R = std::invoke_result_t<F>>
Result<R> run_on_main(MainThread& main, F work)
{
    if (main.is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            work();
            return {};
        } else {
            return work();
        }
    }
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto [sender, receiver] = OneShot<Slot>::make();
    auto shared_sender = std::make_shared<typename OneShot<Slot>::Sender>(std::move(sender));
    bool queued = main.post([shared_sender, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
            shared_sender->send(true);
        } else {
            shared_sender->send(work());
        }
    });
    if (!queued)
        return Error(kMainThreadGone);
    auto value = receiver.receive();
    if (!value)
        return Error(kMainThreadGone);
    if constexpr (std::is_void_v<R>)
        return {};
    else
        return std::move(*value);
}

// A main loop of our own: the thread that calls `run()` becomes the main thread until `quit()`.
class MainLoop final : public MainThread {
public:
    bool post(std::function<void()> work) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_quit)
                return false;
            m_queue.push_back(std::move(work));
        }
        m_changed.notify_all();
        return true;
    }

    bool is_main_thread() const override
    {
        std::lock_guard lock(m_mutex);
        return m_running && m_owner == std::this_thread::get_id();
    }

    // Runs queued work until `quit()`; work still queued then is dropped, which its waiters see.
    void run()
    {
        {
            std::lock_guard lock(m_mutex);
            m_owner = std::this_thread::get_id();
            m_running = true;
        }
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                if (m_quit)
                    break;
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
            dropped.swap(m_queue);
        }
    }

    void quit()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    std::thread::id m_owner;
    bool m_running { false };
    bool m_quit { false };
};

// A main loop on a thread of its own, for tests and the headless mode.
class MainLoopThread {
public:
    MainLoopThread() : m_thread([this] { m_loop.run(); })
    {
        while (!m_loop.post([] { }))
            ;
    }
    ~MainLoopThread()
    {
        m_loop.quit();
        m_thread.join();
    }
    MainThread& main() { return m_loop; }

private:
    MainLoop m_loop;
    std::thread m_thread;
};

}
