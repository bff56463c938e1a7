#include "platform/wayland/layers.hpp"
#include "platform/wayland/clipboard_paste.hpp"
#include "platform/wayland/keymap.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_request.hpp"
#include "platform/wayland/seat_keymap.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace korvid::platform::wayland {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::session";
constexpr char kInterface[] = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Versions of the interface that know persist_mode and restore_token.
constexpr std::uint32_t kRestoreSince = 2;

// evdev codes of the keys every layout has at the same place.
constexpr int kLeftShift = 42;
constexpr int kLeftControl = 29;
constexpr int kLeftAlt = 56;
constexpr int kLeftMeta = 125;
constexpr int kKeyV = 47;
constexpr int kRightShift = 54;
constexpr int kRightControl = 97;
constexpr int kRightAlt = 100;
constexpr int kRightMeta = 126;

// How long a pasted text waits for the target to ask for it, and how long the target then has
// to read it before the keys that follow and the clipboard's old content come.
constexpr std::chrono::milliseconds kPasteRequestBound { 2000 };
constexpr std::chrono::milliseconds kPasteSettle { 150 };
// After the user has answered a permission dialog, its window closes and the focus goes back to
// the window the user dictated into; keys sent before then went to the dialog and were lost.
constexpr std::chrono::milliseconds kDialogSettle { 700 };
// A session that answered quicker than this was restored without a dialog.
constexpr std::chrono::milliseconds kNoDialogBelow { 300 };

// The bus names whose owners carry a session: the portal's front end and the desktops' back
// ends. A restarted owner has forgotten every session of the one before.
constexpr char kBackendPrefix[] = "org.freedesktop.impl.portal.";

std::map<std::string, std::string> portal_owners(GDBusConnection* bus)
{
    std::map<std::string, std::string> owners;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs,
        nullptr, nullptr);
    if (!names)
        return owners;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    char const* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        std::string_view const text = name;
        if (text != portal::kBusName && !text.starts_with(kBackendPrefix))
            continue;
        GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs, nullptr, nullptr);
        if (!owner)
            continue;
        char const* unique = nullptr;
        g_variant_get(owner, "(&s)", &unique);
        owners[name] = unique;
        g_variant_unref(owner);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return owners;
}

std::mutex g_memory_mutex;
PortalMemory g_memory;


class PortalSession final : public RemoteDesktopKeyboard {
public:
    PortalSession(GDBusConnection* bus, std::string handle) : m_bus(bus), m_handle(std::move(handle))
    {
        m_closed_subscription = g_dbus_connection_signal_subscribe(m_bus, portal::kBusName, "org.freedesktop.portal.Session",
            "Closed", m_handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant*, gpointer data) {
                static_cast<PortalSession*>(data)->m_closed = true;
            },
            this, nullptr);
    }

    ~PortalSession() override
    {
        g_dbus_connection_signal_unsubscribe(m_bus, m_closed_subscription);
        GVariant* closed = g_dbus_connection_call_sync(m_bus, portal::kBusName, m_handle.c_str(),
            "org.freedesktop.portal.Session", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs,
            nullptr, nullptr);
        if (closed)
            g_variant_unref(closed);
    }

    Result<void> keycode(int code, bool pressed) override { return notify("NotifyKeyboardKeycode", code, pressed); }
    Result<void> keysym(std::uint32_t keysym, bool pressed) override
    {
        return notify("NotifyKeyboardKeysym", static_cast<int>(keysym), pressed);
    }

    void keep_owners() { m_owners = portal_owners(m_bus); }

    // The Closed signal comes only where a main loop dispatches it, and a portal that restarted
    // sends none at all while it takes every key without a word: the session counts as open
    // only while the portal's owners are the ones it was started with and the front end still
    // has its object.
    bool closed()
    {
        if (m_closed || m_failed)
            return true;
        if (portal_owners(m_bus) != m_owners) {
            log::info(kLogTarget, "The desktop's portal restarted; its remote-desktop session is gone");
            m_failed = true;
            return true;
        }
        GVariant* node = g_dbus_connection_call_sync(m_bus, portal::kBusName, m_handle.c_str(),
            "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            portal::kCallTimeoutMs, nullptr, nullptr);
        bool open = false;
        if (node) {
            char const* xml = nullptr;
            g_variant_get(node, "(&s)", &xml);
            open = std::string_view(xml).find("org.freedesktop.portal.Session") != std::string_view::npos;
            g_variant_unref(node);
        }
        if (!open) {
            log::info(kLogTarget, "The desktop closed the remote-desktop session");
            m_closed = true;
        }
        return !open;
    }
    std::string const& handle() const { return m_handle; }

private:
    Result<void> notify(char const* method, int value, bool pressed)
    {
        auto sent = portal::call(m_bus, kInterface, method,
            g_variant_new("(oa{sv}iu)", m_handle.c_str(), nullptr, value, pressed ? 1u : 0u));
        if (!sent) {
            m_failed = true;
            return sent.error();
        }
        return {};
    }

    GDBusConnection* m_bus;
    std::string m_handle;
    guint m_closed_subscription { 0 };
    std::atomic<bool> m_closed { false };
    std::atomic<bool> m_failed { false };
    std::map<std::string, std::string> m_owners;
};

