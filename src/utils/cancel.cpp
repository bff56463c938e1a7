/*
 * Copies of a token share one State, so cancelling through one copy is seen by the others. The
 * flag goes from false to true once and is not reset.
 */
#include "utils/cancel.hpp"

namespace korvid::utils {

struct CancelToken::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool cancelled { false };
    std::vector<std::function<void()>> callbacks;
};

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}

void CancelToken::cancel() const
{
    // Callbacks are swapped out under the lock and run after it, so they may use this token again
    // without deadlock.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        callbacks.swap(m_state->callbacks);
    }
    m_state->changed.notify_all();
    for (auto& callback : callbacks)
        callback();
}

bool CancelToken::is_cancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

CancelToken CancelToken::child() const
{
    CancelToken child;
    // The parent holds the child's state only weakly, so dropped children do not pile up work.
    std::weak_ptr<State> weak = child.m_state;
    // If the parent is already cancelled this runs at once, and the child is returned cancelled.
    on_cancel([weak] {
        if (auto state = weak.lock())
            CancelToken(state).cancel();
    });
    return child;
}

void CancelToken::on_cancel(std::function<void()> callback) const
{
    {
        // Testing and adding under one lock keeps a callback from being added after cancel has
        // emptied the list, where it would not run.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            m_state->callbacks.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration duration) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, duration, [&] { return m_state->cancelled; });
}

}
