#pragma once

// What a user of this desktop writes to bind each of Korvid's keys where Korvid cannot catch keys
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

// One binding as the command line reaches it: the flags its press, its release and a press that
// toggles hand to the running instance ("--start-transcription"); a binding that acts on a press
// only (cancel) has no release and its toggle is that press.
struct BindingVerbs {
    std::string id;      // "transcribe"
    std::string binding; // its key text as Korvid stores it: "ctrl+space"
    std::string press;
    std::string release;
    std::string toggle;
};

struct BindingLines {
    std::string id;
    std::vector<std::string> lines; // exact configuration lines, in order; empty where there are none
    std::string toggle_command;     // the command line a custom shortcut runs
};

struct BindingInstructions {
    Desktop desktop { Desktop::X11 };
    std::string config_file;            // where the lines go; empty where there are none
    std::vector<BindingLines> bindings; // in the order given
};

// `program` is Korvid's executable. The program is quoted for the shell the compositor runs
// commands with.
BindingInstructions binding_instructions(Desktop, std::string const& program, std::vector<BindingVerbs> const&);

}
