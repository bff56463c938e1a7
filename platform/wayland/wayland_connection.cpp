/*
 * Wraps one libwayland client connection so that each wait for the compositor has a time limit.
 * `open` connects, asks for the registry and makes a first round trip, which fills the list of
 * globals that `version_of` and `bind` search. Reading from the socket happens in `dispatch_once`;
 * `dispatch_until` repeats it until a condition holds, and `roundtrip` uses that to wait for a
 * sync callback. Library failures are turned into errors by `failure`.
 */
#include "platform/wayland/wayland_connection.hpp"
#include "platform/system/system.hpp"

#include <wayland-client.h>

#include <poll.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

namespace korvid::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

void on_global(void* data, wl_registry*, std::uint32_t name, char const* interface, std::uint32_t version)
{
    static_cast<std::vector<Global>*>(data)->push_back({ name, interface, version });
}

// A removal carries only the numeric name, so the entry is found by that and not by its interface.
void on_global_remove(void* data, wl_registry*, std::uint32_t name)
{
    std::erase_if(*static_cast<std::vector<Global>*>(data), [name](Global const& g) { return g.name == name; });
}

// libwayland keeps the pointer to a listener instead of copying it, so this must live as long as
// the registries that use it.
wl_registry_listener const kRegistryListener { on_global, on_global_remove };

std::string display_name(std::string const& requested)
{
    if (!requested.empty())
        return requested;
    char const* from_environment = ::getenv("WAYLAND_DISPLAY");
    return from_environment && *from_environment ? from_environment : "wayland-0";
}

}

Result<std::unique_ptr<Connection>> Connection::open(std::string const& display)
{
    // The constructor is private, so `make_unique` cannot reach it. The object must stay at one
    // address, because the registry listener is given a pointer to `m_globals`.
    std::unique_ptr<Connection> connection(new Connection());
    connection->m_name = display_name(display);
    connection->m_display = wl_display_connect(connection->m_name.c_str());
    if (!connection->m_display)
        return Error::format("The Wayland display {} does not answer: {}", connection->m_name, platform::system::error_text(errno));
    connection->m_registry = wl_display_get_registry(connection->m_display);
    wl_registry_add_listener(connection->m_registry, &kRegistryListener, &connection->m_globals);
    TRY(connection->roundtrip());
    return connection;
}

Connection::~Connection()
{
    // Null when connecting failed in `open`; there is nothing to release then.
    if (!m_display)
        return;
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_flush(m_display);
    wl_display_disconnect(m_display);
}

std::uint32_t Connection::version_of(std::string const& interface) const
{
    for (auto const& global : m_globals)
        if (global.interface == interface)
            return global.version;
    return 0;
}

void* Connection::bind(wl_interface const& interface, std::uint32_t max_version)
{
    // Binding above the announced version is a protocol error that ends the connection, hence the
    // smaller of the two: announced 7 with a maximum of 5 binds 5.
    for (auto const& global : m_globals)
        if (global.interface == interface.name)
            return wl_registry_bind(m_registry, global.name, &interface, std::min(global.version, max_version));
    return nullptr;
}

Error Connection::failure() const
{
    int const code = wl_display_get_error(m_display);
    if (code == 0)
        return Error::format("The Wayland display {} is gone", m_name);
    return Error::format("The Wayland connection to {} failed: {}", m_name, std::strerror(code));
}

Result<void> Connection::flush()
{
    while (wl_display_flush(m_display) < 0) {
        // EAGAIN means the socket buffer is full: wait until it takes more, then flush the rest.
        // The bound applies to each such wait.
        if (errno != EAGAIN)
            return failure();
        pollfd writable { wl_display_get_fd(m_display), POLLOUT, 0 };
        if (::poll(&writable, 1, static_cast<int>(kRoundtripBound.count())) <= 0)
            return Error::format("The Wayland display {} takes no more requests", m_name);
    }
    return {};
}

Result<void> Connection::dispatch_pending()
{
    if (wl_display_dispatch_pending(m_display) < 0)
        return failure();
    return {};
}

Result<bool> Connection::dispatch_once(Clock::time_point deadline, int extra_fd)
{
    // Preparing fails while undispatched events are queued, so they are dispatched first. Once it
    // succeeds, each path must either read or cancel, or other readers of this display would wait
    // forever.
    while (wl_display_prepare_read(m_display) != 0)
        TRY(dispatch_pending());
    if (auto flushed = flush(); !flushed) {
        wl_display_cancel_read(m_display);
        return flushed.error();
    }
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = { { wl_display_get_fd(m_display), POLLIN, 0 }, { extra_fd, POLLIN, 0 } };
    // A deadline already past gives a timeout of 0, which polls without waiting; a negative one
    // would block without limit.
    int const ready = ::poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (wl_display_read_events(m_display) < 0)
            return failure();
    } else {
        // Reached on a timeout, on a failed poll and when only `extra_fd` woke us.
        wl_display_cancel_read(m_display);
    }
    TRY(dispatch_pending());
    return ready > 0 && extra_fd >= 0 && (fds[1].revents & POLLIN);
}

Result<bool> Connection::dispatch_until(std::function<bool()> const& done, std::chrono::milliseconds bound)
{
    auto const deadline = Clock::now() + bound;
    while (!done()) {
        // Tested after `done`, so a condition that already holds gives true even with a bound of
        // 0.
        if (Clock::now() >= deadline)
            return false;
        TRY(dispatch_once(deadline));
    }
    return true;
}

Result<void> Connection::roundtrip(std::chrono::milliseconds bound)
{
    struct Wait {
        bool done { false };
    };
    auto wait = std::make_unique<Wait>();
    static wl_callback_listener const listener { [](void* data, wl_callback*, std::uint32_t) {
        static_cast<Wait*>(data)->done = true;
    } };
    wl_callback* callback = wl_display_sync(m_display);
    wl_callback_add_listener(callback, &listener, wait.get());
    auto const finished = dispatch_until([&] { return wait->done; }, bound);
    // Destroyed before either error return, so a late answer cannot write into `wait` after it is
    // gone.
    wl_callback_destroy(callback);
    if (!finished)
        return finished.error();
    if (!*finished)
        return Error::format("The Wayland display {} did not answer within {} ms", m_name, bound.count());
    return {};
}

}
