#pragma once

// How a global-shortcut service hands one held shortcut to its handler: the press through the
// main thread, the release on the service's own event thread. The release could overtake the
// press, so it waits for it; a press the main thread did not run in time is withdrawn together
// with its release.

#include "shell/global_shortcut.hpp"
#include "utils/main_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvid::shell {

inline constexpr std::chrono::seconds kPressDeliveryBound { 1 };

struct PressDelivery {
    enum State { Pending, Running, Delivered, Withdrawn };
    std::mutex mutex;
    std::condition_variable changed;
    State state { Pending };
};

// Posts the press; `press` is what its release waits on.
inline void deliver_press(utils::MainThread& main, std::shared_ptr<PressDelivery> press, ShortcutHandler handler,
    Shortcut shortcut)
{
    main.post([handler = std::move(handler), shortcut = std::move(shortcut), press] {
        {
            std::lock_guard lock(press->mutex);
            if (press->state == PressDelivery::Withdrawn)
                return;
            press->state = PressDelivery::Running;
        }
        handler(shortcut, ShortcutState::Pressed);
        {
            std::lock_guard lock(press->mutex);
            press->state = PressDelivery::Delivered;
        }
        press->changed.notify_all();
    });
}

// Runs the release on the calling thread once its press has run.
inline void deliver_release(PressDelivery& press, ShortcutHandler const& handler, Shortcut const& shortcut)
{
    {
        std::unique_lock lock(press.mutex);
        press.changed.wait_for(lock, kPressDeliveryBound, [&] { return press.state != PressDelivery::Pending; });
        if (press.state == PressDelivery::Pending) {
            press.state = PressDelivery::Withdrawn;
            return;
        }
        // A running press handler is short; its end is what the release waits for.
        press.changed.wait(lock, [&] { return press.state == PressDelivery::Delivered; });
    }
    handler(shortcut, ShortcutState::Released);
}

}
