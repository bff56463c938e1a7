/*
 * Translates X11 key symbols, keycodes and buttons into the library's keys and modifier side
 * flags, and back again. `Keymap::load` reads the server's mapping into tables indexed by keycode,
 * using the unshifted symbol of the first layout group; a code gets a modifier flag or a key, not
 * both. The other `Keymap` methods here only scan those tables and make no X calls, so their
 * answers are as old as the last `load`, and a changed mapping needs another one.
 */
#include "vesko-keys/x11/keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>

namespace vesko::keys::x11 {

namespace {

// evdev codes of the punctuation keys, which X11 numbers 8 higher.
struct PhysicalKey {
    unsigned evdev;
    Key key;
};
constexpr PhysicalKey kPhysicalPunctuation[] = {
    { 12, Key::Minus }, { 13, Key::Equal }, { 26, Key::LeftBracket }, { 27, Key::RightBracket },
    { 43, Key::Backslash }, { 39, Key::Semicolon }, { 40, Key::Quote }, { 51, Key::Comma },
    { 52, Key::Period }, { 53, Key::Slash }, { 41, Key::Grave }, { 86, Key::Section },
};

// Covers the ASCII and Latin-1 punctuation ranges, plus dead accents and the German and Nordic
// letters that some layouts put on punctuation keys. Digits and plain letters are left out, so
// those follow the layout and not the position.
bool is_punctuation_keysym(unsigned long keysym)
{
    return (keysym >= 0x21 && keysym <= 0x2f) || (keysym >= 0x3a && keysym <= 0x40) || (keysym >= 0x5b && keysym <= 0x60)
        || (keysym >= 0x7b && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xbf) || keysym == XK_dead_grave
        || keysym == XK_dead_acute || keysym == XK_dead_circumflex || keysym == XK_dead_diaeresis || keysym == XK_ssharp
        || keysym == XK_odiaeresis || keysym == XK_adiaeresis || keysym == XK_udiaeresis || keysym == XK_less;
}

}

std::uint32_t modifier_flag_for_keysym(unsigned long keysym)
{
    switch (keysym) {
    case XK_Shift_L: return Modifiers::SHIFT_LEFT;
    case XK_Shift_R: return Modifiers::SHIFT_RIGHT;
    case XK_Control_L: return Modifiers::CTRL_LEFT;
    case XK_Control_R: return Modifiers::CTRL_RIGHT;
    // Meta shares Alt's flags and Hyper shares Super's, so a hotkey cannot tell the two of a pair
    // apart.
    case XK_Alt_L:
    case XK_Meta_L: return Modifiers::OPT_LEFT;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return Modifiers::OPT_RIGHT; // AltGr
    case XK_Super_L:
    case XK_Hyper_L: return Modifiers::CMD_LEFT;
    case XK_Super_R:
    case XK_Hyper_R: return Modifiers::CMD_RIGHT;
    default: return 0;
    }
}

std::optional<Key> key_for_keysym(unsigned long keysym, unsigned keycode)
{
    // For punctuation the position wins over the symbol. A German layout has ö on keycode 47, and
    // 47 - 8 = 39 gives Semicolon. A symbol at an unlisted position, such as & on the French 1 key
    // (keycode 10, evdev 2), falls through to the tests by symbol. The check against 8 keeps the
    // unsigned subtraction from wrapping.
    if (is_punctuation_keysym(keysym) && keycode >= 8) {
        for (auto const& physical : kPhysicalPunctuation)
            if (physical.evdev == keycode - 8)
                return physical.key;
    }
    // This and the next four range tests add an offset to the first enumerator: `c` is 2 past `a`,
    // so it becomes `Key::A` + 2. The enumerators of `Key` must therefore stay consecutive and in
    // the same order as the key symbols.
    if (keysym >= XK_a && keysym <= XK_z)
        return static_cast<Key>(static_cast<int>(Key::A) + static_cast<int>(keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z)
        return static_cast<Key>(static_cast<int>(Key::A) + static_cast<int>(keysym - XK_A));
    if (keysym >= XK_0 && keysym <= XK_9)
        return static_cast<Key>(static_cast<int>(Key::Num0) + static_cast<int>(keysym - XK_0));
    if (keysym >= XK_F1 && keysym <= XK_F24)
        return static_cast<Key>(static_cast<int>(Key::F1) + static_cast<int>(keysym - XK_F1));
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return static_cast<Key>(static_cast<int>(Key::Keypad0) + static_cast<int>(keysym - XK_KP_0));
    switch (keysym) {
    case XF86XK_AudioPlay:
    case XF86XK_AudioPause: return Key::PlayPause;
    case XF86XK_AudioStop: return Key::Stop;
    case XF86XK_AudioPrev: return Key::PrevTrack;
    case XF86XK_AudioNext: return Key::NextTrack;
    case XK_space: return Key::Space;
    case XK_Return: return Key::Return;
    case XK_Tab:
    case XK_ISO_Left_Tab: return Key::Tab;
    case XK_Escape: return Key::Escape;
    // `Key::Delete` is the Backspace key here; the key X11 calls Delete is `ForwardDelete`.
    case XK_BackSpace: return Key::Delete;
    case XK_Delete: return Key::ForwardDelete;
    case XK_Insert: return Key::Insert;
    case XK_Pause:
    case XK_Break: return Key::Pause;
    case XK_Home: return Key::Home;
    case XK_End: return Key::End;
    case XK_Prior: return Key::PageUp;
    case XK_Next: return Key::PageDown;
    case XK_Left: return Key::LeftArrow;
    case XK_Right: return Key::RightArrow;
    case XK_Up: return Key::UpArrow;
    case XK_Down: return Key::DownArrow;
    // The punctuation symbols from here to `XK_section` are reached only when the keycode matched
    // no listed position.
    case XK_minus: return Key::Minus;
    case XK_equal: return Key::Equal;
    case XK_bracketleft: return Key::LeftBracket;
    case XK_bracketright: return Key::RightBracket;
    case XK_backslash: return Key::Backslash;
    case XK_semicolon: return Key::Semicolon;
    case XK_apostrophe: return Key::Quote;
    case XK_comma: return Key::Comma;
    case XK_period: return Key::Period;
    case XK_slash: return Key::Slash;
    case XK_grave: return Key::Grave;
    case XK_section: return Key::Section;
    case XK_yen: return Key::JisYen;
    case XK_Eisu_toggle: return Key::JisEisu;
    case XK_Hiragana_Katakana:
    case XK_Katakana: return Key::JisKana;
    // The keypad's navigation symbols are its digits with Num Lock off.
    case XK_KP_Insert: return Key::Keypad0;
    case XK_KP_End: return Key::Keypad1;
    case XK_KP_Down: return Key::Keypad2;
    case XK_KP_Next: return Key::Keypad3;
    case XK_KP_Left: return Key::Keypad4;
    case XK_KP_Begin: return Key::Keypad5;
    case XK_KP_Right: return Key::Keypad6;
    case XK_KP_Home: return Key::Keypad7;
    case XK_KP_Up: return Key::Keypad8;
    case XK_KP_Prior: return Key::Keypad9;
    case XK_KP_Delete:
    case XK_KP_Decimal: return Key::KeypadDecimal;
    case XK_KP_Multiply: return Key::KeypadMultiply;
    case XK_KP_Add: return Key::KeypadPlus;
    case XK_Clear: return Key::KeypadClear;
    case XK_KP_Divide: return Key::KeypadDivide;
    case XK_KP_Enter: return Key::KeypadEnter;
    case XK_KP_Subtract: return Key::KeypadMinus;
    case XK_KP_Equal: return Key::KeypadEquals;
    case XK_KP_Separator: return Key::KeypadComma;
    case XK_Caps_Lock: return Key::CapsLock;
    case XK_Scroll_Lock: return Key::ScrollLock;
    case XK_Num_Lock: return Key::NumLock;
    case XK_Print:
    case XK_Sys_Req: return Key::PrintScreen;
    case XK_Menu: return Key::ContextMenu;
    default: return std::nullopt;
    }
}

std::optional<Key> key_for_button(unsigned button)
{
    switch (button) {
    case 1: return Key::MouseLeft;
    case 2: return Key::MouseMiddle;
    case 3: return Key::MouseRight;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt; // 4-7 are the wheel
    }
}

std::optional<unsigned> button_for_key(Key key)
{
    // Searches through `key_for_button`, so the two directions cannot disagree; a button added
    // there must be added to this list too. A key that is not a mouse button gives none.
    for (unsigned button : { 1u, 2u, 3u, 8u, 9u })
        if (key_for_button(button) == key)
            return button;
    return std::nullopt;
}

void Keymap::load(Display* display)
{
    // Cleared first, so that a reload leaves nothing behind for keycodes that have lost their
    // symbol.
    m_classes = {};
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
        auto const keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
        if (keysym == NoSymbol)
            continue;
        auto& entry = m_classes[static_cast<std::size_t>(keycode)];
        entry.modifier_flag = modifier_flag_for_keysym(keysym);
        // A modifier gets no key, which keeps it out of the results of `keycodes_for_key`.
        if (!entry.modifier_flag)
            entry.key = key_for_keysym(keysym, static_cast<unsigned>(keycode));
    }
    m_state_masks = {};
    m_num_lock_mask = 0;
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < map->max_keypermod; ++i) {
                // The map is eight rows (Shift, Lock, Control, Mod1 to Mod5) of `max_keypermod`
                // keycodes, with 0 for an unused slot. With four per row, Mod4 is row 6, takes
                // entries 24 to 27 and has the mask 1 << 6 = 64.
                auto const keycode = map->modifiermap[modifier * map->max_keypermod + i];
                if (keycode == 0)
                    continue;
                m_state_masks[keycode] |= 1u << modifier;
                // Num Lock is found by its symbol because the server may bind it to any row; on
                // Mod2, row 4, the mask is 16.
                if (XkbKeycodeToKeysym(display, keycode, 0, 0) == XK_Num_Lock)
                    m_num_lock_mask |= 1u << modifier;
            }
        XFreeModifiermap(map);
    }
}

