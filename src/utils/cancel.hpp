#pragma once

// Cooperative cancellation. Every slow step takes a token and checks it between units of work;
// nothing relies on killing a thread. A child token is cancelled with its parent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvid::utils {

class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool is_cancelled() const;

    // A token cancelled when this one is (and on its own).
    CancelToken child() const;

    // Runs `callback` once on cancellation (at once when already cancelled).
    void on_cancel(std::function<void()> callback) const;

    // Waits until cancelled or the time has passed; true when cancelled.
    bool wait_for(std::chrono::steady_clock::duration) const;

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

}
