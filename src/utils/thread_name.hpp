#pragma once

// Threads keep their full logical name for logs and diagnostics; the operating system only
// takes 15 bytes, so it gets a shortened form.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvid::utils {

inline constexpr std::size_t kOsThreadNameLimit = 15;

// The shortened form given to the OS: the name cut at 15 bytes, never inside a UTF-8 sequence.
std::string os_thread_name(std::string_view logical_name);

// Names the calling thread; logs read the logical name back through current_thread_name.
void set_current_thread_name(std::string_view logical_name);
std::string const& current_thread_name();

// A std::thread whose body runs under the given name.
template<typename Function>
std::thread spawn_named_thread(std::string name, Function&& body)
{
    return std::thread([name = std::move(name), body = std::forward<Function>(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
}

}
