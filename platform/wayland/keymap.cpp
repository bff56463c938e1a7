#include "platform/wayland/keymap.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

namespace korvid::platform::wayland {

namespace {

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

std::string keysym_name(std::uint32_t keysym)
{
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0)
        return fmt::format("0x{:08x}", keysym);
    return name;
}

}

std::uint32_t keysym_for_character(char32_t c)
{
    if (c == U'\n' || c == U'\r')
        return XKB_KEY_Return;
    if (c == U'\t')
        return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::string keymap_text(std::vector<std::uint32_t> const& keysyms)
{
    std::string codes, symbols, modifiers;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
        codes += fmt::format("    <K{}> = {};\n", i + 1, i + 9);
        symbols += fmt::format("    key <K{}> {{ [ {} ] }};\n", i + 1, keysym_name(keysyms[i]));
        if (auto const* modifier = modifier_of(keysyms[i]))
            modifiers += fmt::format("    modifier_map {} {{ <K{}> }};\n", modifier, i + 1);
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