GVariant* options_with(std::string const& token, std::function<void(GVariantBuilder&)> const& more = {})
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more)
        more(options);
    return g_variant_builder_end(&options);
}

Result<std::shared_ptr<PortalSession>> start_session(std::uint32_t version, std::chrono::milliseconds bound)
{
    auto* bus = TRY(portal::session_bus());
    auto const session_token = portal::new_token();
    auto created = TRY(portal::request(bus, kInterface, "CreateSession", [&](std::string const& token) {
        return g_variant_new("(@a{sv})", options_with(token, [&](GVariantBuilder& options) {
            g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        }));
    }, bound));
    if (created.verdict != portal::Verdict::Granted)
        return portal::refused("The remote-desktop session was not created", created.verdict);
    auto handle = portal::lookup_string(created.results.get(), "session_handle");
    if (handle.empty())
        return Error("The remote-desktop portal created a session without a handle");
    // From here the session object closes itself when this function fails.
    auto session = std::make_shared<PortalSession>(bus, handle);
    session->keep_owners();

    auto const restore_token = version >= kRestoreSince ? portal_memory_load(kRestoreTokenKey) : std::nullopt;
    auto selected = TRY(portal::request(bus, kInterface, "SelectDevices", [&](std::string const& token) {
        return g_variant_new("(o@a{sv})", handle.c_str(), options_with(token, [&](GVariantBuilder& options) {
            g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
            if (version >= kRestoreSince) {
                g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                if (restore_token && !restore_token->empty())
                    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token->c_str()));
            }
        }));
    }, bound));
    if (selected.verdict != portal::Verdict::Granted)
        return portal::refused("The keyboard of the remote-desktop session was not granted", selected.verdict);

    auto const asked_at = std::chrono::steady_clock::now();
    auto started = portal::request(bus, kInterface, "Start", [&](std::string const& token) {
        return g_variant_new("(os@a{sv})", handle.c_str(), "", options_with(token));
    }, bound);
    if (!started && started.error().message().find("did not answer") != std::string::npos)
        return Error::format("Typing was not allowed: the desktop's permission dialog got no answer within {} s, "
                             "so nothing was typed",
            std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    if (!started)
        return started.error();
    if (started->verdict != portal::Verdict::Granted)
        return portal::refused("Typing through the remote-desktop portal was not allowed", started->verdict);
    bool const dialog_shown = std::chrono::steady_clock::now() - asked_at >= kNoDialogBelow;
    std::uint32_t devices = 0;
    if (!g_variant_lookup(started->results.get(), "devices", "u", &devices) || !(devices & kKeyboardDevice))
        return Error("Typing through the remote-desktop portal was not allowed: the desktop granted no keyboard");
    if (auto const token = portal::lookup_string(started->results.get(), "restore_token"); !token.empty())
        portal_memory_save(kRestoreTokenKey, token);

    if (dialog_shown)
        std::this_thread::sleep_for(kDialogSettle);
    // mutter drops the first key of a session: a lone Shift goes first, so no character is lost.
    TRY(session->keycode(kLeftShift, true));
    TRY(session->keycode(kLeftShift, false));
    log::info(kLogTarget, "The remote-desktop portal (v{}) grants the keyboard", version);
    return session;
}

std::mutex g_session_mutex;
std::shared_ptr<PortalSession> g_session;

// Where the active layout has each keysym: its evdev code and the modifiers of its level.
struct LayoutKey {
    int code { 0 };
    bool shifted { false };
    bool level3 { false }; // AltGr (ISO_Level3_Shift), which the portals' keysym roads do not press
};

