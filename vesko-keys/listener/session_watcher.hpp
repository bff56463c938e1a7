#pragma once

// Session and power changes that make held keys stale and grabs worth redoing: resume from
// suspend, unlock, connect, lock. The system's watcher listens to logind on the system bus;
// tests hand in their own.

#include "vesko-keys/listener/listener_core.hpp"

#include <functional>
#include <memory>

namespace vesko::keys {

class SessionWatcher {
public:
    using Callback = std::function<void(SessionChange)>;
    virtual ~SessionWatcher() = default;
    // Replaces the receiver of changes; called on any thread. An empty callback detaches.
    virtual void set_callback(Callback) = 0;
};

// A watcher of logind (PrepareForSleep, and Lock/Unlock of this session) on the system bus, or
// none when no system bus answers: the listener then runs without one, as it does on a system
// without logind.
std::shared_ptr<SessionWatcher> logind_session_watcher();

}
