/*
 * Routes X protocol errors to the code that caused them, and reads and writes atoms, window
 * properties and titles on top of that. One process-wide handler passes errors to a shared
 * registry, which compares the failed request's serial with the traps open on that connection.
 * With no match the error goes to the connection's stray sink, and for an unknown display to the
 * earlier handler. Errors surface only when Xlib reads from the server, so a request without a
 * reply needs a sync while its trap is still open.
 */
#include "platform/input/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace korvid::platform::x11 {

struct TrapRegistry {
    struct Connection {
        StrayErrorSink stray { nullptr };
        bool adopted { false };           // false: it stays only while a trap is open on it
        std::vector<ErrorTrap*> traps {}; // oldest first
    };

    // Also guards the m_errors of the traps. XSync can call back into route, which takes this
    // lock, so no X call may run while it is held.
    std::mutex lock;
    std::map<Display*, Connection> connections;
    XErrorHandler chained = nullptr;

    static TrapRegistry& get()
    {
        static TrapRegistry registry;
        return registry;
    }

    // Where an error goes; the calls out happen after the lock is released.
    int route(Display* display, XErrorEvent* event)
    {
        XErrorRecord const record { event->error_code, event->request_code, event->serial };
        bool foreign = false;
        StrayErrorSink stray = nullptr;
        {
            std::lock_guard guard(lock);
            auto const found = connections.find(display);
            if (found == connections.end()) {
                foreign = true;
            } else if (auto* trap = sender(found->second, record.serial)) {
                trap->m_errors.push_back(record);
                return 0;
            } else {
                stray = found->second.stray;
            }
        }
        if (foreign)
            return chained ? chained(display, event) : 0;
        if (stray)
            stray(record);
        return 0;
    }

    // The newest trap that was open when the request with `serial` was sent.
    static ErrorTrap* sender(Connection const& connection, unsigned long serial)
    {
        // Newest first, so an inner trap wins. With an outer trap from serial 100 and an inner one
        // from 120, an error for request 110 lands in the outer; one for 95 matches neither and
        // goes to the stray sink.
        for (auto trap = connection.traps.rbegin(); trap != connection.traps.rend(); ++trap)
            if (serial >= (*trap)->m_first_serial)
                return *trap;
        return nullptr;
    }

    void open(ErrorTrap& trap)
    {
        std::lock_guard guard(lock);
        // Creates the entry for a display nobody adopted; `adopted` stays false, so close removes
        // it with the last trap.
        connections[trap.m_display].traps.push_back(&trap);
    }

    void close(ErrorTrap& trap)
    {
        std::lock_guard guard(lock);
        auto const found = connections.find(trap.m_display);
        // forget_connection may have dropped the entry while the trap was open.
        if (found == connections.end())
            return;
        std::erase(found->second.traps, &trap);
        if (!found->second.adopted && found->second.traps.empty())
            connections.erase(found);
    }
};

namespace {

int record_error(Display* display, XErrorEvent* event) { return TrapRegistry::get().route(display, event); }

void install_error_handler()
{
    // A second run would find record_error as the prior handler and chain it to itself, so a
    // foreign error would recurse without end.
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // The second call hands back Xlib's default, which must never see an error: it exits.
        XErrorHandler const prior = XSetErrorHandler(nullptr);
        XErrorHandler const fallback = XSetErrorHandler(record_error);
        TrapRegistry::get().chained = prior != fallback ? prior : nullptr;
    });
}

}

Result<DisplayPtr> open_display(std::string const& name)
{
    install_error_handler();
    DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (!display)
        return Error::format("Cannot open display {}", name.empty() ? "(DISPLAY unset or refused)" : name);
    adopt_connection(display.get());
    return display;
}

void close_display(Display* display)
{
    if (!display)
        return;
    forget_connection(display);
    XCloseDisplay(display);
}

void adopt_connection(Display* display, StrayErrorSink stray)
{
    install_error_handler();
    auto& registry = TrapRegistry::get();
    std::lock_guard guard(registry.lock);
    // Keeps an existing entry, so traps opened before the adoption stay registered.
    auto& connection = registry.connections[display];
    connection.adopted = true;
    connection.stray = stray;
}

void forget_connection(Display* display)
{
    auto& registry = TrapRegistry::get();
    std::lock_guard guard(registry.lock);
    registry.connections.erase(display);
}

// Starts at the serial of the next request, so failures of requests already sent are not counted.
// The registry stores this object's address until the destructor runs.
ErrorTrap::ErrorTrap(Display* display) : m_display(display), m_first_serial(XNextRequest(display))
{
    install_error_handler();
    TrapRegistry::get().open(*this);
}

// Does not sync: an error arriving later misses this trap, so call sync_failed or finish first
// when the outcome matters.
ErrorTrap::~ErrorTrap() { TrapRegistry::get().close(*this); }

