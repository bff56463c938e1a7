#pragma once

// The blocking pool: slow jobs (model loads, watchers, file work) run on named pool threads
// instead of threads of their own. A job gets a cancel token and must return soon after it is
// cancelled; nothing kills a thread. The pool grows up to its limit while every thread is
// busy and lets idle threads end after a while.

#include "utils/cancel.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace korvid::utils {

inline constexpr std::size_t kBlockingPoolThreads = 64;
inline constexpr std::chrono::milliseconds kIdleThreadKeepAlive { 10000 };

// One job on the pool: cancel it, wait for its end.
class TaskHandle {
public:
    TaskHandle() = default;

    void cancel() const;
    // Waits until the job has returned (at once for a job that never started or already ended).
    void wait() const;
    bool is_finished() const;
    // True on the thread that runs this job, where waiting for it would never end.
    bool is_running_here() const;

private:
    friend class TaskRunner;
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};

class TaskRunner {
public:
    using Job = std::function<void(CancelToken const&)>;

    explicit TaskRunner(std::string name, std::size_t max_threads = kBlockingPoolThreads,
        std::chrono::milliseconds keep_alive = kIdleThreadKeepAlive);
    // Cancels every job and waits until they have returned; jobs still queued never start.
    ~TaskRunner();
    TaskRunner(TaskRunner const&) = delete;
    TaskRunner& operator=(TaskRunner const&) = delete;

    // Queues `job`; it runs on a pool thread that carries `job_name` while the job runs. The
    // job's token is a child of `parent`, and is cancelled with the handle or the runner.
    TaskHandle spawn(std::string job_name, Job job, CancelToken const& parent = CancelToken());

    std::string const& name() const;

    // The process's pool; lives until the process ends.
    static TaskRunner& blocking_pool();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}
