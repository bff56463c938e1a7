#include "platform/wayland/keymap.hpp"
#include "platform/wayland/clipboard_paste.hpp"
#include "platform/system/system.hpp"
#include "platform/wayland/layers.hpp"
#include "platform/wayland/seat_keymap.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "platform/wayland/xwayland_sync.hpp"
#include "utils/utf8.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

namespace korvid::platform::wayland {

namespace {

using input::KeyDirection;
using input::KeySym;

// X clients behind Xwayland read the keymap only when they handle a key event, so a keymap of
// ours must not be replaced while one may still be behind with its keys: native clients get the
// keymap in order with the keys and need no wait. The wait counts from the moment Xwayland has
// given the keys to its clients where it can be asked, else from the compositor's answer.
// Generous: a loaded desktop can leave a target a good while behind.
constexpr auto kKeymapGrace = std::chrono::milliseconds(100);
// and a little more for every key an X client still has to handle before it.
constexpr auto kKeymapGracePerKey = std::chrono::microseconds(1500);
// How long Xwayland may take to report a keymap of ours. It hears of one only while the virtual
// keyboard is the seat's current one; otherwise it gets the keymap with the first key, in order.
constexpr auto kXwaylandKeymapBound = std::chrono::milliseconds(300);
// How long a pasted piece waits for the target to ask for it, and how long the target then has
// to read it before the keys that follow and the clipboard's old content come.
constexpr auto kPieceRequestBound = std::chrono::milliseconds(2000);
constexpr auto kPieceSettle = std::chrono::milliseconds(150);

// Chromium and the programs built on it hand a key's character on as one UTF-16 unit, so a
// character above U+FFFF typed as a key arrives as its low 16 bits (U+1F600 as U+F600).
bool takes_keys_as_utf16(std::string application)
{
    for (auto& c : application)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char const* name : { "chromium", "chrome", "brave", "vivaldi", "opera", "msedge", "microsoft-edge", "electron" })
        if (application.find(name) != std::string::npos)
            return true;
    return false;
}

std::uint32_t now_ms()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

struct XkbContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct XkbStateFree {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

class VirtualKeyboard final : public input::InputSimulator {
public:
    VirtualKeyboard(std::unique_ptr<Connection> connection, wl_seat* seat, zwp_virtual_keyboard_manager_v1* manager,
        std::unique_ptr<XwaylandSync> x_side)
        : m_connection(std::move(connection)), m_seat(seat), m_manager(manager), m_x_side(std::move(x_side)),
          m_context(xkb_context_new(XKB_CONTEXT_NO_FLAGS))
    {
    }

    ~VirtualKeyboard() override
    {
        release_all();
        if (m_keyboard)
            zwp_virtual_keyboard_v1_destroy(m_keyboard);
        zwp_virtual_keyboard_manager_v1_destroy(m_manager);
        wl_seat_destroy(m_seat);
        (void)m_connection->roundtrip();
    }

    Result<void> start()
    {
        if (!m_context)
            return Error("The keyboard compiler (xkbcommon) could not start");
        m_standard = TRY(user_keymap_text(*m_connection, m_seat));
        m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, m_seat);
        return upload_standard();
    }

    Result<void> key(KeySym keysym, KeyDirection direction) override
    {
        auto const code = TRY(code_for(static_cast<std::uint32_t>(keysym)));
        if (direction != KeyDirection::Release)
            TRY(send(code, true));
        if (direction != KeyDirection::Press)
            TRY(send(code, false));
        TRY(m_connection->flush());
        if (m_pressed.empty() && m_own)
            TRY(upload_standard());
        return {};
    }

    Result<void> prepare(input::TypingTarget const& target) override
    {
        m_utf16_target = takes_keys_as_utf16(target.application);
        return follow_the_users_layout();
    }

    Result<void> text(std::u32string_view characters) override
    {
        if (characters.empty())
            return {};
        auto const typed = m_utf16_target ? type_with_pasted_pieces(characters) : type_in_batches(characters);
        if (m_pressed.empty())
            if (auto restored = upload_standard(); !restored && typed)
                return restored;
        return typed;
    }

    void release_all() override
    {
        for (auto code : std::set<std::uint32_t>(m_pressed))
            (void)send(code, false);
        (void)m_connection->flush();
    }

private:
    // The user may have switched layouts since the last text (us to de): the keymap their
    // keyboard gives now is the one chords use and the one handed back after ours, or the window
    // would keep the old layout until the user's next key. While our keyboard is the seat's
    // current one, the seat gives back the keymap we last uploaded, which changes nothing.
    Result<void> follow_the_users_layout()
    {
        if (!m_pressed.empty() || m_own)
            return {};
        auto* seat = static_cast<wl_seat*>(m_connection->bind(wl_seat_interface, 5));
        if (!seat)
            return {};
        auto read = user_keymap_text(*m_connection, seat);
        if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
            wl_seat_release(seat);
        else
            wl_seat_destroy(seat);
        auto current = TRY(std::move(read));
        if (current == m_standard)
            return {};
        m_standard = std::move(current);
        return upload_standard();
    }

