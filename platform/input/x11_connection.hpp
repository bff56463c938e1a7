#pragma once

// What every X11 layer needs: a connection that reports failures instead of ending the
// process, atoms by name, and window properties read whole. Xlib's error handler is
// process-wide and its default one exits; ours records the error for the thread that caused
// it, so a request on a vanished window is an ordinary failure. Errors on connections that are
// not ours go to the handler installed before ours (the toolkit's), when there was one: the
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

// Collects the X errors that requests of the current thread cause between its construction
// and `sync_failed()`.
class ErrorTrap {
public:
    explicit ErrorTrap(Display*);
    ~ErrorTrap();
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;
    // Waits until the server has handled every request sent so far; true when one failed.
    bool sync_failed();
    int error_code() const;

private:
    Display* m_display;
    int m_saved;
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