struct Layout {
    std::map<std::uint32_t, LayoutKey> keys;
    int level3_code { 0 }; // the key that gives ISO_Level3_Shift; 0 when the layout has none
    // Every character goes as these key codes with our own Shift and AltGr, none as a keysym.
    bool by_code { false };
};

struct XkbFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// KWin's own name on the bus, and the layout service it offers while the user has more than one
// layout (none with one: the keymap's only layout is the active one).
constexpr char kKwinName[] = "org.kde.KWin";
constexpr char kKwinLayouts[] = "org.kde.keyboard";

bool name_has_owner(GDBusConnection* bus, char const* name)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        portal::kCallTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// Which layout of the keymap the desktop types with now, where we can know it: on KWin, whose
// portal resolves a keysym in the first layout of the keymap it read when it started (before
// its first key, the default US one), so that after a switch to a second layout, and for the
// first keys of a session, keysyms land as other characters or not at all. There the keys go as
// the active layout's own codes. Elsewhere (mutter) the desktop resolves keysyms in its current
// layout itself: none is given and keysyms go.
std::optional<xkb_layout_index_t> kwin_active_layout(xkb_layout_index_t layouts)
{
    auto bus = portal::session_bus();
    if (!bus || !name_has_owner(*bus, kKwinName))
        return std::nullopt;
    if (layouts <= 1)
        return 0;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*bus, kKwinLayouts, "/Layouts", "org.kde.KeyboardLayouts", "getLayout",
        nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        log::warn(kLogTarget, "KWin does not tell which of its {} keyboard layouts is active ({}); keys go as keysyms",
            layouts, error ? error->message : "no answer");
        g_clear_error(&error);
        return std::nullopt;
    }
    guint32 index = 0;
    g_variant_get(reply, "(u)", &index);
    g_variant_unref(reply);
    if (index >= layouts)
        return std::nullopt;
    return index;
}

Result<Layout> layout_keys(std::string const& display)
{
    auto connection = TRY(Connection::open(display));
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 5));
    if (!seat)
        return Error("The compositor offers no seat");
    auto read = user_keymap_text(*connection, seat);
    wl_seat_destroy(seat);
    auto const text = TRY(std::move(read));
    std::unique_ptr<xkb_context, XkbFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    std::unique_ptr<xkb_keymap, XkbFree> keymap(
        xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return Error("The seat's keymap does not compile");
    auto const shift = xkb_mod_mask_t(1) << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
    Layout layout;
    auto const active = kwin_active_layout(xkb_keymap_num_layouts(keymap.get()));
    layout.by_code = active.has_value();
    xkb_layout_index_t const group = active.value_or(0);
    xkb_mod_mask_t level3 = 0;
    auto const first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 9);
    // X clients under Xwayland get no key above 255: a character only there (€ of a US layout, on
    // the keyboard's Euro key) would vanish in them, so it counts as one the layout lacks.
    auto const last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);
    for (xkb_keycode_t code = first; code <= last; ++code) {
        xkb_keysym_t const* symbols = nullptr;
        if (!layout.level3_code && xkb_keymap_key_get_syms_by_level(keymap.get(), code, group, 0, &symbols) == 1
            && symbols[0] == XKB_KEY_ISO_Level3_Shift)
            layout.level3_code = static_cast<int>(code) - 8;
    }
    if (layout.level3_code) {
        // The modifier the Level3 key sets, as the keymap maps it (Mod5 in the usual layouts).
        std::unique_ptr<xkb_state, void (*)(xkb_state*)> state(xkb_state_new(keymap.get()), xkb_state_unref);
        xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
        xkb_state_update_key(state.get(), static_cast<xkb_keycode_t>(layout.level3_code + 8), XKB_KEY_DOWN);
        level3 = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    }
    for (xkb_keycode_t code = first; code <= last; ++code) {
        for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap.get(), code, group); ++level) {
            xkb_keysym_t const* symbols = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap.get(), code, group, level, &symbols) != 1)
                continue;
            // The first mask that reaches this level with Shift and AltGr alone; levels that need
            // another modifier (NumLock, Control) are not used.
            xkb_mod_mask_t masks[8];
            auto const count = xkb_keymap_key_get_mods_for_level(keymap.get(), code, group, level, masks, 8);
            for (std::size_t i = 0; i < count; ++i) {
                if (masks[i] & ~(shift | level3) || (masks[i] & level3 && !level3))
                    continue;
                layout.keys.try_emplace(symbols[0],
                    LayoutKey { static_cast<int>(code) - 8, (masks[i] & shift) != 0, level3 && (masks[i] & level3) != 0 });
                break;
            }
        }
    }
    return layout;
}

