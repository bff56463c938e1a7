/*
 * Works out which desktop the session runs and turns stored key bindings into text the user can
 * paste into its configuration. Detection takes the session kind first and then the environment
 * variables, which are passed in as a value. Each binding is split into modifiers and a key, and
 * these are spelled again in the syntax of Sway or Hyprland. Other desktops get no lines, only the
 * toggle command, which is filled in for each binding on every desktop.
 */
#include "platform/wayland/binding_instructions.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace korvid::platform::wayland {

namespace {

std::optional<std::string> variable(char const* name)
{
    char const* value = std::getenv(name);
    // A variable set to the empty string counts as unset, so an empty SWAYSOCK does not make the
    // session Sway.
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
}

bool contains_word(std::string const& list, std::string_view word)
{
    // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further colon `find` gives npos, which is cut to the list's size; `start` then
        // moves one past the end and the loop stops.
        auto const end = std::min(list.find(':', start), list.size());
        auto entry = std::string_view(list).substr(start, end - start);
        if (entry.size() == word.size()
            && std::equal(entry.begin(), entry.end(), word.begin(), [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
            return true;
        start = end + 1;
    }
    return false;
}

// Single quotes unless every character is plain; a quote inside becomes '\''.
std::string shell_quoted(std::string const& text)
{
    // Empty text is quoted too, as '', or the shell would drop the argument.
    bool plain = !text.empty();
    for (char c : text)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._+-").find(c) != std::string_view::npos);
    if (plain)
        return text;
    // For example, it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Combination {
    std::vector<std::string> modifiers; // "ctrl", "shift", "alt", "super"
    // Lower case apart from the F of a function key, and never empty once `split` is done.
    std::string key;
};

// "Ctrl+Shift+f5" gives the modifiers ctrl and shift and the key F5. Empty parts are skipped, and
// the aliases of a modifier fall together, so "cmd" and "win" both become super.
Combination split(std::string const& binding)
{
    Combination combination;
    std::size_t start = 0;
    std::vector<std::string> parts;
    while (start <= binding.size()) {
        auto const end = std::min(binding.find('+', start), binding.size());
        if (end > start)
            parts.push_back(binding.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part;
        for (char c : parts[i])
            part += char(std::tolower(static_cast<unsigned char>(c)));
        // The last part is the key even when it names a modifier: "ctrl+shift" is the key shift
        // with ctrl held.
        bool const last = i + 1 == parts.size();
        if (!last && (part == "ctrl" || part == "control"))
            combination.modifiers.push_back("ctrl");
        else if (!last && part == "shift")
            combination.modifiers.push_back("shift");
        else if (!last && (part == "alt" || part == "option"))
            combination.modifiers.push_back("alt");
        else if (!last && (part == "super" || part == "meta" || part == "command" || part == "cmd" || part == "win"))
            combination.modifiers.push_back("super");
        else
            combination.key = part;
    }
    // Function keys are "F1" to the keysym names both compositors read.
    if (combination.key.size() >= 2 && combination.key[0] == 'f' && std::isdigit(static_cast<unsigned char>(combination.key[1])))
        combination.key[0] = 'F';
    if (combination.key.empty())
        combination.key = "space";
    return combination;
}

// Sway takes the X names of the modifiers, where Mod1 is Alt and Mod4 is Super: alt and space give
// "Mod1+space".
std::string sway_combination(Combination const& combination)
{
    std::string text;
    for (auto const& modifier : combination.modifiers)
        text += (modifier == "ctrl" ? "Ctrl" : modifier == "shift" ? "Shift" : modifier == "alt" ? "Mod1" : "Mod4") + std::string("+");
    return text + combination.key;
}

// Without modifiers the text is empty, and the bind line keeps an empty first field: "bind = , F5,
// exec, ...".
std::string hyprland_modifiers(Combination const& combination)
{
    std::string text;
    for (auto const& modifier : combination.modifiers) {
        if (!text.empty())
            text += ' ';
        text += modifier == "ctrl" ? "CTRL" : modifier == "shift" ? "SHIFT" : modifier == "alt" ? "ALT" : "SUPER";
    }
    return text;
}

}

char const* desktop_name(Desktop desktop)
{
    switch (desktop) {
    case Desktop::X11: return "x11";
    case Desktop::Sway: return "sway";
    case Desktop::Hyprland: return "hyprland";
    case Desktop::Kde: return "kde";
    case Desktop::Gnome: return "gnome";
    case Desktop::OtherWayland: return "wayland";
    }
    return "x11";
}

DesktopEnvironment process_desktop_environment()
{
    return { variable("XDG_CURRENT_DESKTOP"), variable("SWAYSOCK"), variable("HYPRLAND_INSTANCE_SIGNATURE") };
}

Desktop detect_desktop(Capabilities const& capabilities, DesktopEnvironment const& environment)
{
    if (capabilities.session != SessionKind::Wayland)
        return Desktop::X11;
    auto const desktop = environment.current_desktop.value_or("");
    // The order decides when several signs are present: a Hyprland signature wins over a Sway
    // socket, and either wins over a desktop name such as KDE.
    if (environment.hyprland_signature || contains_word(desktop, "Hyprland"))
        return Desktop::Hyprland;
    if (environment.sway_socket || contains_word(desktop, "sway"))
        return Desktop::Sway;
    if (contains_word(desktop, "KDE"))
        return Desktop::Kde;
    if (contains_word(desktop, "GNOME"))
        return Desktop::Gnome;
    return Desktop::OtherWayland;
}

BindingInstructions binding_instructions(Desktop desktop, std::string const& program, std::vector<BindingVerbs> const& bindings)
{
    BindingInstructions out;
    out.desktop = desktop;
    if (desktop == Desktop::Sway)
        out.config_file = "~/.config/sway/config";
    else if (desktop == Desktop::Hyprland)
        out.config_file = "~/.config/hypr/hyprland.conf";
    // Quoted once here, since the configuration lines and the toggle command all pass through a
    // shell.
    auto const korvid = shell_quoted(program);
    for (auto const& binding : bindings) {
        BindingLines lines { binding.id, {}, korvid + " " + binding.toggle };
        auto const combination = split(binding.binding);
        if (desktop == Desktop::Sway) {
            auto const keys = sway_combination(combination);
            // Without --no-repeat, holding the key would run the press command again with each key
            // repeat.
            lines.lines.push_back(fmt::format("bindsym --no-repeat {} exec {} {}", keys, korvid, binding.press));
            if (!binding.release.empty())
                lines.lines.push_back(fmt::format("bindsym --release {} exec {} {}", keys, korvid, binding.release));
        } else if (desktop == Desktop::Hyprland) {
            auto const modifiers = hyprland_modifiers(combination);
            // ctrl and space give "bind = CTRL, space, exec, ..."; the bindr line below runs its
            // command when the key is let go.
            lines.lines.push_back(fmt::format("bind = {}, {}, exec, {} {}", modifiers, combination.key, korvid, binding.press));
            if (!binding.release.empty())
                lines.lines.push_back(fmt::format("bindr = {}, {}, exec, {} {}", modifiers, combination.key, korvid, binding.release));
        }
        out.bindings.push_back(std::move(lines));
    }
    return out;
}

}
