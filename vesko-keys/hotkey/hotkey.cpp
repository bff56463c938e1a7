/*
 * Turns hotkey text into a Hotkey and back, and writes the error and debug texts. Two constant
 * tables, each built on first use, hold the words: parse_hotkey cuts the text at '+', lower-cases
 * the parts and looks them up first among the modifiers, then among the keys. A key's number is
 * its row in the key table, so words are found by search and names by index. A non-empty hotkey
 * made of the named flags and keys survives format_hotkey and parse_hotkey unchanged, because each
 * display name, lower-cased, is also a parser word.
 */
#include "vesko-keys/hotkey/hotkey.hpp"

#include "utils/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <array>
#include <vector>

namespace vesko::keys {

namespace {

// One row of the key table. The row does not store its Key: its position is the key's number.
struct KeyInfo {
    // Enumerator name, used in the debug texts; it can differ from the display name, as LeftArrow
    // does from "Left".
    std::string variant;
    std::string display;
    // Must be lower case, since the parser lower-cases its input and then compares for equality; a
    // capital here would never match.
    std::vector<std::string> words;
};

void add(std::vector<KeyInfo>& table, std::string variant, std::string display, std::vector<std::string> words)
{
    table.push_back({ std::move(variant), std::move(display), std::move(words) });
}

// Rows must stand in the order of the Key enumeration, because key_for_word casts a row index to
// Key and the name functions index by key. The letters take rows 0-25, the digits 26-35, the media
// keys 36-39 and F1 row 40; a row added or moved here without the same change to Key shifts the
// meaning of those after it.
std::vector<KeyInfo> build_key_table()
{
    std::vector<KeyInfo> t;
    t.reserve(kKeyCount);
    for (char c = 'A'; c <= 'Z'; ++c)
        add(t, std::string(1, c), std::string(1, c), { std::string(1, static_cast<char>(c - 'A' + 'a')) });
    // The bare digit means the top-row key: "3" and "num3" give Num3, while the keypad's digit has
    // to be written "keypad3".
    for (int d = 0; d <= 9; ++d)
        add(t, fmt::format("Num{}", d), std::to_string(d), { std::to_string(d), fmt::format("num{}", d) });
    add(t, "PlayPause", "PlayPause", { "playpause" });
    add(t, "Stop", "Stop", { "stop" });
    add(t, "PrevTrack", "PrevTrack", { "prevtrack" });
    add(t, "NextTrack", "NextTrack", { "nexttrack" });
    for (int f = 1; f <= 24; ++f)
        add(t, fmt::format("F{}", f), fmt::format("F{}", f), { fmt::format("f{}", f) });
    add(t, "Space", "Space", { "space" });
    add(t, "Return", "Return", { "return", "enter" });
    add(t, "Tab", "Tab", { "tab" });
    add(t, "Escape", "Escape", { "escape", "esc" });
    // "delete" is the backspace key here, while "del" is ForwardDelete, so the short and the long
    // word name different keys.
    add(t, "Delete", "Delete", { "delete", "backspace" });
    add(t, "ForwardDelete", "ForwardDelete", { "forwarddelete", "del" });
    add(t, "Insert", "Insert", { "insert", "ins" });
    add(t, "Pause", "Pause", { "pause", "break" });
    add(t, "Home", "Home", { "home" });
    add(t, "End", "End", { "end" });
    add(t, "PageUp", "PageUp", { "pageup" });
    add(t, "PageDown", "PageDown", { "pagedown" });
    add(t, "LeftArrow", "Left", { "left", "leftarrow" });
    add(t, "RightArrow", "Right", { "right", "rightarrow" });
    add(t, "UpArrow", "Up", { "up", "uparrow" });
    add(t, "DownArrow", "Down", { "down", "downarrow" });
    add(t, "Minus", "-", { "-", "minus" });
    add(t, "Equal", "=", { "=", "equal", "equals" });
    add(t, "LeftBracket", "[", { "[", "leftbracket" });
    add(t, "RightBracket", "]", { "]", "rightbracket" });
    add(t, "Backslash", "\\", { "\\", "backslash" });
    add(t, "Semicolon", ";", { ";", "semicolon" });
    add(t, "Quote", "'", { "'", "quote" });
    add(t, "Comma", ",", { ",", "comma" });
    add(t, "Period", ".", { ".", "period" });
    add(t, "Slash", "/", { "/", "slash" });
    add(t, "Grave", "`", { "`", "grave", "backtick" });
    add(t, "Section", "\u00a7", { "\u00a7", "section" });
    add(t, "JisYen", "\u00a5", { "\u00a5", "yen", "jisyen" });
    add(t, "JisUnderscore", "JisUnderscore", { "jisunderscore" });
    add(t, "JisEisu", "Eisu", { "eisu", "jiseisu", "\u82f1\u6570" });
    add(t, "JisKana", "Kana", { "kana", "jiskana", "\u304b\u306a" });
    for (int d = 0; d <= 9; ++d)
        add(t, fmt::format("Keypad{}", d), fmt::format("Keypad{}", d), { fmt::format("keypad{}", d) });
    add(t, "KeypadDecimal", "KeypadDecimal", { "keypaddecimal", "keypad." });
    add(t, "KeypadMultiply", "KeypadMultiply", { "keypadmultiply", "keypad*" });
    // Has no symbol word like its neighbours: parse_hotkey cuts at '+', so "keypad+" would arrive
    // as "keypad" and an empty part.
    add(t, "KeypadPlus", "KeypadPlus", { "keypadplus" });
    add(t, "KeypadClear", "KeypadClear", { "keypadclear" });
    add(t, "KeypadDivide", "KeypadDivide", { "keypaddivide", "keypad/" });
    add(t, "KeypadEnter", "KeypadEnter", { "keypadenter" });
    add(t, "KeypadMinus", "KeypadMinus", { "keypadminus", "keypad-" });
    add(t, "KeypadEquals", "KeypadEquals", { "keypadequals", "keypad=" });
    add(t, "KeypadComma", "KeypadComma", { "keypadcomma", "keypad," });
    add(t, "CapsLock", "CapsLock", { "capslock", "caps" });
    add(t, "ScrollLock", "ScrollLock", { "scrolllock", "scroll" });
    add(t, "NumLock", "NumLock", { "numlock" });
    add(t, "PrintScreen", "PrintScreen", { "printscreen", "prtsc", "sysrq" });
    add(t, "ContextMenu", "ContextMenu", { "contextmenu", "menu", "apps", "application" });
    add(t, "Dictation", "Dictation", { "dictation", "voice", "globe" });
    add(t, "MouseLeft", "MouseLeft", { "mouseleft", "leftclick", "mouse1", "lmb" });
    add(t, "MouseRight", "MouseRight", { "mouseright", "rightclick", "mouse2", "rmb" });
    add(t, "MouseMiddle", "MouseMiddle", { "mousemiddle", "middleclick", "mouse3", "mmb" });
    add(t, "MouseX1", "MouseX1", { "mousex1", "xbutton1", "mouse4", "back" });
    add(t, "MouseX2", "MouseX2", { "mousex2", "xbutton2", "mouse5", "forward" });
    return t;
}

// The static local is built once, even when several threads ask first, and is not changed
// afterwards. The string views that key_names and key_variant_name return point into it and rely
// on that.
std::vector<KeyInfo> const& key_table()
{
    static std::vector<KeyInfo> const table = build_key_table();
    return table;
}

// The views point at string literals, so the words need no owner.
struct ModifierWords {
    std::uint32_t flags;
    std::vector<std::string_view> words;
};

// A word without a side carries both bits of its family, which modifiers_match reads as "either
// side": "ctrl" gives 0x84, "lctrl" 0x4 and "rctrl" 0x80.
std::vector<ModifierWords> const& modifier_table()
{
    using M = Modifiers;
    static std::vector<ModifierWords> const table = {
        { M::CMD, { "cmd", "win", "meta", "super", "command", "windows" } },
        { M::CMD_LEFT, { "lcmd", "cmdleft", "cmd_left", "lcommand", "commandleft", "command_left", "winleft", "win_left",
                           "windowsleft", "windows_left", "metaleft", "meta_left", "superleft", "super_left" } },
        { M::CMD_RIGHT, { "rcmd", "cmdright", "cmd_right", "rcommand", "commandright", "command_right", "winright",
                            "win_right", "windowsright", "windows_right", "metaright", "meta_right", "superright",
                            "super_right" } },
        { M::SHIFT, { "shift" } },
        { M::SHIFT_LEFT, { "lshift", "shiftleft", "shift_left" } },
        { M::SHIFT_RIGHT, { "rshift", "shiftright", "shift_right" } },
        { M::CTRL, { "ctrl", "control" } },
        { M::CTRL_LEFT, { "lctrl", "ctrlleft", "ctrl_left", "lcontrol", "controlleft", "control_left" } },
        { M::CTRL_RIGHT, { "rctrl", "ctrlright", "ctrl_right", "rcontrol", "controlright", "control_right" } },
        { M::OPT, { "opt", "alt", "option" } },
        { M::OPT_LEFT, { "lopt", "lalt", "optleft", "opt_left", "altleft", "alt_left", "loption", "optionleft",
                           "option_left" } },
        { M::OPT_RIGHT, { "ropt", "ralt", "altgr", "optright", "opt_right", "altright", "alt_right", "roption",
                            "optionright", "option_right" } },
        { M::FN, { "fn", "function" } },
    };
    return table;
}

// The debug form's flag names, in the order they are tried.
struct FlagName {
    std::string_view name;
    std::uint32_t bits;
};
// The single sides stand before the unions, so flag_text names physical keys first.
constexpr std::array<FlagName, 13> kFlagNames { {
    { "CMD_LEFT", Modifiers::CMD_LEFT },
    { "SHIFT_LEFT", Modifiers::SHIFT_LEFT },
    { "CTRL_LEFT", Modifiers::CTRL_LEFT },
    { "OPT_LEFT", Modifiers::OPT_LEFT },
    { "FN", Modifiers::FN },
    { "CMD_RIGHT", Modifiers::CMD_RIGHT },
    { "SHIFT_RIGHT", Modifiers::SHIFT_RIGHT },
    { "CTRL_RIGHT", Modifiers::CTRL_RIGHT },
    { "OPT_RIGHT", Modifiers::OPT_RIGHT },
    { "CMD", Modifiers::CMD },
    { "SHIFT", Modifiers::SHIFT },
    { "CTRL", Modifiers::CTRL },
    { "OPT", Modifiers::OPT },
} };

// Names the set bits, joined by " | ", and appends what no name covers in hexadecimal: 0x201
// becomes "CMD_LEFT | 0x200".
std::string flag_text(Modifiers modifiers)
{
    if (modifiers.empty())
        return "0x0";
    std::string text;
    // Bits not yet named. Clearing them after each match keeps a union from repeating its sides:
    // 0x84 gives "CTRL_LEFT | CTRL_RIGHT" without a further "CTRL".
    std::uint32_t remaining = modifiers.bits;
    for (auto const& flag : kFlagNames) {
        if (modifiers.contains(flag.bits) && (remaining & flag.bits) != 0) {
            if (!text.empty())
                text += " | ";
            text += flag.name;
            remaining &= ~flag.bits;
        }
    }
    if (remaining != 0) {
        if (!text.empty())
            text += " | ";
        text += fmt::format("0x{:x}", remaining);
    }
    return text;
}

// Leaves the id at its default, so this suits the kinds that carry a payload or nothing.
KeyHookError error(KeyHookError::Kind kind, std::string payload = {})
{
    return KeyHookError { kind, std::move(payload), {} };
}

}

// Goes through UTF-16 because ICU lower-cases its own string type. The root locale keeps the
// result the same on each machine; under Turkish rules "I" would become a dotless i and "INSERT"
// would no longer match "insert".
std::string lower_case(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string lowered;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    return lowered;
}

// Expects a word already trimmed and lower-cased: "Space" finds nothing, "space" does. The row
// index is the result, which is why the table's order matters.
std::optional<Key> key_for_word(std::string_view word)
{
    auto const& table = key_table();
    for (std::size_t i = 0; i < table.size(); ++i)
        for (auto const& candidate : table[i].words)
            if (candidate == word)
                return static_cast<Key>(i);
    return std::nullopt;
}

// Zero can serve as "not a modifier" because each row of the table has at least one bit set.
std::uint32_t modifiers_for_word(std::string_view word)
{
    for (auto const& entry : modifier_table())
        for (auto candidate : entry.words)
            if (candidate == word)
                return entry.flags;
    return 0;
}

// Takes the parts from left to right and stops at the first error. "Ctrl+Shift+A" collects 0x84,
// then 0x42, giving modifiers 0xC6 and the key A. Modifiers may also follow the key, so "a+ctrl"
// equals "ctrl+a".
KeyResult<Hotkey> parse_hotkey(std::string_view text)
{
    auto const trimmed = korvid::utils::trim_unicode_white_space(text);
    if (trimmed.empty())
        return error(KeyHookError::Kind::EmptyHotkey);
    Hotkey hotkey;
    std::size_t start = 0;
    for (;;) {
        auto const plus = trimmed.find('+', start);
        auto const part = trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        // Empty parts are skipped, so "ctrl++a" reads as "ctrl+a" and "ctrl+" as ctrl alone.
        if (!part.empty()) {
            // Modifier words are matched untrimmed, key words trimmed: "ctrl + a" names the key "ctrl".
            if (auto const flags = modifiers_for_word(lower_case(part))) {
                // Flags are merged, so repeating a modifier is harmless and "lctrl+ctrl" ends up
                // as plain "ctrl".
                hotkey.modifiers = hotkey.modifiers.with(flags);
            } else if (hotkey.key) {
                // Decided before the word is looked up: "a+xyz" reports a second key, not an
                // unknown one.
                return error(KeyHookError::Kind::InvalidFormat,
                    fmt::format("Multiple keys specified: already have a key, found '{}'", part));
            } else {
                // A part made of spaces is not empty above but trims to nothing here, so "ctrl+
                // +a" ends as UnknownKey with an empty payload.
                auto const word = korvid::utils::trim_unicode_white_space(part);
                auto key = key_for_word(lower_case(word));
                if (!key)
                    return error(KeyHookError::Kind::UnknownKey, std::string(word));
                hotkey.key = key;
            }
        }
        if (plus == std::string_view::npos)
            break;
        // After a trailing '+' this equals the text's length, which find and substr both accept;
        // the last part is then empty.
        start = plus + 1;
    }
    // Reached with nothing collected when the text holds just separators, such as "+".
    if (hotkey.modifiers.empty() && !hotkey.key)
        return error(KeyHookError::Kind::EmptyHotkey);
    return hotkey;
}

// The order is fixed as Ctrl, Opt, Shift, Cmd, Fn, whatever order the user typed, so equal
// modifiers give equal text.
std::string format_modifiers(Modifiers modifiers)
{
    struct Family {
        std::uint32_t left, right;
        std::string_view both_name, left_name, right_name;
    };
    static constexpr std::array<Family, 4> families { {
        { Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "Ctrl", "CtrlLeft", "CtrlRight" },
        { Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "Opt", "OptLeft", "OptRight" },
        { Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "Shift", "ShiftLeft", "ShiftRight" },
        { Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "Cmd", "CmdLeft", "CmdRight" },
    } };
    std::string text;
    auto append = [&](std::string_view name) {
        if (!text.empty())
            text += '+';
        text += name;
    };
    for (auto const& family : families) {
        // Both sides must be tested first, since each single-side test would also pass then: 0x84
        // gives "Ctrl", 0x4 "CtrlLeft".
        if (modifiers.contains(family.left | family.right))
            append(family.both_name);
        else if (modifiers.contains(family.left))
            append(family.left_name);
        else if (modifiers.contains(family.right))
            append(family.right_name);
    }
    if (modifiers.contains(Modifiers::FN))
        append("Fn");
    return text;
}

std::string format_hotkey(Hotkey const& hotkey)
{
    auto const mods = format_modifiers(hotkey.modifiers);
    if (hotkey.key && !mods.empty())
        return fmt::format("{}+{}", mods, key_names(*hotkey.key));
    if (hotkey.key)
        return std::string(key_names(*hotkey.key));
    if (!mods.empty())
        return mods;
    // Stands for a hotkey with neither part, a value parse_hotkey does not return; this text does
    // not parse back.
    return "(none)";
}

// The index is not checked, so the key must be below kKeyCount. Numbers from outside go through
// key_from_number first, which turns 255 into no key.
std::string_view key_names(Key key) { return key_table()[static_cast<std::size_t>(key)].display; }

std::string_view key_variant_name(Key key) { return key_table()[static_cast<std::size_t>(key)].variant; }

std::string KeyHookError::message() const { return format_error(*this); }

// The payload appears just for the kinds whose text has a place for it; HotkeyNotFound prints the
// id instead.
std::string format_error(KeyHookError const& e)
{
    using K = KeyHookError::Kind;
    switch (e.kind) {
    case K::Io: return fmt::format("IO error: {}", e.payload);
    case K::AccessibilityDenied:
        return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
               "Accessibility";
    case K::EventTapFailed: return fmt::format("Failed to create event tap: {}", e.payload);
    case K::RunLoopSourceFailed: return "Failed to create run loop source";
    case K::HotkeyNotFound: return fmt::format("Hotkey with id {} not found", debug_text(e.id));
    case K::AlreadyRegistered: return fmt::format("Hotkey already registered: {}", e.payload);
    case K::EventLoopNotRunning: return "Event loop not running";
    case K::Timeout: return "Operation timed out";
    case K::RecordingFailed: return "Failed to start recording";
    case K::Platform: return fmt::format("Platform error: {}", e.payload);
    case K::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case K::InvalidFormat: return fmt::format("Invalid hotkey format: {}", e.payload);
    case K::UnknownKey: return fmt::format("Unknown key: {}", e.payload);
    case K::UnknownModifier: return fmt::format("Unknown modifier: {}", e.payload);
    case K::MutexPoisoned: return "Internal error: Mutex poisoned";
    }
    // Reached for a kind outside the enumeration; a new kind needs its own case above, or its
    // message is empty.
    return {};
}

std::string debug_text(Modifiers modifiers) { return fmt::format("Modifiers({})", flag_text(modifiers)); }

// The plain form of "ctrl+space" is "Hotkey { modifiers: Modifiers(CTRL_LEFT | CTRL_RIGHT), key:
// Some(Space) }"; the alternate form spreads the same content over indented lines. Doubled braces
// in the format strings print as single ones.
std::string debug_text(Hotkey const& hotkey, bool alternate)
{
    if (!alternate) {
        auto key = hotkey.key ? fmt::format("Some({})", key_variant_name(*hotkey.key)) : std::string("None");
        return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", debug_text(hotkey.modifiers), key);
    }
    auto key = hotkey.key ? fmt::format("Some(\n        {},\n    )", key_variant_name(*hotkey.key)) : std::string("None");
    // Uses flag_text rather than debug_text, because the "Modifiers(" wrapper is laid out over
    // lines here.
    return fmt::format("Hotkey {{\n    modifiers: Modifiers(\n        {},\n    ),\n    key: {},\n}}",
        flag_text(hotkey.modifiers), key);
}

std::string debug_text(HotkeyId id) { return fmt::format("HotkeyId({})", id.value); }

}