bool ErrorTrap::sync_failed()
{
    // Errors still on their way reach m_errors before this returns. Earlier ones count too, as
    // only finish empties the list.
    XSync(m_display, False);
    return error_code() != 0;
}

int ErrorTrap::error_code() const
{
    auto& registry = TrapRegistry::get();
    std::lock_guard guard(registry.lock);
    return m_errors.empty() ? 0 : m_errors.back().error_code;
}

std::vector<XErrorRecord> ErrorTrap::finish()
{
    // Must come before the lock, because route takes the same mutex for an incoming error.
    XSync(m_display, False);
    auto& registry = TrapRegistry::get();
    std::lock_guard guard(registry.lock);
    return std::exchange(m_errors, {});
}

Atom atom(Display* display, char const* name) { return XInternAtom(display, name, False); }

std::string atom_name(Display* display, Atom value)
{
    if (value == None)
        return {};
    ErrorTrap trap(display);
    char* name = XGetAtomName(display, value);
    if (!name)
        return {};
    std::string text(name);
    XFree(name);
    return text;
}

std::optional<Property> read_property(Display* display, Window window, Atom property, bool remove)
{
    ErrorTrap trap(display);
    Property result;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Read in large pieces; the length counts 32-bit units.
        int const status = XGetWindowProperty(display, window, property, offset, 1 << 22, False, AnyPropertyType,
            &type, &format, &items, &after, &data);
        // A missing property is reported as Success with type None, so both are checked.
        if (status != Success || type == None) {
            if (data)
                XFree(data);
            return std::nullopt;
        }
        result.type = type;
        result.format = format;
        if (format == 32) {
            auto const* longs = reinterpret_cast<unsigned long const*>(data);
            for (unsigned long i = 0; i < items; ++i) {
                // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux: three
                // items fill 24 bytes of data but add only 12 here.
                auto const value = static_cast<std::uint32_t>(longs[i]);
                auto const* bytes = reinterpret_cast<std::uint8_t const*>(&value);
                result.bytes.insert(result.bytes.end(), bytes, bytes + 4);
            }
        } else {
            auto const size = items * static_cast<unsigned long>(format / 8);
            result.bytes.insert(result.bytes.end(), data, data + size);
        }
        XFree(data);
        if (after == 0)
            break;
        // The offset also counts 32-bit units: after one full piece of 16,777,216 bytes the next
        // starts at 4,194,304.
        offset = static_cast<long>(result.bytes.size() / 4);
    }
    if (remove)
        XDeleteProperty(display, window, property);
    // The delete has no reply, so its failure shows only after a sync, and then the bytes already
    // read are discarded.
    if (trap.sync_failed())
        return std::nullopt;
    return result;
}

std::vector<unsigned long> property_longs(Property const& property)
{
    std::vector<unsigned long> values;
    if (property.format != 32)
        return values;
    // An incomplete item at the end is dropped: 10 bytes give two values.
    for (std::size_t i = 0; i + 4 <= property.bytes.size(); i += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, property.bytes.data() + i, 4);
        values.push_back(value);
    }
    return values;
}

void write_property(Display* display, Window window, Atom property, Atom type, int format,
    std::uint8_t const* bytes, std::size_t size, int mode)
{
    if (format == 32) {
        // Xlib expects longs for format 32 whatever their size, so 12 bytes become three longs.
        // XChangeProperty has no reply; a caller learns of a failure only through a trap and a
        // sync.
        std::vector<long> longs(size / 4);
        for (std::size_t i = 0; i < longs.size(); ++i) {
            std::uint32_t value = 0;
            std::memcpy(&value, bytes + i * 4, 4);
            longs[i] = static_cast<long>(value);
        }
        XChangeProperty(display, window, property, type, 32, mode,
            reinterpret_cast<unsigned char const*>(longs.data()), static_cast<int>(longs.size()));
        return;
    }
    int const unit = format / 8;
    XChangeProperty(display, window, property, type, format, mode, bytes, static_cast<int>(size / unit));
}

std::string window_title(Display* display, Window window)
{
    // A missing property or one of another format falls through to WM_NAME, but an empty one of
    // format 8 gives an empty title.
    if (auto name = read_property(display, window, atom(display, "_NET_WM_NAME")); name && name->format == 8)
        return std::string(name->bytes.begin(), name->bytes.end());
    ErrorTrap trap(display);
    XTextProperty text {};
    if (!XGetWMName(display, window, &text) || !text.value) {
        trap.sync_failed();
        return {};
    }
    std::string title;
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted and still comes with a list;
    // negative values are errors.
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && count > 0 && list) {
        title = list[0];
        XFreeStringList(list);
    } else {
        title.assign(reinterpret_cast<char const*>(text.value), text.nitems);
    }
    XFree(text.value);
    return title;
}

}
