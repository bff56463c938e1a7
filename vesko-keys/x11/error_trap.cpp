/*
 * Sorts X errors through one process-wide handler that looks the display up in a registry: a
 * connection with an open trap collects them, an adopted one without a trap prints them, and an
 * unknown one falls through to the earlier handler. Traps on one connection are counted and share
 * one error list. The registry's mutex is not held during XSync, since that call can run the
 * handler, which locks the same mutex.
 */
#include "vesko-keys/x11/error_trap.hpp"

#include <cstdio>
#include <map>
#include <mutex>

namespace vesko::keys::x11 {

namespace {

struct Connection {
    int traps { 0 };
    std::vector<XErrorRecord> errors;
};

std::mutex& registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<Display*, Connection>& registry()
{
    static std::map<Display*, Connection> connections;
    return connections;
}

XErrorHandler previous_handler = nullptr;

int handle_error(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(registry_mutex());
        auto found = registry().find(display);
        if (found != registry().end()) {
            if (found->second.traps > 0) {
                found->second.errors.push_back({ event->error_code, event->request_code, event->serial });
            } else {
                std::fprintf(stderr, "vesko-keys: X error %d on request %d\n", event->error_code, event->request_code);
            }
            return 0;
        }
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

void install_once()
{
    static std::once_flag once;
    // Runs once only: a second call would store `handle_error` as its own predecessor, and an
    // unknown display would then recurse without end.
    std::call_once(once, [] { previous_handler = XSetErrorHandler(handle_error); });
}

}

void adopt_connection(Display* display)
{
    install_once();
    std::lock_guard lock(registry_mutex());
    registry()[display];
}

void forget_connection(Display* display)
{
    std::lock_guard lock(registry_mutex());
    registry().erase(display);
}

ErrorTrap::ErrorTrap(Display* display) : m_display(display)
{
    adopt_connection(display);
    // Brings in errors of earlier requests before the count rises, so they are not charged to this
    // trap.
    XSync(display, False);
    std::lock_guard lock(registry_mutex());
    auto& connection = registry()[display];
    if (connection.traps++ == 0)
        connection.errors.clear();
}

ErrorTrap::~ErrorTrap()
{
    if (!m_finished)
        finish();
}

std::vector<XErrorRecord> ErrorTrap::finish()
{
    XSync(m_display, False);
    m_finished = true;
    std::lock_guard lock(registry_mutex());
    auto& connection = registry()[m_display];
    --connection.traps;
    return std::move(connection.errors);
}

}
