#pragma once

// Waits for an effect of another thread or process. The bound only limits how long a failing
// test waits; a passing one returns as soon as the condition holds.

#include <chrono>
#include <thread>

namespace korvid::testing {

template<typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
    std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}
