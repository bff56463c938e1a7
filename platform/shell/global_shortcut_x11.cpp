/*
 * Turns passive key grabs on the root window into handler calls. The main thread adds and removes
 * registrations while a separate event thread reads key events from the same connection; m_mutex
 * guards the registrations and held keys. A press is looked up by key code and modifiers and
 * remembered in m_held, so that the later release finds the same shortcut.
 * open_x11_global_shortcuts prepares Xlib for threads before it connects, and the service then
 * owns the connection until its destructor has joined the event thread.
 */
#include "shell/global_shortcut.hpp"
#include "shell/shortcut_delivery.hpp"
#include "shell/shortcut_text.hpp"

#include "platform/input/x11_connection.hpp"
#include "vesko-keys/x11/keymap.hpp"

#include "utils/utf8.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace korvid::shell {

namespace {

using vesko::keys::Key;

struct Registration {
    Shortcut shortcut;
    ShortcutHandler handler;
};

// A key that is down and whose release is still to come. It shares the PressDelivery given to
// deliver_press, so deliver_release works on the same object.
struct HeldKey {
    Shortcut shortcut;
    std::shared_ptr<PressDelivery> press;
};

class X11GlobalShortcuts final : public GlobalShortcutService {
public:
    X11GlobalShortcuts(utils::MainThread& main, Display* display) : m_main(main), m_display(display)
    {
        platform::x11::adopt_connection(m_display);
        m_root = DefaultRootWindow(m_display);
        // By default a held key sends a release before each repeated press and would look like
        // many short presses. With this setting just the presses repeat, and deliver drops them.
        XkbSetDetectableAutoRepeat(m_display, True, nullptr);
        m_keymap.load(m_display);
        m_num_lock = num_lock_mask();
        [[maybe_unused]] int piped = pipe2(m_wake, O_CLOEXEC | O_NONBLOCK);
        // Started in the body and not in the initialiser list: m_mutex, m_registrations and m_held
        // are declared after m_thread and would not be constructed yet. The wake pipe must exist
        // by now too, as run polls it.
        m_thread = std::thread([this] { run(); });
    }

    ~X11GlobalShortcuts() override
    {
        // The flag goes down before the byte is written, so the woken thread sees it. The pipe and
        // the connection are closed after the join, because run uses both until it returns.
        m_running = false;
        char byte = 1;
        [[maybe_unused]] auto written = write(m_wake[1], &byte, 1);
        m_thread.join();
        close(m_wake[0]);
        close(m_wake[1]);
        platform::x11::forget_connection(m_display);
        XCloseDisplay(m_display);
    }

    Result<Shortcut> parse(std::string_view text) override
    {
        auto const words = TRY(read_shortcut_text(text));
        // Several key codes can stand for one key; the first is taken, and the grab covers that
        // one alone.
        auto codes = m_keymap.keycodes_for_key(words.key);
        if (codes.empty())
            return Error::format("the key '{}' is not on this keyboard", vesko::keys::key_names(words.key));
        return Shortcut { words.modifiers, codes.front(), std::string(vesko::keys::key_names(words.key)) };
    }

    bool is_registered(Shortcut const& shortcut) override
    {
        std::lock_guard lock(m_mutex);
        return find(shortcut) != m_registrations.end();
    }

    Result<void> register_shortcut(Shortcut const& shortcut, ShortcutHandler handler) override
    {
        auto outcome = run_on_main(m_main, [&]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            if (find(shortcut) != m_registrations.end())
                return Error::format("'{}' is already registered", text(shortcut));
            // Xlib reports errors asynchronously, so the trap gathers those of all four grab
            // requests before the outcome is decided.
            platform::x11::ErrorTrap trap(m_display);
            for (auto variant : lock_variants())
                XGrabKey(m_display, static_cast<int>(shortcut.keycode), shortcut.modifiers | variant, m_root, False,
                    GrabModeAsync, GrabModeAsync);
            auto const errors = trap.finish();
            if (!errors.empty()) {
                // Some variants may have been granted before another was refused. Releasing all
                // four leaves no partial grab behind a failed registration.
                ungrab(shortcut);
                if (errors.front().error_code == BadAccess)
                    return Error::format("'{}' is taken by another program", text(shortcut));
                return Error::format("the X server refused '{}' (error {})", text(shortcut), errors.front().error_code);
            }
            m_registrations.push_back({ shortcut, std::move(handler) });
            return {};
        });
        // Two results are nested: the outer one is run_on_main's own, the inner one comes from the
        // lambda.
        if (!outcome)
            return outcome.error();
        return std::move(*outcome);
    }