    // A key of the user's keymap gives the keysym without any modifier: chords use it, so a
    // paste changes no keymap at all.
    std::optional<std::uint32_t> standard_code_for(std::uint32_t keysym) const
    {
        for (xkb_keycode_t code = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(m_keymap.get()), 9);
             code <= xkb_keymap_max_keycode(m_keymap.get()); ++code) {
            xkb_keysym_t const* symbols = nullptr;
            if (xkb_keymap_key_get_syms_by_level(m_keymap.get(), code, 0, 0, &symbols) == 1 && symbols[0] == keysym)
                return code - 8;
        }
        return std::nullopt;
    }

    Result<std::uint32_t> code_for(std::uint32_t keysym)
    {
        if (!m_own && m_standard_has_base) {
            if (auto code = standard_code_for(keysym))
                return *code;
            // Held keys of the user's keymap would change their meaning with ours.
            if (!m_pressed.empty())
                return Error::format("no key of the keyboard's layout gives the keysym 0x{:x}", keysym);
        }
        if (m_own) {
            auto found = std::find(m_keysyms.begin(), m_keysyms.end(), keysym);
            if (found != m_keysyms.end())
                return keymap_code(static_cast<std::size_t>(found - m_keysyms.begin()));
            if (m_keysyms.size() >= keymap_capacity())
                return Error::format("no key is left for the keysym 0x{:x}", keysym);
            auto keysyms = m_keysyms;
            keysyms.push_back(keysym);
            TRY(upload_own(std::move(keysyms)));
            return keymap_code(m_keysyms.size() - 1);
        }
        std::vector<std::uint32_t> keysyms = base_keysyms();
        if (std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end())
            keysyms.push_back(keysym);
        TRY(upload_own(std::move(keysyms)));
        return code_for(keysym);
    }

    Result<void> type_in_batches(std::u32string_view characters)
    {
        for (std::size_t start = 0; start < characters.size();) {
            std::vector<std::uint32_t> keysyms = base_keysyms();
            std::vector<std::uint32_t> codes;
            std::size_t end = start;
            for (; end < characters.size(); ++end) {
                std::uint32_t const keysym = keysym_for_character(characters[end]);
                if (keysym == XKB_KEY_NoSymbol)
                    return Error::format("no keysym types the character U+{:04X}", static_cast<std::uint32_t>(characters[end]));
                auto found = std::find(keysyms.begin(), keysyms.end(), keysym);
                if (found == keysyms.end()) {
                    if (keysyms.size() == keymap_capacity())
                        break;
                    keysyms.push_back(keysym);
                    found = keysyms.end() - 1;
                }
                codes.push_back(keymap_code(static_cast<std::size_t>(found - keysyms.begin())));
            }
            TRY(upload_own(std::move(keysyms)));
            for (auto code : codes) {
                TRY(send(code, true));
                TRY(send(code, false));
            }
            TRY(m_connection->roundtrip());
            start = end;
        }
        return {};
    }

    // Characters above U+FFFF go through the clipboard and Ctrl+V, one run at a time, each
    // read by the target before the keys that follow it.
    Result<void> type_with_pasted_pieces(std::u32string_view characters)
    {
        while (!characters.empty()) {
            auto const wide = [](char32_t c) { return c > 0xFFFF; };
            auto const first = std::find_if(characters.begin(), characters.end(), wide);
            auto const typed = static_cast<std::size_t>(first - characters.begin());
            if (typed > 0)
                TRY(type_in_batches(characters.substr(0, typed)));
            characters.remove_prefix(typed);
            auto const end = std::find_if_not(characters.begin(), characters.end(), wide);
            auto const pasted = static_cast<std::size_t>(end - characters.begin());
            if (pasted > 0)
                TRY(paste_piece(characters.substr(0, pasted)));
            characters.remove_prefix(pasted);
        }
        return {};
    }

    Result<void> paste_piece(std::u32string_view characters)
    {
        if (!m_clipboard)
            m_clipboard = TRY(start_data_control_clipboard({ .display = m_connection->name() }));
        std::string text;
        for (char32_t c : characters)
            utils::append_utf8(text, c);
        auto chord = [&]() -> Result<void> {
            if (m_own)
                TRY(upload_standard());
            TRY(key(XKB_KEY_Control_L, KeyDirection::Press));
            auto clicked = key(XKB_KEY_v, KeyDirection::Click);
            auto released = key(XKB_KEY_Control_L, KeyDirection::Release);
            TRY(clicked);
            return released;
        };
        bool const taken = TRY(paste_through_clipboard(*m_clipboard, text, chord, kPieceRequestBound, kPieceSettle));
        if (!taken)
            return Error::format("the focused window did not take {} through the clipboard", text);
        return {};
    }

    Result<void> upload_own(std::vector<std::uint32_t> keysyms)
    {
        TRY(upload(keymap_text(keysyms)));
        m_keysyms = std::move(keysyms);
        m_own = true;
        return {};
    }

