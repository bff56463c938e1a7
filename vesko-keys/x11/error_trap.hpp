#pragma once

// X protocol errors of one connection, caught instead of ending the process. Xlib has one
// error handler per process: this one keeps errors of the connections that were handed to it
// and passes every other connection's errors to the handler that was there before.

#include <X11/Xlib.h>

#include <vector>

namespace vesko::keys::x11 {

struct XErrorRecord {
    unsigned char error_code;
    unsigned char request_code;
    unsigned long serial;
};

// Errors of `display` from construction until `finish`, which waits for the server (XSync) so
// that every reply to the requests in between has arrived.
class ErrorTrap {
public:
    explicit ErrorTrap(Display*);
    ~ErrorTrap();
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;

    std::vector<XErrorRecord> finish();

private:
    Display* m_display;
    bool m_finished { false };
};

// Errors of this connection outside a trap are written to standard error instead of ending
// the process; call once after opening a connection, and `forget` before closing it.
void adopt_connection(Display*);
void forget_connection(Display*);

}
