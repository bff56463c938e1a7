/*
 * Runs queued jobs on detached threads that are started on demand and end again after a spell
 * without work. Spawning puts a job and its shared state into the pool under one lock; a worker
 * pops it, runs it outside that lock, then sets the state's finished flag, which the handle waits
 * on. The pool record is owned jointly by the runner and its workers, so it stays alive while a
 * worker still uses it. Ending the runner closes the queue first, then cancels running jobs,
 * releases those waiting for dropped ones, and last waits for the thread count to fall.
 */
#include "utils/task_runner.hpp"

#include "utils/guarded.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <algorithm>
#include <deque>
#include <thread>

namespace korvid::utils {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::utils::task_runner";

}

struct TaskHandle::State {
    CancelToken token;
    // Turns true once the job has returned or thrown, or when it will never start because the
    // runner is stopping.
    Guarded<bool> finished { false };
    std::thread::id thread; // set under `finished`'s lock when the job starts
};

void TaskHandle::cancel() const
{
    if (m_state)
        m_state->token.cancel();
}

void TaskHandle::wait() const
{
    if (m_state)
        m_state->finished.with_locked_when([](bool done) { return done; }, [](bool&) { });
}

bool TaskHandle::is_finished() const
{
    return !m_state || m_state->finished.with_locked([](bool done) { return done; });
}

// The stored id is default-constructed until a worker takes the job, and that value equals no
// running thread's id, so a queued job answers false.
bool TaskHandle::is_running_here() const
{
    return m_state
        && m_state->finished.with_locked([&](bool) { return m_state->thread == std::this_thread::get_id(); });
}

struct TaskRunner::Shared {
    struct Queued {
        std::string name;
        Job job;
        std::shared_ptr<TaskHandle::State> state;
    };
    struct Pool {
        std::deque<Queued> queue;
        std::vector<std::shared_ptr<TaskHandle::State>> running;
        std::size_t threads { 0 };
        // Threads without a job, including ones that spawn has counted but that have not begun to
        // run.
        std::size_t idle { 0 };
        bool stopping { false };
    };

    // The name and the two limits are written before a worker exists and only read afterwards, so
    // they need no lock.
    std::string name;
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;
    Guarded<Pool> pool;

    static void work(std::shared_ptr<Shared> self);
};

namespace {

thread_local TaskRunner const* t_current_runner = nullptr;

}

void TaskRunner::Shared::work(std::shared_ptr<Shared> self)
{
    set_current_thread_name(self->name);
    for (;;) {
        std::optional<Queued> next;
        bool const got = self->pool.with_locked_when_for(
            self->keep_alive, [](Pool const& pool) { return pool.stopping || !pool.queue.empty(); },
            [&](Pool& pool) {
                if (pool.queue.empty())
                    return;
                next = std::move(pool.queue.front());
                pool.queue.pop_front();
                // Leaving the queue and joining `running` happen under one lock, so the destructor
                // finds the job in one of the two.
                pool.running.push_back(next->state);
                --pool.idle;
            });
        if (!next) {
            // Idle past the keep-alive, or the runner is ending.
            bool const leave = self->pool.with_locked([&](Pool& pool) {
                if (!got || pool.stopping || pool.queue.empty()) {
                    --pool.idle;
                    --pool.threads;
                    return true;
                }
                return false;
            });
            if (leave)
                break;
            continue;
        }

        next->state->finished.with_locked([&](bool&) { next->state->thread = std::this_thread::get_id(); });
        set_current_thread_name(next->name);
        // An exception that left the thread's function would end the process through
        // std::terminate.
        try {
            next->job(next->state->token);
        } catch (std::exception const& error) {
            log::error(kLogTarget, "Job {} failed: {}", next->name, error.what());
        } catch (...) {
            log::error(kLogTarget, "Job {} failed", next->name);
        }
        set_current_thread_name(self->name);
        auto const state = next->state;
        next.reset(); // the job's captures end before the job counts as finished
        state->finished.with_locked([](bool& done) { done = true; });
        state->finished.notify_all();

        self->pool.with_locked([&](Pool& pool) {
            std::erase(pool.running, state);
            ++pool.idle;
        });
    }
    self->pool.notify_all();
}

TaskRunner::TaskRunner(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->name = std::move(name);
    m_shared->max_threads = std::max<std::size_t>(max_threads, 1);
    m_shared->keep_alive = keep_alive;
}

TaskRunner::~TaskRunner()
{
    std::deque<Shared::Queued> dropped;
    auto const running = m_shared->pool.with_locked([&](Shared::Pool& pool) {
        // Set under the same lock as the swap below, so no job can be queued or picked up once the
        // destructor has its two lists.
        pool.stopping = true;
        dropped.swap(pool.queue);
        return pool.running;
    });
    m_shared->pool.notify_all();
    for (auto const& state : running)
        state->token.cancel();
    for (auto& queued : dropped) {
        queued.state->finished.with_locked([](bool& done) { done = true; });
        queued.state->finished.notify_all();
    }
    // A job that ends the runner itself cannot wait for its own thread.
    std::size_t const own = t_current_runner == this ? 1 : 0;
    // The threads are detached, so this count stands in for joining them.
    m_shared->pool.with_locked_when([&](Shared::Pool const& pool) { return pool.threads <= own; }, [](Shared::Pool&) { });
}

TaskHandle TaskRunner::spawn(std::string job_name, Job job, CancelToken const& parent)
{
    auto state = std::make_shared<TaskHandle::State>();
    state->token = parent.child();

    bool start_thread = false;
    bool const queued = m_shared->pool.with_locked([&](Shared::Pool& pool) {
        if (pool.stopping)
            return false;
        pool.queue.push_back({ std::move(job_name), std::move(job), state });
        // The new job is already in the queue here. With one idle thread and one job still
        // waiting, a second job makes 1 < 2 and starts a thread, if the limit allows. Counting
        // that thread as idle at once keeps the next spawn from starting another for the same job.
        if (pool.idle < pool.queue.size() && pool.threads < m_shared->max_threads) {
            ++pool.threads;
            ++pool.idle;
            start_thread = true;
        }
        return true;
    });
    if (!queued) {
        state->finished.with_locked([](bool& done) { done = true; });
        return TaskHandle(std::move(state));
    }
    if (start_thread) {
        std::thread([shared = m_shared, runner = this] {
            t_current_runner = runner;
            Shared::work(shared);
        }).detach();
    }
    m_shared->pool.notify_all();
    return TaskHandle(std::move(state));
}

std::string const& TaskRunner::name() const
{
    return m_shared->name;
}

TaskRunner& TaskRunner::blocking_pool()
{
    // Never destroyed: jobs may still run while the process ends.
    static auto* const pool = new TaskRunner("blocking-pool");
    return *pool;
}

}
