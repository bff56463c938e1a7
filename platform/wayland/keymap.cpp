/*
 * Builds the text of XKB keymaps in which each keysym has a key of its own. One table of evdev
 * codes fixes the places: entry i gives the code for keysym i, so a caller starts its list with
 * the base keysyms and appends the characters it needs, up to the capacity. A modifier keysym also
 * gets a modifier_map line, without which its key would change no modifier state.
 */
#include "platform/wayland/keymap.hpp"

#include <fmt/format.h>
#include <iterator>
#include <xkbcommon/xkbcommon.h>

namespace korvid::platform::wayland {

namespace {

// Meta shares Mod1 with Alt. A null result means the key is an ordinary one and gets no
// modifier_map line.
char const* modifier_of(std::uint32_t keysym)
{
    switch (keysym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
        return "Shift";
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
        return "Control";
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
        return "Mod1";
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
        return "Mod4";
    case XKB_KEY_ISO_Level3_Shift:
        return "Mod5";
    default:
        return nullptr;
    }
}

// evdev codes of a US keyboard, in the order of the keysyms they carry.
struct Slot {
    std::uint32_t code;
    std::uint32_t keysym; // of a base key; NoSymbol for a free key
};
// Order matters: the keys with a keysym come first, because `base_keysyms` skips the free ones and
// `keymap_text` then puts keysym i on entry i. A free key among the base keys would shift the
// later letters to wrong codes.
constexpr Slot kSlots[] = {
    { 42, XKB_KEY_Shift_L }, { 29, XKB_KEY_Control_L }, { 56, XKB_KEY_Alt_L }, { 125, XKB_KEY_Super_L },
    { 100, XKB_KEY_ISO_Level3_Shift }, { 28, XKB_KEY_Return }, { 15, XKB_KEY_Tab }, { 14, XKB_KEY_BackSpace },
    { 1, XKB_KEY_Escape }, { 111, XKB_KEY_Delete }, { 110, XKB_KEY_Insert }, { 57, XKB_KEY_space },
    { 30, XKB_KEY_a }, { 48, XKB_KEY_b }, { 46, XKB_KEY_c }, { 32, XKB_KEY_d }, { 18, XKB_KEY_e }, { 33, XKB_KEY_f },
    { 34, XKB_KEY_g }, { 35, XKB_KEY_h }, { 23, XKB_KEY_i }, { 36, XKB_KEY_j }, { 37, XKB_KEY_k }, { 38, XKB_KEY_l },
    { 50, XKB_KEY_m }, { 49, XKB_KEY_n }, { 24, XKB_KEY_o }, { 25, XKB_KEY_p }, { 16, XKB_KEY_q }, { 19, XKB_KEY_r },
    { 31, XKB_KEY_s }, { 20, XKB_KEY_t }, { 22, XKB_KEY_u }, { 47, XKB_KEY_v }, { 17, XKB_KEY_w }, { 45, XKB_KEY_x },
    { 21, XKB_KEY_y }, { 44, XKB_KEY_z },
    // The rest of the typing block: the digit row, the punctuation keys and the key beside the
    // left Shift of ISO keyboards; then the keypad's digits and operators (not its Enter).
    { 2, 0 }, { 3, 0 }, { 4, 0 }, { 5, 0 }, { 6, 0 }, { 7, 0 }, { 8, 0 }, { 9, 0 }, { 10, 0 }, { 11, 0 }, { 12, 0 },
    { 13, 0 }, { 26, 0 }, { 27, 0 }, { 39, 0 }, { 40, 0 }, { 41, 0 }, { 43, 0 }, { 51, 0 }, { 52, 0 }, { 53, 0 },
    { 86, 0 }, { 71, 0 }, { 72, 0 }, { 73, 0 }, { 75, 0 }, { 76, 0 }, { 77, 0 }, { 79, 0 }, { 80, 0 }, { 81, 0 },
    { 82, 0 }, { 83, 0 }, { 55, 0 }, { 74, 0 }, { 78, 0 }, { 98, 0 },
};

std::string keysym_name(std::uint32_t keysym)
{
    char name[64];
    // A keysym without a name is written as a hexadecimal number, which XKB text accepts as well.
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0)
        return fmt::format("0x{:08x}", keysym);
    return name;
}

}

std::vector<std::uint32_t> const& base_keysyms()
{
    static std::vector<std::uint32_t> const keys = [] {
        std::vector<std::uint32_t> keysyms;
        for (auto const& slot : kSlots)
            if (slot.keysym)
                keysyms.push_back(slot.keysym);
        return keysyms;
    }();
    return keys;
}

std::size_t keymap_capacity() { return std::size(kSlots); }

// `index` is not checked and must be below `keymap_capacity()`.
std::uint32_t keymap_code(std::size_t index) { return kSlots[index].code; }

std::uint32_t keysym_for_character(char32_t c)
{
    if (c == U'\n' || c == U'\r')
        return XKB_KEY_Return;
    if (c == U'\t')
        return XKB_KEY_Tab;
    // Gives NoSymbol (0) for a code point that has no keysym.
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::string keymap_text(std::vector<std::uint32_t> const& keysyms)
{
    std::string codes, symbols, modifiers;
    // Keysyms beyond the capacity are left out without an error, so the caller has to keep its
    // list within it.
    for (std::size_t i = 0; i < keysyms.size() && i < keymap_capacity(); ++i) {
        auto const code = keymap_code(i);
        // XKB keycodes are evdev codes plus 8. Shift_L at index 0 has code 42 and gives "<K42> =
        // 50;", then "key <K42> { [ Shift_L ] };" and "modifier_map Shift { <K42> };".
        codes += fmt::format("    <K{}> = {};\n", code, code + 8);
        symbols += fmt::format("    key <K{}> {{ [ {} ] }};\n", code, keysym_name(keysyms[i]));
        if (auto const* modifier = modifier_of(keysyms[i]))
            modifiers += fmt::format("    modifier_map {} {{ <K{}> }};\n", modifier, code);
    }
    return fmt::format("xkb_keymap {{\n"
                       "  xkb_keycodes \"korvid\" {{\n    minimum = 8;\n    maximum = 255;\n{}  }};\n"
                       "  xkb_types \"korvid\" {{ include \"complete\" }};\n"
                       "  xkb_compatibility \"korvid\" {{ include \"complete\" }};\n"
                       "  xkb_symbols \"korvid\" {{\n{}{}  }};\n"
                       "}};\n",
        codes, symbols, modifiers);
}

}