    Result<void> unregister(Shortcut const& shortcut) override
    {
        auto outcome = run_on_main(m_main, [&]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            auto found = find(shortcut);
            if (found == m_registrations.end())
                return Error::format("'{}' is not registered", text(shortcut));
            ungrab(shortcut);
            // Waits until the server has handled the ungrabs, so the combination is free when the
            // call returns.
            XSync(m_display, False);
            m_registrations.erase(found);
            return {};
        });
        if (!outcome)
            return outcome.error();
        return std::move(*outcome);
    }

    std::string text(Shortcut const& shortcut) override { return shortcut_text(shortcut); }

private:
    std::vector<Registration>::iterator find(Shortcut const& shortcut)
    {
        for (auto it = m_registrations.begin(); it != m_registrations.end(); ++it)
            if (it->shortcut == shortcut)
                return it;
        return m_registrations.end();
    }

    // With Num Lock on Mod2 these are 0, 2, 16 and 18, so a Control shortcut (4) is grabbed with
    // the states 4, 6, 20 and 22.
    std::array<unsigned, 4> lock_variants() const { return { 0u, LockMask, m_num_lock, LockMask | m_num_lock }; }

    void ungrab(Shortcut const& shortcut)
    {
        for (auto variant : lock_variants())
            XUngrabKey(m_display, static_cast<int>(shortcut.keycode), shortcut.modifiers | variant, m_root);
    }

    // The map has eight rows of max_keypermod key codes, and the row number is the modifier's bit:
    // Num Lock in row 4 gives 1 << 4 = 16, which is Mod2Mask. That mask also stays when no row
    // holds the key.
    unsigned num_lock_mask()
    {
        unsigned mask = Mod2Mask;
        auto const num_lock = XKeysymToKeycode(m_display, XK_Num_Lock);
        if (XModifierKeymap* map = XGetModifierMapping(m_display)) {
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int i = 0; i < map->max_keypermod; ++i)
                    if (num_lock && map->modifiermap[modifier * map->max_keypermod + i] == num_lock)
                        mask = 1u << modifier;
            XFreeModifiermap(map);
        }
        return mask;
    }

    void deliver(XKeyEvent const& key, bool pressed)
    {
        // Drops the lock and mouse button bits: Control with Num Lock on arrives as 20 and is
        // looked up as 4.
        unsigned const relevant = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        // Filled under the lock and used after it is released. A handler that unregisters its
        // shortcut needs m_mutex again and would otherwise deadlock.
        Registration registration;
        std::shared_ptr<PressDelivery> press;
        {
            std::lock_guard lock(m_mutex);
            if (pressed) {
                if (m_held.contains(key.keycode))
                    return; // auto-repeat
                auto found = find(Shortcut { relevant, key.keycode, {} });
                if (found == m_registrations.end())
                    return;
                press = std::make_shared<PressDelivery>();
                m_held[key.keycode] = HeldKey { found->shortcut, press };
                registration = *found;
            } else {
                // The release belongs to the press, whatever was let go before it.
                auto held = m_held.find(key.keycode);
                if (held == m_held.end())
                    return;
                press = held->second.press;
                auto found = find(held->second.shortcut);
                // Removed even when the shortcut was unregistered while the key was down; a
                // leftover entry would make the next press look like auto-repeat.
                m_held.erase(held);
                if (found == m_registrations.end())
                    return;
                registration = *found;
            }
        }
        if (pressed)
            deliver_press(m_main, press, registration.handler, registration.shortcut);
        else
            deliver_release(*press, registration.handler, registration.shortcut);
    }

    void run()
    {
        int const x_fd = ConnectionNumber(m_display);
        while (m_running) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == KeyPress || event.type == KeyRelease)
                    deliver(event.xkey, event.type == KeyPress);
                else if (event.type == MappingNotify)
                    XRefreshKeyboardMapping(&event.xmapping);
            }
            pollfd fds[2] = { { x_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            // The main thread's Xlib calls can read events from the socket into Xlib's queue,
            // where poll does not see them. The 50 ms limit brings the loop back to XPending for
            // those.
            poll(fds, 2, 50);
        }
    }

    utils::MainThread& m_main;
    Display* m_display;
    Window m_root { 0 };
    vesko::keys::x11::Keymap m_keymap;
    unsigned m_num_lock { Mod2Mask };
    int m_wake[2] { -1, -1 };
    std::atomic<bool> m_running { true };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    // Keyed by key code alone, since a release can carry fewer modifiers than its press. Used just
    // by deliver, on the event thread.
    std::map<unsigned, HeldKey> m_held;
};

}

Result<std::unique_ptr<GlobalShortcutService>> open_x11_global_shortcuts(utils::MainThread& main, std::string display)
{
    // Two threads share the connection, so Xlib's own locking must be on before it is opened.
    XInitThreads();
    auto const name = display.empty() ? std::string(XDisplayName(nullptr)) : display;
    Display* connection = XOpenDisplay(name.c_str());
    if (!connection)
        return Error::format("Cannot open the X display '{}'", name);
    return std::unique_ptr<GlobalShortcutService>(std::make_unique<X11GlobalShortcuts>(main, connection));
}

}