int modifier_code(input::KeySym keysym)
{
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return kLeftShift;
    case XK_Control_L:
    case XK_Control_R:
        return kLeftControl;
    case XK_Alt_L:
    case XK_Alt_R:
        return kLeftAlt;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Meta_L:
        return kLeftMeta;
    default:
        return 0;
    }
}

// The evdev code of the very key a held modifier keysym names: a release must name the key the
// user holds, or the desktop keeps the modifier down.
int held_key_code(input::KeySym keysym)
{
    switch (keysym) {
    case XK_Shift_R:
        return kRightShift;
    case XK_Control_R:
        return kRightControl;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
        return kRightAlt;
    case XK_Super_R:
        return kRightMeta;
    default:
        return modifier_code(keysym);
    }
}

class PortalKeyboardSimulator final : public input::InputSimulator {
public:
    PortalKeyboardSimulator(Capabilities capabilities, Layout layout, std::shared_ptr<clipboard::Clipboard> clipboard)
        : m_capabilities(std::move(capabilities)), m_layout(std::move(layout)), m_clipboard(std::move(clipboard))
    {
    }

    ~PortalKeyboardSimulator() override { release_all(); }

    // The user may have switched layouts (or changed them) since the last text: each text is
    // typed with the layout active when it goes out.
    Result<void> prepare(input::TypingTarget const& target) override
    {
        m_terminal = target.terminal;
        TRY(remote_desktop_keyboard(m_capabilities));
        if (auto layout = layout_keys(m_capabilities.display))
            m_layout = std::move(layout).value();
        else
            log::warn(kLogTarget, "The keyboard layout could not be read again; the one read before is used: {}",
                layout.error().message());
        return {};
    }

    Result<void> typeable(std::u32string_view characters) override
    {
        if (m_clipboard)
            return {};
        auto const missing = missing_from_layout(characters);
        if (missing.empty())
            return {};
        return Error::format("Could not type {}: this desktop's remote keyboard has no key for them and no clipboard "
                             "can be reached from the background, so nothing was typed",
            names_of(missing))
            .with_kind(input::InputFailure::MissingCharacters);
    }

    // Keys go as key codes where the layout has them, so chords (Ctrl+V) mean the same on every
    // portal; other keys go as keysyms.
    Result<void> key(input::KeySym keysym, input::KeyDirection direction) override
    {
        auto keyboard = TRY(remote_desktop_keyboard(m_capabilities));
        int code = modifier_code(keysym);
        if (!code)
            if (auto found = m_layout.keys.find(static_cast<std::uint32_t>(keysym));
                found != m_layout.keys.end() && !found->second.shifted && !found->second.level3)
                code = found->second.code;
        auto send = [&](bool pressed) -> Result<void> {
            if (code)
                TRY(keyboard->keycode(code, pressed));
            else
                TRY(keyboard->keysym(static_cast<std::uint32_t>(keysym), pressed));
            auto& held = code ? m_held_codes : m_held_keysyms;
            if (pressed)
                held.insert(code ? code : static_cast<int>(keysym));
            else
                held.erase(code ? code : static_cast<int>(keysym));
            return {};
        };
        if (direction != input::KeyDirection::Release)
            TRY(send(true));
        if (direction != input::KeyDirection::Press)
            TRY(send(false));
        if (m_held_codes.empty() && m_held_keysyms.empty())
            TRY(landed());
        return {};
    }

    Result<void> text(std::u32string_view characters) override
    {
        if (characters.empty())
            return {};
        auto keyboard = TRY(remote_desktop_keyboard(m_capabilities));
        auto const missing = missing_from_layout(characters);
        if (missing.empty())
            TRY(type_keys(*keyboard, characters));
        else if (m_clipboard)
            TRY(paste(*keyboard, characters));
        else
            return typeable(characters);
        return landed();
    }