    Result<void> upload_standard()
    {
        TRY(upload(m_standard));
        m_keysyms.clear();
        m_own = false;
        m_standard_has_base = std::all_of(base_keysyms().begin(), base_keysyms().end(),
            [this](std::uint32_t keysym) { return standard_code_for(keysym).has_value(); });
        return {};
    }

    // Hands the keymap to the compositor and waits until it has taken it, so the first key
    // after it is read with it.
    Result<void> upload(std::string const& text)
    {
        if (m_own && m_keys_sent > 0)
            TRY(let_keys_through());
        bool const announced_at_once = m_keys_sent > 0 || m_announced_at_once;
        m_keys_sent = 0;
        if (m_x_side)
            m_x_side->forget_keymap_changes();
        std::unique_ptr<xkb_keymap, XkbKeymapFree> compiled(
            xkb_keymap_new_from_string(m_context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!compiled)
            return Error("a keymap for the text does not compile");
        int const fd = ::memfd_create("korvid-keymap", MFD_CLOEXEC);
        if (fd < 0)
            return Error::format("no memory file for the keymap: {}", platform::system::error_text(errno));
        std::size_t const size = text.size() + 1;
        bool const written = ::write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
        if (written)
            zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
        ::close(fd);
        if (!written)
            return Error("the keymap could not be written");
        m_keymap = std::move(compiled);
        m_state.reset(xkb_state_new(m_keymap.get()));
        for (auto code : m_pressed)
            xkb_state_update_key(m_state.get(), code + 8, XKB_KEY_DOWN);
        // Clients start the new keymap with no modifiers, and the compositor forwards only
        // modifiers that changed: held ones are dropped and sent again so clients see them.
        if (xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_EFFECTIVE) != 0)
            zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
        send_modifiers();
        TRY(m_connection->roundtrip());
        // Once a key of ours has made the virtual keyboard the seat's current one, the compositor
        // hands its keymaps on at once: the next key goes out when Xwayland has taken this one.
        if (m_x_side && announced_at_once)
            m_announced_at_once = m_x_side->wait_for_keymap_change(kXwaylandKeymapBound);
        return {};
    }

    // Waits until the keys sent with the keymap in force have reached their clients.
    Result<void> let_keys_through()
    {
        TRY(m_connection->roundtrip());
        // The compositor has passed the keys to Xwayland; a round trip on the X side has Xwayland
        // handle them and deliver them to its clients.
        if (m_x_side)
            m_x_side->round_trip();
        std::this_thread::sleep_for(kKeymapGrace + kKeymapGracePerKey * m_keys_sent);
        return {};
    }

    Result<void> send(std::uint32_t code, bool press)
    {
        zwp_virtual_keyboard_v1_key(m_keyboard, now_ms(), code,
            press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        ++m_keys_sent;
        if (press)
            m_pressed.insert(code);
        else
            m_pressed.erase(code);
        // The compositor takes a virtual keyboard's modifiers as sent, never from its keys.
        auto const changed = xkb_state_update_key(m_state.get(), code + 8, press ? XKB_KEY_DOWN : XKB_KEY_UP);
        if (changed & XKB_STATE_MODS_EFFECTIVE)
            send_modifiers();
        if (wl_display_get_error(m_connection->display()) != 0)
            return Error("the compositor refused a key of the virtual keyboard");
        return {};
    }

    void send_modifiers()
    {
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(m_state.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    }

    std::unique_ptr<Connection> m_connection;
    wl_seat* m_seat;
    zwp_virtual_keyboard_manager_v1* m_manager;
    zwp_virtual_keyboard_v1* m_keyboard { nullptr };
    std::unique_ptr<XwaylandSync> m_x_side; // none without an X display of Xwayland
    bool m_announced_at_once { false };       // Xwayland reported our last keymap as it came
    std::unique_ptr<xkb_context, XkbContextFree> m_context;
    std::unique_ptr<xkb_keymap, XkbKeymapFree> m_keymap;
    std::unique_ptr<xkb_state, XkbStateFree> m_state;
    std::string m_standard;
    bool m_own { false };
    std::vector<std::uint32_t> m_keysyms; // of our own keymap, key i + 1 holding m_keysyms[i]
    std::set<std::uint32_t> m_pressed;
    std::size_t m_keys_sent { 0 }; // key events with the keymap uploaded now
    bool m_standard_has_base { false }; // the user's keymap has every key of a chord
    bool m_utf16_target { false };      // the next text goes to a program that reads keys as UTF-16
    std::shared_ptr<clipboard::Clipboard> m_clipboard; // for what keys cannot carry there, opened when needed
};

}

Result<std::unique_ptr<input::InputSimulator>> open_virtual_keyboard_simulator(std::string const& display,
    std::string const& x_display)
{
    auto connection = TRY(Connection::open(display));
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(connection->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager)
        return Error::format("The compositor on {} offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)", connection->name());
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 5));
    if (!seat) {
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        return Error::format("The compositor on {} has no seat", connection->name());
    }
    auto keyboard = std::make_unique<VirtualKeyboard>(std::move(connection), seat, manager, XwaylandSync::open(x_display));
    TRY(keyboard->start());
    return std::unique_ptr<input::InputSimulator>(std::move(keyboard));
}

}
