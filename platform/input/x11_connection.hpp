#pragma once

// What every X11 layer needs: a connection that reports failures instead of ending the
// process, atoms by name, and window properties read whole. Xlib's error handler is
// process-wide and its default one exits; ours is the process's one trap for every connection
// of ours (the layers here and the key hooks): an error goes to the trap that sent the failed
// request, so a request on a vanished window is an ordinary failure. Errors on connections that
// are not ours go to the handler installed before ours (the toolkit's), when there was one: the
// shell should initialise its toolkit before the first of these connections opens.

#include "utils/result.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvid::platform::x11 {

void close_display(Display*);
struct DisplayCloser {
    void operator()(Display* display) const { close_display(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens `name`, or $DISPLAY when empty; "Cannot open display ..." when neither answers.
Result<DisplayPtr> open_display(std::string const& name = {});

struct XErrorRecord {
    unsigned char error_code;
    unsigned char request_code;
    unsigned long serial; // of the failed request
};
// Where the errors of a connection go when no trap sent the failed request.
using StrayErrorSink = void (*)(XErrorRecord const&);

// Makes a connection opened elsewhere one of ours (open_display does it itself): its errors
// never end the process, and those outside a trap go to `stray`, or nowhere. `forget` before
// closing it.
void adopt_connection(Display*, StrayErrorSink stray = nullptr);
void forget_connection(Display*);

// Collects the X errors of the requests sent on its connection from its construction on, from
// whichever thread reads their replies. While traps nest on one connection, an error goes to
// the newest that was open when its request was sent.
class ErrorTrap {
public:
    explicit ErrorTrap(Display*);
    ~ErrorTrap();
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;
    // Waits until the server has handled every request sent so far; true when one failed.
    bool sync_failed();
    // The code of the last error that has arrived so far (0 for none), without waiting.
    int error_code() const;
    // Waits like sync_failed and hands over the errors caught, oldest first.
    std::vector<XErrorRecord> finish();

private:
    friend struct TrapRegistry;
    Display* m_display;
    unsigned long m_first_serial;
    std::vector<XErrorRecord> m_errors; // under the registry's lock
};

Atom atom(Display*, char const* name);
std::string atom_name(Display*, Atom);

struct Property {
    Atom type { None };
    int format { 0 };          // 8, 16 or 32
    std::vector<std::uint8_t> bytes; // format 32 items as 32-bit values, as on the wire
    std::size_t items() const { return format ? bytes.size() / (format / 8) : 0; }
};

// The whole property, or none when the window lacks it or is gone. `remove` deletes it after
// reading (the selection protocol's acknowledgement).
std::optional<Property> read_property(Display*, Window, Atom property, bool remove = false);
// Format-32 items as numbers.
std::vector<unsigned long> property_longs(Property const&);
// Sets the property from wire-form bytes (format 32 items are 32-bit values).
void write_property(Display*, Window, Atom property, Atom type, int format, std::uint8_t const* bytes,
    std::size_t size, int mode = PropModeReplace);

// A window's text property (_NET_WM_NAME as UTF-8, else WM_NAME).
std::string window_title(Display*, Window);

}
