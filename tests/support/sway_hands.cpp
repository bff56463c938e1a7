/*
 * Plays key strokes into a compositor through a virtual keyboard and keeps a local xkbcommon state
 * in step with it. open connects, binds the seat and the keyboard manager and hands over a first
 * keymap; set_layout can swap that keymap later. send turns a key name into a code of the current
 * keymap and sends the stroke, followed by the modifiers where they changed. press and release
 * then wait for a round trip, while perform does so once after its last stroke. The set of held
 * keys guards the layout change and tells the destructor what to release.
 */
#include "support/sway_hands.hpp"
#include "support/real_time.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

namespace korvid::testing {

// Owns the handles of the connection. They are null until open or set_layout fills them, so the
// destructor also cleans up after an open that stopped halfway.
struct SwayHands::Wayland {
    wl_display* display { nullptr };
    wl_registry* registry { nullptr };
    wl_seat* seat { nullptr };
    zwp_virtual_keyboard_manager_v1* manager { nullptr };
    zwp_virtual_keyboard_v1* keyboard { nullptr };
    xkb_context* context { nullptr };
    xkb_keymap* keymap { nullptr };
    xkb_state* state { nullptr };
    std::set<std::uint32_t> down; // XKB codes of the keys held now

    ~Wayland()
    {
        if (keyboard)
            zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager)
            zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display) {
            // The last key releases and the destroy requests may still be queued; the round trip
            // gets them to the compositor before the connection closes.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
        if (state)
            xkb_state_unref(state);
        if (keymap)
            xkb_keymap_unref(keymap);
        if (context)
            xkb_context_unref(context);
    }

    // Sends the whole modifier state and layout index, not a difference, so it fits after any
    // change of the state.
    void send_modifiers()
    {
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED), xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    }
};

namespace {

std::uint32_t now_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The protocol's time has 32 bits, so the value wraps after about 49.7 days.
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

}

SwayHands::SwayHands() : m(std::make_unique<Wayland>()) { }

SwayHands::~SwayHands()
{
    // No key of the hands stays down on the seat after them.
    if (m->keyboard)
        for (auto code : std::set<std::uint32_t>(m->down))
            zwp_virtual_keyboard_v1_key(m->keyboard, now_ms(), code - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
}

Result<std::unique_ptr<SwayHands>> SwayHands::open(std::string const& display, std::string const& layout)
{
    std::unique_ptr<SwayHands> hands(new SwayHands());
    auto& w = *hands->m;
    w.display = wl_display_connect(display.c_str());
    if (!w.display)
        return Error::format("The test's hands cannot reach the compositor on {}", display);
    w.registry = wl_display_get_registry(w.display);
    // Static because libwayland keeps a pointer to the listener, not a copy. Of several seats the
    // first one announced is kept.
    static wl_registry_listener const listener {
        [](void* data, wl_registry* registry, std::uint32_t name, char const* interface, std::uint32_t) {
            auto& w = *static_cast<Wayland*>(data);
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !w.seat)
                w.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
                w.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(w.registry, &listener, &w);
    // The globals arrive as events: seat and manager stay null until this round trip has
    // dispatched them.
    wl_display_roundtrip(w.display);
    if (!w.seat || !w.manager)
        return Error::format("The compositor on {} offers no seat or no virtual keyboard", display);
    w.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(w.manager, w.seat);
    w.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!w.context)
        return Error("xkbcommon does not start for the test's hands");
    TRY(hands->set_layout(layout));
    return hands;
}

Result<void> SwayHands::set_layout(std::string const& layout)
{
    auto& w = *m;
    // A held key's code belongs to the old keymap, and the new state starts with no key down, so a
    // later release would not match.
    if (!w.down.empty())
        return Error("The hands change their layout only with every key up");
    xkb_rule_names const names { "evdev", "pc105", layout.c_str(), "", "" };
    xkb_keymap* keymap = xkb_keymap_new_from_names(w.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return Error::format("No keymap compiles for the layout '{}'", layout);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::size_t const size = std::strlen(text) + 1;
    int const fd = ::memfd_create("hands-keymap", MFD_CLOEXEC);
    bool const written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0)
            ::close(fd);
        xkb_keymap_unref(keymap);
        return Error("The hands' keymap cannot be written");
    }
    // libwayland duplicates the descriptor when it queues the request, so this one can be closed
    // right after.
    zwp_virtual_keyboard_v1_keymap(w.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    // The old state and keymap go only once the new keymap is compiled and written; a failure
    // above leaves the previous layout in use.
    if (w.state)
        xkb_state_unref(w.state);
    if (w.keymap)
        xkb_keymap_unref(w.keymap);
    w.keymap = keymap;
    w.state = xkb_state_new(keymap);
    w.send_modifiers();
    if (wl_display_roundtrip(w.display) < 0)
        return Error("The compositor refused the hands' keymap");
    return {};
}

void SwayHands::send(std::string const& key, bool down)
{
    auto& w = *m;
    xkb_keysym_t const keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
    xkb_keycode_t found = 0;
    // Only the first layout's unshifted level is searched: on a US layout "a" finds its key, while
    // "A" finds none and throws.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(w.keymap); code <= xkb_keymap_max_keycode(w.keymap) && !found; ++code) {
        xkb_keysym_t const* symbols = nullptr;
        if (xkb_keymap_key_get_syms_by_level(w.keymap, code, 0, 0, &symbols) >= 1 && symbols[0] == keysym)
            found = code;
    }
    if (keysym == XKB_KEY_NoSymbol || !found)
        throw std::invalid_argument("no key on this keyboard is called '" + key + "'");
    // XKB codes are the kernel's plus 8: the A key is 38 here and goes out as 30.
    zwp_virtual_keyboard_v1_key(w.keyboard, now_ms(), found - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes a virtual keyboard's modifiers as it is told them, never from its keys.
    if (down)
        w.down.insert(found);
    else
        w.down.erase(found);
    // The call returns which parts of the state changed: Shift going down sends modifiers, a plain
    // letter does not.
    if (xkb_state_update_key(w.state, found, down ? XKB_KEY_DOWN : XKB_KEY_UP) & XKB_STATE_MODS_EFFECTIVE)
        w.send_modifiers();
    if (wl_display_flush(w.display) < 0)
        throw std::runtime_error("the compositor refused a key of the test's hands");
    note(key, down);
}

void SwayHands::round_trip()
{
    if (wl_display_roundtrip(m->display) < 0)
        throw std::runtime_error("the compositor refused a key of the test's hands");
}

void SwayHands::press(std::string const& key)
{
    send(key, true);
    round_trip();
}

void SwayHands::release(std::string const& key)
{
    send(key, false);
    round_trip();
}

void SwayHands::perform(std::vector<KeyMove> const& moves)
{
    {
        RealTimeScope const urgent;
        auto const begin = Clock::now();
        for (auto const& move : moves) {
            // Moments count from one common start, so delays do not add up: with strokes at 0 and
            // 150 ms, 5 ms spent on the first leaves a sleep of 145 ms.
            std::this_thread::sleep_until(begin + move.at);
            send(move.key, move.down);
        }
    }
    round_trip();
}

}