std::vector<unsigned> Keymap::state_masks(std::uint32_t side_flags) const
{
    std::vector<unsigned> masks;
    for (unsigned code = 0; code < m_classes.size(); ++code) {
        auto const mask = m_state_masks[code];
        // Each distinct mask is returned once: left and right Shift both on the Shift row give
        // just 1, while Alt on Mod1 and AltGr on Mod5 give 8 and 128. Modifier keys bound to no
        // row have mask 0 and are skipped.
        if ((m_classes[code].modifier_flag & side_flags) != 0 && mask != 0
            && std::find(masks.begin(), masks.end(), mask) == masks.end())
            masks.push_back(mask);
    }
    return masks;
}

std::vector<unsigned> Keymap::keycodes_for_key(Key key) const
{
    std::vector<unsigned> codes;
    for (unsigned code = 0; code < m_classes.size(); ++code)
        if (m_classes[code].key == key)
            codes.push_back(code);
    return codes;
}

std::vector<unsigned> Keymap::keycodes_for_modifier(std::uint32_t flag) const
{
    std::vector<unsigned> codes;
    for (unsigned code = 0; code < m_classes.size(); ++code)
        if (m_classes[code].modifier_flag != 0 && (m_classes[code].modifier_flag & flag) != 0)
            codes.push_back(code);
    return codes;
}

Modifiers Keymap::held_modifiers(char const keys[32]) const
{
    Modifiers held;
    for (unsigned code = 0; code < m_classes.size(); ++code)
        if (m_classes[code].modifier_flag && (keys[code / 8] & (1 << (code % 8))))
            held = held.with(m_classes[code].modifier_flag);
    return held;
}

}
