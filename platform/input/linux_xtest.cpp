#include "platform/input/input_simulator.hpp"
#include "platform/input/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <poll.h>
#include <set>
#include <thread>
#include <vector>

namespace korvid::platform::input {

namespace {

// Characters the keyboard map lacks are typed by writing their keysyms into keycodes that the
// map leaves free. A target reads the map only when it handles the key event (Xlib even fetches
// the new map as soon as it has read the change, before the keys ahead of it), so the map must
// not change while the target may still be behind: the characters go in batches (one keycode
// per distinct character), and a keycode gets a new character only once the target has
// answered a ping sent after the keys, which a client answers in order with its events. A
// target that takes no part in the ping gets a grace period instead.
constexpr std::size_t kMaxSpareKeycodes = 64;
constexpr auto kRemapGrace = std::chrono::milliseconds(100);
// A target that has not answered by then is hung; the typing does not wait for it again.
constexpr auto kCatchUpBound = std::chrono::seconds(5);

class XTestSimulator final : public InputSimulator {
public:
    explicit XTestSimulator(x11::DisplayPtr display) : m_display(std::move(display)) { find_spare_keycodes(); }

    ~XTestSimulator() override { release_all(); }

    Result<void> key(KeySym keysym, KeyDirection direction) override
    {
        KeyCode const code = XKeysymToKeycode(m_display.get(), keysym);
        if (code == 0)
            return Error::format("no key produces the keysym {}", keysym_text(keysym));
        if (direction != KeyDirection::Release)
            TRY(send(code, true));
        if (direction != KeyDirection::Press)
            TRY(send(code, false));
        return {};
    }

    Result<void> text(std::u32string_view characters) override
    {
        if (characters.empty())
            return {};
        if (m_spare.empty())
            return Error("the keyboard map has no free keycode to type with");
        m_target_answers = true;
        auto const result = type_in_batches(characters);
        if (!m_dirty.empty()) {
            wait_for_target();
            restore_spare_keycodes();
        }
        return result;
    }

    void release_all() override
    {
        for (auto code : std::set<KeyCode>(m_pressed))
            (void)send(code, false);
    }

private:
    // A character the keyboard map already gives without any modifier uses its own key, as
    // long as no modifier is active; every other one goes through a spare keycode.
    std::map<char32_t, KeyCode> keys_in_map(std::u32string_view characters)
    {
        std::map<char32_t, KeyCode> found;
        XkbStateRec state {};
        if (XkbGetState(m_display.get(), XkbUseCoreKbd, &state) != Success || state.mods != 0)
            return found;
        for (char32_t c : characters) {
            if (found.count(c))
                continue;
            KeySym const keysym = keysym_for_code_point(c);
            KeyCode const code = XKeysymToKeycode(m_display.get(), keysym);
            if (code != 0 && XkbKeycodeToKeysym(m_display.get(), code, state.group, 0) == keysym)
                found.emplace(c, code);
        }
        return found;
    }

    Result<void> type_in_batches(std::u32string_view characters)
    {
        auto const fixed = keys_in_map(characters);
        std::map<char32_t, KeyCode> mapped; // spare keycodes and what they hold now
        for (std::size_t start = 0; start < characters.size();) {
            // The longest run that needs no more spare keycodes than there are; keycodes that
            // already hold a character of the run keep it.
            std::map<char32_t, KeyCode> batch;
            std::size_t end = start;
            for (; end < characters.size(); ++end) {
                char32_t const c = characters[end];
                if (fixed.count(c) || batch.count(c))
                    continue;
                if (batch.size() == m_spare.size())
                    break;
                batch.emplace(c, 0);
            }
            std::set<KeyCode> free_codes(m_spare.begin(), m_spare.end());
            for (auto& [c, code] : batch)
                if (auto held = mapped.find(c); held != mapped.end()) {
                    code = held->second;
                    free_codes.erase(code);
                }
            bool remapped = false;
            for (auto& [c, code] : batch) {
                if (code != 0)
                    continue;
                code = *free_codes.begin();
                free_codes.erase(free_codes.begin());
                if (!remapped && start > 0)
                    wait_for_target();
                remapped = true;
                std::erase_if(mapped, [&](auto const& entry) { return entry.second == code; });
                mapped[c] = code;
                // The same keysym on every level, so a held Shift cannot change the character.
                KeySym symbols[2] = { keysym_for_code_point(c), keysym_for_code_point(c) };
                XChangeKeyboardMapping(m_display.get(), code, 2, symbols, 1);
                m_dirty.insert(code);
            }
            if (remapped)
                XSync(m_display.get(), False);
            for (std::size_t i = start; i < end; ++i) {
                auto const own = fixed.find(characters[i]);
                KeyCode const code = own != fixed.end() ? own->second : batch.at(characters[i]);
                TRY(send(code, true, false));
                TRY(send(code, false, false));
            }
            x11::ErrorTrap trap(m_display.get());
            if (trap.sync_failed())
                return Error("the X server refused a typed key");
            start = end;
        }
        return {};
    }

