/*
 * Checks the texts of hotkeys in both directions: parsing what a user types, the display form, the
 * debug form and the error messages. Most tests are tables of an input and its exact text. A round
 * trip over the whole key range then ties parser and formatter together, so a change to a name in
 * one of them has to be matched in the other.
 */
#include "vesko-keys/hotkey/hotkey.hpp"

#include <gtest/gtest.h>

using namespace vesko::keys;
using M = Modifiers;

namespace {

// Turns success and failure into one string, so a single table can hold both. The prefix keeps an
// error apart from a display form.
std::string parse_text(std::string_view input)
{
    auto parsed = parse_hotkey(input);
    if (!parsed)
        return "error: " + parsed.error().message();
    return format_hotkey(*parsed);
}

}

TEST(HotkeyStrings, ParseDisplayAndErrorTexts)
{
    struct Case {
        std::string_view input;
        std::string_view shown; // display form, or "error: " and the error's text
    };
    // The plus sign always separates, and empty pieces are skipped: "ctrl+" gives Ctrl, while
    // "ctrl+keypad+" fails on "keypad". Spaces are dropped at the ends of the whole text, but a
    // space before a plus makes "shift +a" fail. Once a key is found, any further piece is an
    // error, even a modifier, as in "a + ctrl". Naming both sides equals naming none, so
    // "lctrl+rctrl+x" shows as Ctrl+X.
    Case const cases[] = {
        { "ctrl+space", "Ctrl+Space" },
        { "Ctrl+Shift+A", "Ctrl+Shift+A" },
        { "lctrl+a", "CtrlLeft+A" },
        { "alt+win+d", "Opt+Cmd+D" },
        { "CTRL+ALT+DEL", "Ctrl+Opt+ForwardDelete" },
        { "backspace", "Delete" },
        { "ctrl", "Ctrl" },
        { "ctrl+", "Ctrl" },
        { "a", "A" },
        { "altgr+e", "OptRight+E" },
        { "fn+f1", "Fn+F1" },
        { "\u82f1\u6570", "Eisu" },
        { "\u00a7", "\u00a7" },
        { "KEYPAD.", "KeypadDecimal" },
        { "ctrl_left+shift_right+f5", "CtrlLeft+ShiftRight+F5" },
        { "lctrl+rctrl+x", "Ctrl+X" },
        { "  shift+enter  ", "Shift+Return" },
        { "shift +a", "error: Unknown key: shift" },
        { "", "error: Hotkey cannot be empty (must have at least a key or modifiers)" },
        { "   ", "error: Hotkey cannot be empty (must have at least a key or modifiers)" },
        { "+", "error: Hotkey cannot be empty (must have at least a key or modifiers)" },
        { "++", "error: Hotkey cannot be empty (must have at least a key or modifiers)" },
        { "a+b", "error: Invalid hotkey format: Multiple keys specified: already have a key, found 'b'" },
        { "a+xyz", "error: Invalid hotkey format: Multiple keys specified: already have a key, found 'xyz'" },
        { "a + ctrl", "error: Invalid hotkey format: Multiple keys specified: already have a key, found ' ctrl'" },
        { "xyz", "error: Unknown key: xyz" },
        { "ctrl + a", "error: Unknown key: ctrl" },
        { "ctrl+keypad+", "error: Unknown key: keypad" },
        { "(none)", "error: Unknown key: (none)" },
        { "Ctrl+XyZ", "error: Unknown key: XyZ" },
        // The Kelvin sign lower-cases to "k": full Unicode lower-casing, not ASCII only.
        { "ctrl+\u212a", "Ctrl+K" },
    };
    // The quotes in the failure text make blank and space-padded inputs visible.
    for (auto const& c : cases)
        EXPECT_EQ(parse_text(c.input), c.shown) << '"' << c.input << '"';
}

TEST(HotkeyStrings, ParsedValues)
{
    auto parsed = parse_hotkey("CTRL+ALT+DEL");
    ASSERT_TRUE(parsed);
    // A modifier without a side sets both its left and right bits, which is why "ctrl+a" and
    // "lctrl+a" differ below.
    EXPECT_EQ(parsed->modifiers.bits, M::CTRL | M::OPT);
    EXPECT_EQ(parsed->key, Key::ForwardDelete);
    EXPECT_EQ(parse_hotkey("ctrl+a")->modifiers, parse_hotkey("control+a")->modifiers);
    EXPECT_NE(parse_hotkey("ctrl+a")->modifiers, parse_hotkey("lctrl+a")->modifiers);
    EXPECT_EQ(parse_hotkey("fn+f1")->modifiers.bits, M::FN);
    EXPECT_EQ(parse_hotkey("a+b").error().kind, KeyHookError::Kind::InvalidFormat);
    // The payload is the bare piece that failed; the words around it are added when the message is
    // built.
    EXPECT_EQ(parse_hotkey("xyz").error().payload, "xyz");
}