    // The portal mixes its keys into the desktop's one keyboard state, where the user's held
    // modifiers would turn typed letters into the target's shortcuts: the modifiers the user is
    // seen holding are let go for the output and pressed again after it.
    Result<void> begin_output(std::vector<input::KeySym> const& also_held) override
    {
        if (m_output_depth++ > 0 || also_held.empty())
            return {};
        auto keyboard = TRY(remote_desktop_keyboard(m_capabilities));
        for (auto keysym : also_held) {
            int const code = held_key_code(keysym);
            if (!code || m_held_codes.contains(code)
                || std::find(m_neutralised.begin(), m_neutralised.end(), code) != m_neutralised.end())
                continue;
            TRY(keyboard->keycode(code, false));
            m_neutralised.push_back(code);
        }
        return {};
    }

    void end_output() override
    {
        if (m_output_depth == 0 || --m_output_depth > 0 || m_neutralised.empty())
            return;
        if (auto keyboard = remote_desktop_keyboard(m_capabilities))
            for (int code : m_neutralised)
                (void)(*keyboard)->keycode(code, true);
        m_neutralised.clear();
    }

    void release_all() override
    {
        if (m_held_codes.empty() && m_held_keysyms.empty())
            return;
        auto keyboard = remote_desktop_keyboard(m_capabilities);
        if (keyboard) {
            for (int code : m_held_codes)
                (void)(*keyboard)->keycode(code, false);
            for (int keysym : m_held_keysyms)
                (void)(*keyboard)->keysym(static_cast<std::uint32_t>(keysym), false);
        }
        m_held_codes.clear();
        m_held_keysyms.clear();
    }

private:
    std::u32string missing_from_layout(std::u32string_view characters) const
    {
        std::u32string missing;
        for (char32_t c : characters) {
            if (c == U'\n' || c == U'\t')
                continue;
            auto const keysym = keysym_for_character(c);
            auto const found = m_layout.keys.find(keysym);
            bool const reachable = found != m_layout.keys.end() && (!found->second.level3 || m_layout.level3_code);
            if (!reachable && missing.find(c) == std::u32string::npos)
                missing += c;
        }
        return missing;
    }

    static std::string names_of(std::u32string const& characters)
    {
        std::string names;
        for (char32_t c : characters) {
            if (!names.empty())
                names += ", ";
            utils::append_utf8(names, c);
        }
        return names;
    }

    // The portal passes every key on without a word, also into a session that a restarted
    // portal no longer knows: only a session still open after the keys shows they were taken.
    Result<void> landed()
    {
        std::lock_guard lock(g_session_mutex);
        if (g_session && !g_session->closed())
            return {};
        return Error("The desktop ended the remote-desktop session while the keys were sent, so they may not have "
                     "landed; the next text starts a new session");
    }

    // Where the desktop resolves keysyms in its current layout (mutter), characters of the
    // layout's first two levels go as keysyms, which the portal types with Shift where the layout
    // needs it; AltGr characters go as the layout's key codes with the Level3 key held, since the
    // keysym roads do not press it. Where the active layout is known (KWin), every character goes
    // as its key code.
    Result<void> type_keys(RemoteDesktopKeyboard& keyboard, std::u32string_view characters)
    {
        for (char32_t c : characters) {
            if (c == U'\n' || c == U'\t') {
                auto const keysym = c == U'\n' ? XK_Return : XK_Tab;
                TRY(keyboard.keysym(keysym, true));
                TRY(keyboard.keysym(keysym, false));
                continue;
            }
            auto const keysym = keysym_for_character(c);
            auto const& place = m_layout.keys.at(keysym);
            if (!place.level3 && !m_layout.by_code) {
                TRY(keyboard.keysym(keysym, true));
                TRY(keyboard.keysym(keysym, false));
                continue;
            }
            if (place.level3)
                TRY(keyboard.keycode(m_layout.level3_code, true));
            auto clicked = place.shifted ? keyboard.keycode(kLeftShift, true) : Result<void> {};
            if (clicked)
                clicked = keyboard.keycode(place.code, true);
            if (clicked)
                clicked = keyboard.keycode(place.code, false);
            if (place.shifted)
                (void)keyboard.keycode(kLeftShift, false);
            auto released = place.level3 ? keyboard.keycode(m_layout.level3_code, false) : Result<void> {};
            TRY(clicked);
            TRY(released);
        }
        return {};
    }

