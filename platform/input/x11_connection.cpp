#include "platform/input/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>
#include <set>

namespace korvid::platform::x11 {

namespace {

thread_local int t_trapped_error = 0;

std::mutex g_displays_lock;
std::set<Display*> g_displays;
XErrorHandler g_chained = nullptr;

bool is_ours(Display* display)
{
    std::lock_guard lock(g_displays_lock);
    return g_displays.count(display) > 0;
}

int record_error(Display* display, XErrorEvent* event)
{
    if (g_chained && !is_ours(display))
        return g_chained(display, event);
    t_trapped_error = event->error_code;
    return 0;
}

void install_error_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // The second call hands back Xlib's default, which must never see an error: it exits.
        XErrorHandler const prior = XSetErrorHandler(nullptr);
        XErrorHandler const fallback = XSetErrorHandler(record_error);
        g_chained = prior != fallback ? prior : nullptr;
    });
}

}

Result<DisplayPtr> open_display(std::string const& name)
{
    install_error_handler();
    DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (!display)
        return Error::format("Cannot open display {}", name.empty() ? "(DISPLAY unset or refused)" : name);
    std::lock_guard lock(g_displays_lock);
    g_displays.insert(display.get());
    return display;
}

void close_display(Display* display)
{
    if (!display)
        return;
    {
        std::lock_guard lock(g_displays_lock);
        g_displays.erase(display);
    }
    XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : m_display(display), m_saved(t_trapped_error)
{
    install_error_handler();
    t_trapped_error = 0;
}

ErrorTrap::~ErrorTrap() { t_trapped_error = m_saved; }

bool ErrorTrap::sync_failed()
{
    XSync(m_display, False);
    return t_trapped_error != 0;
}

int ErrorTrap::error_code() const { return t_trapped_error; }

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
        offset = static_cast<long>(result.bytes.size() / 4);
    }
    if (remove)
        XDeleteProperty(display, window, property);
    if (trap.sync_failed())
        return std::nullopt;
    return result;
}

std::vector<unsigned long> property_longs(Property const& property)
{
    std::vector<unsigned long> values;
    if (property.format != 32)
        return values;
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
