#pragma once

// The key-hook library's vocabulary: modifier flags with left and right apart, the 126 keys and
// mouse buttons, a hotkey (modifiers and an optional key), the id of a registration and the
// library's one error type. Texts are the library's own: the parser words, the display forms
// and the debug forms that the program writes into its log lines.

#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::keys {

// One bit per physical modifier key; the unions name either side of a family.
struct Modifiers {
    std::uint32_t bits { 0 };

    static constexpr std::uint32_t CMD_LEFT = 0x1;
    static constexpr std::uint32_t SHIFT_LEFT = 0x2;
    static constexpr std::uint32_t CTRL_LEFT = 0x4;
    static constexpr std::uint32_t OPT_LEFT = 0x8;
    static constexpr std::uint32_t FN = 0x10;
    static constexpr std::uint32_t CMD_RIGHT = 0x20;
    static constexpr std::uint32_t SHIFT_RIGHT = 0x40;
    static constexpr std::uint32_t CTRL_RIGHT = 0x80;
    static constexpr std::uint32_t OPT_RIGHT = 0x100;
    static constexpr std::uint32_t CMD = CMD_LEFT | CMD_RIGHT;
    static constexpr std::uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
    static constexpr std::uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
    static constexpr std::uint32_t OPT = OPT_LEFT | OPT_RIGHT;
    // Any Windows key or Alt: the flags whose swallowed press needs the menu mask.
    static constexpr std::uint32_t CMD_OR_OPT = CMD | OPT;

    constexpr bool contains(std::uint32_t flags) const { return (bits & flags) == flags; }
    constexpr bool intersects(std::uint32_t flags) const { return (bits & flags) != 0; }
    constexpr bool empty() const { return bits == 0; }
    constexpr Modifiers with(std::uint32_t flags) const { return { bits | flags }; }
    constexpr Modifiers without(std::uint32_t flags) const { return { bits & ~flags }; }
    bool operator==(Modifiers const&) const = default;
};

// Numbered 0-125 in this order; 255 stands for no key where a key is optional.
enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    PlayPause, Stop, PrevTrack, NextTrack,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
    LeftArrow, RightArrow, UpArrow, DownArrow,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
    Grave, Section, JisYen, JisUnderscore, JisEisu, JisKana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
    KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr int kKeyCount = 126;
inline constexpr std::uint8_t kNoKey = 255;

constexpr std::uint8_t key_number(std::optional<Key> key) { return key ? static_cast<std::uint8_t>(*key) : kNoKey; }
constexpr std::optional<Key> key_from_number(std::uint8_t number)
{
    if (number >= kKeyCount)
        return std::nullopt;
    return static_cast<Key>(number);
}

// A key combination: modifiers only, a key only, or both.
struct Hotkey {
    Modifiers modifiers;
    std::optional<Key> key;
    bool operator==(Hotkey const&) const = default;
};

struct HotkeyHash {
    std::size_t operator()(Hotkey const& hotkey) const
    {
        return (static_cast<std::size_t>(hotkey.modifiers.bits) << 8) | key_number(hotkey.key);
    }
};

// Names one registration in a `HotkeyManager`.
struct HotkeyId {
    std::uint32_t value { 0 };
    auto operator<=>(HotkeyId const&) const = default;
};

// The library's error. Variants after the first four platform ones are produced here; the
// others belong to the library's other platforms and keep their texts.
struct KeyHookError {
    enum class Kind : std::uint8_t {
        Io,
        AccessibilityDenied,
        EventTapFailed,
        RunLoopSourceFailed,
        HotkeyNotFound,
        AlreadyRegistered,
        EventLoopNotRunning,
        Timeout,
        RecordingFailed,
        Platform,
        EmptyHotkey,
        InvalidFormat,
        UnknownKey,
        UnknownModifier,
        MutexPoisoned,
    };
    Kind kind;
    std::string payload;     // the text payload, where the variant has one
    HotkeyId id;             // HotkeyNotFound only
    bool operator==(KeyHookError const&) const = default;

    std::string message() const;
};

// ---- Text forms ----

// A value or the library's error; callers branch on the error's kind.
template<typename T>
using KeyResult = korvid::Result<T, KeyHookError>;

// Hotkey text such as "ctrl+space" to a hotkey; the first error met, in the parser's order.
KeyResult<Hotkey> parse_hotkey(std::string_view text);

std::string format_modifiers(Modifiers);       // "Ctrl+Shift", "CtrlLeft"
std::string format_hotkey(Hotkey const&);      // "Ctrl+Space", "(none)"
std::string_view key_names(Key);               // "Space", "Left", "§"
std::string format_error(KeyHookError const&); // the error's display form

// Debug forms as the program's log lines write them.
std::string_view key_variant_name(Key);          // "Space", "LeftArrow"
std::string debug_text(Modifiers);               // "Modifiers(SHIFT_LEFT | CTRL_LEFT)"
std::string debug_text(Hotkey const&, bool alternate = false);
std::string debug_text(HotkeyId);                // "HotkeyId(3)"

// Full Unicode lower-casing, independent of locale: how the parser compares words.
std::string lower_case(std::string_view text);

// The key a parser word names (lower-case exact match), or none.
std::optional<Key> key_for_word(std::string_view lower_case_word);
// The modifier flags a modifier word names (lower-case exact match), or 0.
std::uint32_t modifiers_for_word(std::string_view lower_case_word);

}
