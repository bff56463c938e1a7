/*
 * Translates between shortcut texts and X11 modifier masks with a main key. Reading splits the
 * text at "+", looks up each trimmed, lower-cased word first as a modifier and then as a key, and
 * demands exactly one key. Writing puts the modifiers in a fixed order before the key name.
 */
#include "shell/shortcut_text.hpp"

#include "utils/utf8.hpp"

#include <X11/X.h>

#include <array>

namespace korvid::shell {

namespace {

struct ModifierWord {
    std::string_view word;
    unsigned mask;
};
constexpr std::array<ModifierWord, 11> kModifierWords { {
    { "ctrl", ControlMask }, { "control", ControlMask }, { "shift", ShiftMask }, { "alt", Mod1Mask },
    { "option", Mod1Mask }, { "super", Mod4Mask }, { "cmd", Mod4Mask }, { "command", Mod4Mask },
    { "win", Mod4Mask }, { "windows", Mod4Mask }, { "meta", Mod4Mask },
} };

}

Result<ShortcutWords> read_shortcut_text(std::string_view text)
{
    ShortcutWords words;
    bool have_key = false;
    std::size_t start = 0;
    // "Ctrl + Shift+A" yields "ctrl", "shift" and "a": the masks 4 and 1 combine to 5, and "a"
    // goes to the key lookup.
    for (;;) {
        auto const plus = text.find('+', start);
        auto const raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        auto const word = vesko::keys::lower_case(utils::trim_unicode_white_space(raw));
        // An empty text, a trailing "+" and a doubled "+" all end here, so the plus key cannot be
        // written as "+" itself.
        if (word.empty())
            return Error::format("empty key name in '{}'", text);
        unsigned mask = 0;
        for (auto const& modifier : kModifierWords)
            if (modifier.word == word)
                mask = modifier.mask;
        if (mask) {
            // Masks are OR-ed, so naming a modifier twice, as in "ctrl+control+a", is no error.
            words.modifiers |= mask;
        } else {
            if (have_key)
                return Error::format("more than one main key in '{}'", text);
            auto key = vesko::keys::key_for_word(word);
            // This relies on the order of the Key enumeration: MouseLeft and whatever follows it
            // are refused.
            if (!key || *key >= vesko::keys::Key::MouseLeft)
                return Error::format("unknown key '{}'", std::string(utils::trim_unicode_white_space(raw)));
            words.key = *key;
            have_key = true;
        }
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    if (!have_key)
        return Error::format("no main key in '{}'", text);
    return words;
}

std::string shortcut_text(Shortcut const& shortcut)
{
    std::string out;
    // The list fixes the order: Super, Shift and Ctrl held together are written
    // "Ctrl+Shift+Super+", however they were typed.
    for (auto [mask, name] : { std::pair { ControlMask, "Ctrl" }, { Mod1Mask, "Alt" }, { ShiftMask, "Shift" }, { Mod4Mask, "Super" } })
        if (shortcut.modifiers & mask) {
            out += name;
            out += '+';
        }
    return out + shortcut.key_name;
}

}