TEST(HotkeyStrings, EveryDisplayFormParsesBack)
{
    for (int number = 0; number < kKeyCount; ++number) {
        auto const key = static_cast<Key>(number);
        // No modifiers, a two-sided one, single sides, a mix with Fn, and all nine flags at once
        // (0x1ff).
        for (std::uint32_t bits : { 0u, M::CTRL, M::CTRL_LEFT | M::SHIFT_RIGHT, M::OPT | M::CMD_LEFT | M::FN, 0x1ffu }) {
            Hotkey const hotkey { M { bits }, key };
            auto back = parse_hotkey(format_hotkey(hotkey));
            // Stops here on failure, since the next line reads the parsed value.
            ASSERT_TRUE(back) << format_hotkey(hotkey) << ": " << back.error().message();
            EXPECT_EQ(*back, hotkey) << format_hotkey(hotkey);
        }
    }
    auto back = parse_hotkey(format_hotkey({ M { M::SHIFT_LEFT | M::OPT }, std::nullopt }));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->modifiers.bits, M::SHIFT_LEFT | M::OPT);
    // The empty hotkey is only formatted: "(none)" is refused by the parser, as the first table
    // shows.
    EXPECT_EQ(format_hotkey({}), "(none)");
}

TEST(HotkeyStrings, DebugForms)
{
    struct Case {
        // Owns its text, so that strings built while the table is filled live on through the loop.
        std::string shown;
        std::string_view expected;
    };
    // Flags are listed from the lowest bit up, whatever order they were combined in. Bits without
    // a name follow as one hex number, as in 0x400 after FN, and no bits at all give 0x0.
    Case const cases[] = {
        { debug_text(Hotkey { M { M::SHIFT_LEFT | M::CTRL_LEFT }, Key::Space }),
            "Hotkey { modifiers: Modifiers(SHIFT_LEFT | CTRL_LEFT), key: Some(Space) }" },
        { debug_text(Hotkey {}), "Hotkey { modifiers: Modifiers(0x0), key: None }" },
        { debug_text(M { 0x200 }), "Modifiers(0x200)" },
        { debug_text(M { M::CTRL }), "Modifiers(CTRL_LEFT | CTRL_RIGHT)" },
        { debug_text(M { M::CTRL_LEFT | M::FN | 0x400 }), "Modifiers(CTRL_LEFT | FN | 0x400)" },
        { debug_text(M { 0x1ff }),
            "Modifiers(CMD_LEFT | SHIFT_LEFT | CTRL_LEFT | OPT_LEFT | FN | CMD_RIGHT | SHIFT_RIGHT | CTRL_RIGHT | OPT_RIGHT)" },
        { debug_text(HotkeyId { 7 }), "HotkeyId(7)" },
        { std::string(key_variant_name(Key::LeftArrow)), "LeftArrow" },
        { std::string(key_names(Key::LeftArrow)), "Left" },
        { std::string(key_variant_name(Key::MouseX2)), "MouseX2" },
        { debug_text(Hotkey { M { M::CTRL_LEFT }, Key::A }, true),
            "Hotkey {\n    modifiers: Modifiers(\n        CTRL_LEFT,\n    ),\n    key: Some(\n        A,\n    ),\n}" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.shown, c.expected);
    // Pins a few key numbers, so that a key inserted in the middle of the enum is noticed.
    EXPECT_EQ(static_cast<int>(Key::MouseX2), 125);
    EXPECT_EQ(static_cast<int>(Key::Space), 64);
    EXPECT_EQ(static_cast<int>(Key::Keypad0), 96);
}

TEST(HotkeyStrings, ErrorTexts)
{
    using K = KeyHookError::Kind;
    struct Case {
        KeyHookError error;
        std::string_view text;
    };
    // The fields are kind, payload and id. Only the not-found text uses the id; the poisoned and
    // timeout texts need neither.
    Case const cases[] = {
        { { K::HotkeyNotFound, {}, HotkeyId { 3 } }, "Hotkey with id HotkeyId(3) not found" },
        { { K::AlreadyRegistered, "Ctrl+Space (id: HotkeyId(0))", {} },
            "Hotkey already registered: Ctrl+Space (id: HotkeyId(0))" },
        { { K::MutexPoisoned, {}, {} }, "Internal error: Mutex poisoned" },
        { { K::Platform, "no display", {} }, "Platform error: no display" },
        { { K::Timeout, {}, {} }, "Operation timed out" },
        { { K::UnknownModifier, "hyper", {} }, "Unknown modifier: hyper" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_error(c.error), c.text);
}
