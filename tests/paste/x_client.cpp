/*
 * Plays the other X programs that a paste or copy test needs, talking to the server through plain
 * Xlib. The read functions open a short-lived connection, ask the CLIPBOARD owner for a conversion
 * and collect the answer, large ones in pieces. TargetWindow is a window with a text field whose
 * thread records typed characters, key events and pasted text, and can own a selection. Once that
 * thread runs, it alone uses the window's connection; other threads leave requests in fields under
 * m_mutex and wait for the thread to carry them out.
 */
#include "x_client.hpp"
#include "utils/utf8.hpp"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace korvid::testing {

namespace {

using Clock = std::chrono::steady_clock;

Atom intern(Display* d, char const* name) { return XInternAtom(d, name, False); }

// Returns false at the deadline and leaves the event untouched. An event that has already arrived
// is delivered even if the deadline has passed, since the queue is checked first.
bool wait_event(Display* d, XEvent& event, Clock::time_point deadline)
{
    // XPending also flushes our buffered requests, so a conversion just asked for reaches the
    // server before we sleep.
    while (XPending(d) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd waiting { ConnectionNumber(d), POLLIN, 0 };
        ::poll(&waiting, 1, static_cast<int>(std::min<long>(left, 50)));
    }
    XNextEvent(d, &event);
    return true;
}

// Reads a property and deletes it in the same request. The deletion matters for INCR transfers: it
// tells the owner that the next piece may be written.
Bytes take_property(Display* d, Window w, Atom property, Atom* type_out)
{
    Bytes out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 asks for up to 64 MiB at once.
    XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) {
        std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        // Xlib hands out format 32 items as longs, which take 8 bytes on 64-bit Linux. Each is
        // narrowed to 4 bytes, so two atoms become 8 bytes here, and read_clipboard can walk them
        // in steps of four.
        if (format == 32) {
            for (unsigned long i = 0; i < items; ++i) {
                auto value = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                auto const* b = reinterpret_cast<unsigned char*>(&value);
                out.insert(out.end(), b, b + 4);
            }
        } else {
            out.assign(data, data + items * unit);
        }
        XFree(data);
    }
    if (type_out)
        *type_out = type;
    return out;
}

// One conversion, with the pieces of a large answer.
std::optional<Bytes> convert(Display* d, Window w, Atom target)
{
    Atom const property = intern(d, "TEST_READ");
    Atom const clipboard = intern(d, "CLIPBOARD");
    XConvertSelection(d, clipboard, target, property, w, CurrentTime);
    XFlush(d);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    XEvent event;
    for (;;) {
        if (!wait_event(d, event, deadline))
            return std::nullopt;
        // Other events are discarded, among them the PropertyNotify of the owner writing its
        // answer. That one comes before the SelectionNotify, so the loop for pieces below does not
        // mistake it for the first piece.
        if (event.type == SelectionNotify && event.xselection.target == target)
            break;
    }
    // None means that the owner refused this target or that nobody owns the clipboard.
    if (event.xselection.property == None)
        return std::nullopt;
    Atom type = None;
    Bytes data = take_property(d, w, property, &type);
    // An INCR answer holds no data, only the announcement of pieces. Reading it above has already
    // deleted it, which lets the owner start.
    if (type != intern(d, "INCR"))
        return data;
    Bytes whole;
    for (;;) {
        if (!wait_event(d, event, deadline))
            return std::nullopt;
        // Our own deletions raise PropertyNotify too, with the state PropertyDelete, and must not
        // be taken for new pieces.
        if (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue || event.xproperty.atom != property)
            continue;
        Bytes piece = take_property(d, w, property, nullptr);
        XFlush(d);
        // A piece of zero length is the protocol's end mark.
        if (piece.empty())
            return whole;
        whole.insert(whole.end(), piece.begin(), piece.end());
        // The five seconds apply to the wait for the next piece, not to the whole transfer, so a
        // long one may take longer as long as it keeps moving.
        deadline = Clock::now() + std::chrono::seconds(5);
    }
}

// A connection of its own with an unmapped window to receive answers. PropertyChangeMask is set at
// creation, before a conversion can start, because convert learns of INCR pieces through it.
// Closing the connection also destroys the window.
struct Reader {
    explicit Reader(std::string const& display)
    {
        d = XOpenDisplay(display.c_str());
        if (!d)
            throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes attributes {};
        attributes.event_mask = PropertyChangeMask;
        w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
            CWEventMask, &attributes);
    }
    ~Reader() { XCloseDisplay(d); }
    Display* d;
    Window w;
};

