#pragma once

// One client connection to a Wayland display, owned by one layer. It records the registry's
// globals once and never blocks without a bound: a compositor that stops answering gives an
// error, not a hang.

#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace korvid::platform::wayland {

// Generous: a loaded compositor is slow, not broken.
inline constexpr std::chrono::milliseconds kRoundtripBound { 5000 };

struct Global {
    std::uint32_t name { 0 };
    std::string interface;
    std::uint32_t version { 0 };
};

class Connection {
public:
    // `display` is a socket name or path; $WAYLAND_DISPLAY (else "wayland-0") when empty.
    static Result<std::unique_ptr<Connection>> open(std::string const& display = {});
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    wl_display* display() const { return m_display; }
    std::string const& name() const { return m_name; }
    std::vector<Global> const& globals() const { return m_globals; }
    std::uint32_t version_of(std::string const& interface) const;

    // Binds the first global of `interface` at no more than `max_version`; null when absent.
    void* bind(wl_interface const& interface, std::uint32_t max_version);

    // Sends what is queued and waits until the compositor has handled it and every event it
    // sent back has been dispatched.
    Result<void> roundtrip(std::chrono::milliseconds bound = kRoundtripBound);
    // Reads and dispatches events until `done` holds or the time is up (false then).
    Result<bool> dispatch_until(std::function<bool()> const& done, std::chrono::milliseconds bound);
    // One bounded read: dispatches what arrives before `deadline`; also wakes when `extra_fd`
    // (when not -1) becomes readable, and says so.
    Result<bool> dispatch_once(std::chrono::steady_clock::time_point deadline, int extra_fd = -1);
    // Dispatches the events already read, without reading.
    Result<void> dispatch_pending();
    Result<void> flush();

private:
    Connection() = default;
    Error failure() const;

    wl_display* m_display { nullptr };
    wl_registry* m_registry { nullptr };
    std::string m_name;
    std::vector<Global> m_globals;
};

}