    // The whole text in one paste: typed keys between pasted pieces could overtake the
    // target's reading of the clipboard and land out of order.
    Result<void> paste(RemoteDesktopKeyboard& keyboard, std::u32string_view characters)
    {
        std::string text;
        for (char32_t c : characters)
            utils::append_utf8(text, c);
        auto const found = m_layout.keys.find(XK_v);
        auto const v = found != m_layout.keys.end() && !found->second.shifted && !found->second.level3 ? found->second.code : kKeyV;
        // Terminals take Ctrl+V as a control character and paste with Ctrl+Shift+V.
        bool const shifted = m_terminal;
        auto pressed = [&]() -> Result<void> {
            TRY(keyboard.keycode(kLeftControl, true));
            auto clicked = shifted ? keyboard.keycode(kLeftShift, true) : Result<void> {};
            if (clicked)
                clicked = keyboard.keycode(v, true);
            if (clicked)
                clicked = keyboard.keycode(v, false);
            if (shifted)
                (void)keyboard.keycode(kLeftShift, false);
            auto released = keyboard.keycode(kLeftControl, false);
            TRY(clicked);
            return released;
        };
        bool const taken = TRY(paste_through_clipboard(*m_clipboard, text, pressed, kPasteRequestBound, kPasteSettle));
        if (!taken)
            return Error::format("The focused window did not take the pasted text ({} through the remote-desktop portal)",
                shifted ? "Ctrl+Shift+V" : "Ctrl+V");
        return {};
    }

    Capabilities m_capabilities;
    Layout m_layout;
    std::shared_ptr<clipboard::Clipboard> m_clipboard;
    bool m_terminal { false }; // the next text goes to a terminal
    std::set<int> m_held_codes;
    std::set<int> m_held_keysyms;
    int m_output_depth { 0 };
    std::vector<int> m_neutralised; // the user's modifiers let go for the output now
};

}

void set_portal_memory(PortalMemory memory)
{
    std::lock_guard lock(g_memory_mutex);
    g_memory = std::move(memory);
}

std::optional<std::string> portal_memory_load(char const* key)
{
    std::lock_guard lock(g_memory_mutex);
    return g_memory.load ? g_memory.load(key) : std::nullopt;
}

void portal_memory_save(char const* key, std::string const& value)
{
    std::lock_guard lock(g_memory_mutex);
    if (g_memory.save)
        g_memory.save(key, value);
}

Result<std::shared_ptr<RemoteDesktopKeyboard>> remote_desktop_keyboard(Capabilities const& capabilities,
    std::chrono::milliseconds bound)
{
    std::lock_guard lock(g_session_mutex);
    if (g_session && !g_session->closed())
        return std::shared_ptr<RemoteDesktopKeyboard>(g_session);
    if (g_session)
        log::info(kLogTarget, "The remote-desktop session ended; the desktop is asked again");
    g_session.reset();
    if (!capabilities.portal_remote_desktop)
        return Error("Text cannot be typed into Wayland windows: the desktop offers no remote-desktop portal");
    // The main loop must not stop for a dialog: the pages' commands would get no answer while
    // it is open. The paste readies the session on its own thread before any key.
    if (g_main_context_is_owner(g_main_context_default()))
        return Error("Typing needs the desktop's permission first, and it is not asked on the main thread");
    auto started = start_session(capabilities.portal_remote_desktop, bound);
    if (!started) {
        log::warn(kLogTarget, "{}", started.error().message());
        return started.error();
    }
    g_session = std::move(started).value();
    return std::shared_ptr<RemoteDesktopKeyboard>(g_session);
}

Result<std::unique_ptr<input::InputSimulator>> open_portal_keyboard_simulator(Capabilities const& capabilities)
{
    if (!capabilities.portal_remote_desktop)
        return Error("Text cannot be typed into Wayland windows: the desktop offers no remote-desktop portal");
    auto layout = TRY(layout_keys(capabilities.display));
    std::shared_ptr<clipboard::Clipboard> clipboard;
    if (capabilities.data_control) {
        auto started = start_data_control_clipboard({ .display = capabilities.display });
        if (started)
            clipboard = std::move(started).value();
        else
            log::warn(kLogTarget, "Characters outside the keyboard layout cannot be pasted: {}", started.error().message());
    }
    return std::unique_ptr<input::InputSimulator>(
        std::make_unique<PortalKeyboardSimulator>(capabilities, std::move(layout), std::move(clipboard)));
}

}