// Latin-1 keysyms equal their code points, and other Unicode characters carry 0x01000000 on top:
// 0x0101F600 gives U+1F600. Keysyms outside these ranges, such as Shift, give 0, meaning no
// character.
std::u32string_view::value_type code_point_of(KeySym keysym)
{
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return static_cast<char32_t>(keysym);
    if ((keysym & 0xFF000000UL) == 0x01000000UL)
        return static_cast<char32_t>(keysym & 0x00FFFFFFUL);
    return 0;
}

}

Bytes bytes_of(std::string const& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(Bytes const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Asks for the list of targets first and then for each one by itself. Without an owner the result
// is empty, and a target that is refused or times out is left out.
Targets read_clipboard(std::string const& display)
{
    Reader reader(display);
    Targets result;
    auto targets = convert(reader.d, reader.w, intern(reader.d, "TARGETS"));
    if (!targets)
        return result;
    for (std::size_t i = 0; i + 4 <= targets->size(); i += 4) {
        std::uint32_t atom = 0;
        std::memcpy(&atom, targets->data() + i, 4);
        char* name = XGetAtomName(reader.d, atom);
        std::string target = name ? name : "";
        if (name)
            XFree(name);
        // These describe or control the transfer and are not content; MULTIPLE would also need a
        // parameter list from us.
        if (target.empty() || target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE")
            continue;
        if (auto data = convert(reader.d, reader.w, atom))
            result[target] = std::move(*data);
    }
    return result;
}

// No value means refused, unowned or timed out; an owner that answers with no bytes gives an empty
// value instead.
std::optional<Bytes> read_clipboard_target(std::string const& display, std::string const& target)
{
    Reader reader(display);
    return convert(reader.d, reader.w, intern(reader.d, target.c_str()));
}

// Reads the server's own key state, so it shows keys left pressed by whichever client sent them.
std::vector<int> keys_down(std::string const& display)
{
    Display* d = XOpenDisplay(display.c_str());
    std::vector<int> down;
    if (!d)
        return down;
    char keys[32];
    XQueryKeymap(d, keys);
    // The map holds one bit per keycode: code 50 is bit 2 of byte 6.
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            down.push_back(code);
    XCloseDisplay(d);
    return down;
}

namespace {

// Under a window manager a window shows only once the manager has framed it.
void wait_viewable(Display* d, Window window)
{
    // Gives up quietly after 400 tries of 5 ms, about two seconds.
    for (int attempt = 0; attempt < 400; ++attempt) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}

void set_input_focus(std::string const& display, XWindow window)
{
    Display* d = XOpenDisplay(display.c_str());
    // The server answers XSetInputFocus on a window that is not viewable with a BadMatch error, so
    // the wait has to come first.
    wait_viewable(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

XWindow input_focus(std::string const& display)
{
    Display* d = XOpenDisplay(display.c_str());
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    XCloseDisplay(d);
    return focus;
}

// Builds the window completely on the calling thread and returns once it is viewable or the waits
// run out.
TargetWindow::TargetWindow(std::string display, Options options)
    : m_display_name(std::move(display)), m_options(std::move(options))
{
    m_display = XOpenDisplay(m_display_name.c_str());
    if (!m_display)
        throw std::runtime_error("cannot open " + m_display_name);
    auto* d = m_display;
    m_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 400, 200, 1, 0, 0xFFFFFF);
    XStoreName(d, m_window, m_options.title.c_str());
    XChangeProperty(d, m_window, intern(d, "_NET_WM_NAME"), intern(d, "UTF8_STRING"), 8, PropModeReplace,
        reinterpret_cast<unsigned char const*>(m_options.title.data()), static_cast<int>(m_options.title.size()));
    // Format 32 data is passed to Xlib as longs, hence not a pid_t.
    long pid = ::getpid();
    XChangeProperty(d, m_window, intern(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint { const_cast<char*>("korvid-test-target"), const_cast<char*>("KorvidTestTarget") };
    XSetClassHint(d, m_window, &hint);
    XWMHints wm_hints {};
    wm_hints.flags = InputHint;
    wm_hints.input = True;
    XSetWMHints(d, m_window, &wm_hints);
    // Answers the window manager's ping, as the windows of every toolkit do.
    Atom ping = intern(d, "_NET_WM_PING");
    XSetWMProtocols(d, m_window, &ping, 1);
    m_field = XCreateSimpleWindow(d, m_window, 10, 10, 200, 30, 1, 0, 0xEEEEEE);
    long const mask = KeyPressMask | KeyReleaseMask | FocusChangeMask | PropertyChangeMask | StructureNotifyMask;
    XSelectInput(d, m_window, mask);
    XSelectInput(d, m_field, mask);
    // Toolkits (GDK, Qt's xkbcommon, Xt) ask for the keyboard's map changes; a client that loaded
    // its map and asked for nothing never hears of a change, as XKB sends no core MappingNotify
    // to XKB clients.
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &m_xkb_event, &error_base, &major, &minor))
        XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XMapWindow(d, m_field);
    XMapWindow(d, m_window);
    XSync(d, False);
    wait_viewable(d, m_window);
    wait_viewable(d, m_field);
    // Started last: from here on the connection belongs to the thread.
    m_thread = std::thread([this] { run(); });
}

// The thread must have ended before the connection it uses is closed.
TargetWindow::~TargetWindow()
{
    m_stop = true;
    m_thread.join();
    XCloseDisplay(m_display);
}

std::u32string TargetWindow::typed() const
{
    std::lock_guard lock(m_mutex);
    return m_typed;
}

std::string TargetWindow::typed_utf8() const
{
    std::string out;
    for (char32_t c : typed())
        utils::append_utf8(out, c);
    return out;
}

std::vector<std::string> TargetWindow::key_events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> TargetWindow::pasted() const
{
    std::lock_guard lock(m_mutex);
    return m_pasted;
}

// Leaves the contents for the thread, which takes the selection on its next turn, and waits up to
// two seconds for m_owning. It reports no failure itself.
void TargetWindow::own_clipboard(Targets targets)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending_own = std::move(targets);
    }
    for (int i = 0; i < 400 && !m_owning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The thread clears the flag after XSync, so an early return means that the server has destroyed
// the window.
void TargetWindow::close_window()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending_close = true;
    }
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_pending_close)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs on the window's thread, from run or for Ctrl+C. XSetSelectionOwner reports no result, so
// the owner is read back before m_owning lets a waiting own_clipboard go on.
void TargetWindow::take_clipboard(Targets targets)
{
    {
        std::lock_guard lock(m_mutex);
        m_owned = std::move(targets);
    }
    Atom const selection = intern(m_display, m_options.owned_selection.c_str());
    XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
    XSync(m_display, False);
    m_owning = XGetSelectionOwner(m_display, selection) == m_window;
}

void TargetWindow::run()
{
    while (!m_stop) {
        std::optional<Targets> own;
        bool close = false;
        {
            // Requests are only picked up under the lock and carried out after it is released,
            // because take_clipboard locks m_mutex itself.
            std::lock_guard lock(m_mutex);
            own.swap(m_pending_own);
            close = m_pending_close;
        }
        if (own)
            take_clipboard(std::move(*own));
        if (close && m_window) {
            XDestroyWindow(m_display, m_window);
            XSync(m_display, False);
            m_window = 0;
            std::lock_guard lock(m_mutex);
            m_pending_close = false;
        }
        XEvent event;
        // The short wait lets an idle window notice a new request or m_stop after about 10 ms.
        if (wait_event(m_display, event, Clock::now() + std::chrono::milliseconds(10)))
            handle(&event);
    }
}

void TargetWindow::handle(void* raw)
{
    XEvent& event = *static_cast<XEvent*>(raw);
    auto* d = m_display;
    // The XKB event number is assigned by the server at run time, so it cannot be a case label
    // below. Zero means that the extension is not there.
    if (m_xkb_event && event.type == m_xkb_event) {
        auto& xkb = reinterpret_cast<XkbEvent&>(event);
        if (xkb.any.xkb_type == XkbMapNotify)
            XkbRefreshKeyboardMapping(&xkb.map);
        return;
    }
    switch (event.type) {
    case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    case FocusIn:
        m_focused = true;
        return;
    case FocusOut:
        // NotifyInferior means that the focus went to m_field inside this window, which still
        // counts as focused. The field's own FocusOut is ignored.
        if (event.xfocus.window == m_window && event.xfocus.detail != NotifyInferior)
            m_focused = false;
        return;
    case SelectionRequest:
        // Left unanswered, the requester gets no refusal either and has to run into its own
        // timeout.
        if (m_options.answers_clipboard)
            serve(&event.xselectionrequest);
        return;
    case SelectionClear:
        m_owning = false;
        return;
    case ClientMessage:
        if (event.xclient.message_type == intern(d, "WM_PROTOCOLS")
            && static_cast<Atom>(event.xclient.data.l[0]) == intern(d, "_NET_WM_PING")) {
            // The answer is the same message sent back to the root window, with its data unchanged
            // so that the manager can match it to its ping.
            XEvent answer = event;
            answer.xclient.window = DefaultRootWindow(d);
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
            XFlush(d);
        }
        return;
    case KeyPress:
    case KeyRelease:
        break;
    default:
        return;
    }
    bool const press = event.type == KeyPress;
    // Index 0 is the key without modifiers, so Shift+V is still XK_v here and the event log names
    // keys, not characters. Ctrl+V gives "+Control_L", "+v", "-v", "-Control_L".
    KeySym const keysym = XLookupKeysym(&event.xkey, 0);
    // Xlib allocates (and never frees) the names of Unicode keysyms.
    char const* name = keysym < 0x01000000UL ? XKeysymToString(keysym) : nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::string(press ? "+" : "-") + (name ? name : std::to_string(keysym)));
    }
    unsigned bit = 0;
    if (keysym == XK_Control_L || keysym == XK_Control_R)
        bit = 1;
    else if (keysym == XK_Shift_L || keysym == XK_Shift_R)
        bit = 2;
    if (bit) {
        // Control is bit 1 and Shift bit 2, followed from the key events themselves. Control then
        // Shift gives 3, and releasing Control leaves 2.
        m_modifiers = press ? (m_modifiers | bit) : (m_modifiers & ~bit);
        return;
    }
    if (!press)
        return;
    // Both chords read CLIPBOARD, Shift+Insert included.
    bool const paste = ((m_modifiers & 1) && keysym == XK_v) || ((m_modifiers & 2) && keysym == XK_Insert);
    if (paste) {
        if (!m_options.read_on_paste)
            return;
        // The delays and reads run on the event thread, so later keys and selection requests wait
        // until the paste is done. The lock is taken just to store the result, so pasted() is not
        // held up by a slow owner.
        std::this_thread::sleep_for(m_options.first_read_delay);
        for (int i = 0; i < m_options.paste_reads; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(m_options.read_gap);
            auto text = read_clipboard_target(m_display_name, "UTF8_STRING");
            std::lock_guard lock(m_mutex);
            m_pasted.push_back(text ? text_of(*text) : std::string("<none>"));
        }
        return;
    }
    // Acts as a program's copy. Without a selection the clipboard stays as it was.
    if ((m_modifiers & 1) && keysym == XK_c) {
        if (m_options.selection)
            take_clipboard({ { "UTF8_STRING", bytes_of(*m_options.selection) } });
        return;
    }
    if (m_modifiers & 1)
        return;
    // The character as a program reads it: the level that the event's modifiers select.
    KeySym shown = NoSymbol;
    char ignored[16];
    XLookupString(&event.xkey, ignored, sizeof ignored, &shown, nullptr);
    // Return and Tab have keysyms outside the ranges of code_point_of and are mapped by hand.
    // Other keys use the shifted level: Shift with the key for ä gives Ä.
    char32_t c = keysym == XK_Return ? U'\n' : keysym == XK_Tab ? U'\t' : code_point_of(shown);
    if (c) {
        std::lock_guard lock(m_mutex);
        m_typed.push_back(c);
    }
    (void)d;
}

void TargetWindow::serve(void const* raw)
{
    auto const& request = *static_cast<XSelectionRequestEvent const*>(raw);
    auto* d = m_display;
    XSelectionEvent reply {};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // None stands for a refusal and is replaced once data has been written. An unknown target is
    // thus refused at once instead of leaving the requester waiting.
    reply.property = None;
    Targets owned;
    {
        std::lock_guard lock(m_mutex);
        owned = m_owned;
    }
    if (request.target == intern(d, "TARGETS")) {
        // TARGETS lists itself as well, so a single UTF8_STRING entry yields two atoms.
        std::vector<long> atoms { static_cast<long>(intern(d, "TARGETS")) };
        for (auto const& [name, data] : owned)
            atoms.push_back(static_cast<long>(intern(d, name.c_str())));
        XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = request.property;
    } else {
        char* name = XGetAtomName(d, request.target);
        std::string target = name ? name : "";
        if (name)
            XFree(name);
        if (auto found = owned.find(target); found != owned.end()) {
            // Sent whole: the server takes big requests, and the reader under test must cope.
            XChangeProperty(d, request.requestor, request.property, request.target, 8, PropModeReplace,
                found->second.data(), static_cast<int>(found->second.size()));
            reply.property = request.property;
        }
    }
    // Sent after the property is written, because the requester reads it as soon as this event
    // arrives.
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
}

}