    void wait_for_target()
    {
        if (m_target_answers)
            m_target_answers = target_caught_up();
        if (!m_target_answers)
            std::this_thread::sleep_for(kRemapGrace);
    }

    // Whether the client of the focused window has handled every event sent before: it answers
    // the window manager's ping (_NET_WM_PING) when it reaches it among its events.
    bool target_caught_up()
    {
        Display* d = m_display.get();
        x11::ErrorTrap trap(d);
        Window const root = DefaultRootWindow(d);
        Atom const protocols = x11::atom(d, "WM_PROTOCOLS");
        Atom const ping = x11::atom(d, "_NET_WM_PING");
        Window window = None;
        int revert = 0;
        XGetInputFocus(d, &window, &revert);
        // The focus may rest on a part of the client's window: its top-level takes the ping.
        while (window != None && window != PointerRoot && window != root) {
            Atom* listed = nullptr;
            int count = 0;
            bool answers = false;
            if (XGetWMProtocols(d, window, &listed, &count)) {
                answers = std::find(listed, listed + count, ping) != listed + count;
                XFree(listed);
            }
            if (answers)
                break;
            Window tree_root = None, parent = None, *children = nullptr;
            unsigned int child_count = 0;
            if (!XQueryTree(d, window, &tree_root, &parent, &children, &child_count))
                return false;
            if (children)
                XFree(children);
            window = parent;
        }
        if (window == None || window == PointerRoot || window == root)
            return false;

        XSelectInput(d, root, SubstructureNotifyMask);
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = window;
        request.xclient.message_type = protocols;
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(ping);
        // Stands in for the time stamp, which the answer carries back.
        request.xclient.data.l[1] = static_cast<long>(++m_ping_serial);
        request.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(d, window, False, NoEventMask, &request);
        XFlush(d);
        bool answered = false;
        auto const deadline = std::chrono::steady_clock::now() + kCatchUpBound;
        while (!answered && !trap.sync_failed()) {
            while (!answered && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                answered = event.type == ClientMessage && event.xclient.message_type == protocols
                    && static_cast<Atom>(event.xclient.data.l[0]) == ping
                    && static_cast<unsigned long>(event.xclient.data.l[1]) == m_ping_serial;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (answered || left.count() <= 0)
                break;
            pollfd connection { ConnectionNumber(d), POLLIN, 0 };
            ::poll(&connection, 1, static_cast<int>(left.count()));
        }
        XSelectInput(d, root, NoEventMask);
        XSync(d, True); // drops what the root sent meanwhile
        return answered;
    }

    // Waits for the server's answer unless `sync` is off (typing checks once per batch).
    Result<void> send(KeyCode code, bool press, bool sync = true)
    {
        x11::ErrorTrap trap(m_display.get());
        bool const sent = XTestFakeKeyEvent(m_display.get(), code, press ? True : False, CurrentTime);
        if (!sent || (sync ? trap.sync_failed() : trap.error_code() != 0))
            return Error::format("the X server refused the {} of keycode {}", press ? "press" : "release", code);
        if (press)
            m_pressed.insert(code);
        else
            m_pressed.erase(code);
        return {};
    }

    void find_spare_keycodes()
    {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(m_display.get(), &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(m_display.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (!map)
            return;
        // From the top: low free codes are sometimes claimed by layouts loaded later.
        for (int code = max_code; code >= min_code && m_spare.size() < kMaxSpareKeycodes; --code) {
            bool free = true;
            for (int level = 0; level < per_code; ++level)
                free = free && map[(code - min_code) * per_code + level] == NoSymbol;
            if (free)
                m_spare.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
    }

    void restore_spare_keycodes()
    {
        for (auto code : m_dirty) {
            KeySym none[1] = { NoSymbol };
            XChangeKeyboardMapping(m_display.get(), code, 1, none, 1);
        }
        m_dirty.clear();
        XSync(m_display.get(), False);
    }

    static std::string keysym_text(KeySym keysym)
    {
        // Xlib allocates (and never frees) the names of Unicode keysyms.
        char const* name = keysym < 0x01000000UL ? XKeysymToString(keysym) : nullptr;
        return name ? std::string(name) : fmt::format("0x{:x}", keysym);
    }

    x11::DisplayPtr m_display;
    std::vector<KeyCode> m_spare;
    std::set<KeyCode> m_dirty;
    std::set<KeyCode> m_pressed;
    unsigned long m_ping_serial { 0 };
    bool m_target_answers { true };
};

}

Result<std::unique_ptr<InputSimulator>> open_xtest_simulator(std::string const& display)
{
    auto connection = TRY(x11::open_display(display));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection.get(), &event_base, &error_base, &major, &minor))
        return Error("The X server has no XTest extension");
    return std::unique_ptr<InputSimulator>(new XTestSimulator(std::move(connection)));
}

}
