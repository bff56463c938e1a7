#pragma once

// What a user of this desktop writes to bind the dictation key where Korvid cannot catch keys
// itself: the compositor's configuration lines (press starts, release stops: push-to-talk) or the
// command a custom shortcut runs (toggle).

#include "platform/wayland/session.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::platform::wayland {

enum class Desktop { X11, Sway, Hyprland, Kde, Gnome, OtherWayland };

// The stable name the pages read: "x11", "sway", "hyprland", "kde", "gnome", "wayland".
char const* desktop_name(Desktop);

// What tells the compositor apart, from the process environment unless a test gives its own.
struct DesktopEnvironment {
    std::optional<std::string> current_desktop;    // XDG_CURRENT_DESKTOP
    std::optional<std::string> sway_socket;        // SWAYSOCK
    std::optional<std::string> hyprland_signature; // HYPRLAND_INSTANCE_SIGNATURE
};

DesktopEnvironment process_desktop_environment();

// The session kind comes from the capability record; the compositor from its own variables.
Desktop detect_desktop(Capabilities const&, DesktopEnvironment const&);

struct BindingInstructions {
    Desktop desktop { Desktop::X11 };
    std::string config_file;        // where the lines go; empty where there are none
    std::vector<std::string> lines; // exact configuration lines, in order
    std::string toggle_command;     // the command line a custom shortcut runs
};

// `program` is Korvid's executable, `binding` the transcribe shortcut as Korvid stores it
// ("ctrl+space"). The program is quoted for the shell the compositor runs commands with.
BindingInstructions binding_instructions(Desktop, std::string const& program, std::string const& binding);

}
