/*
 * Checks how the desktop is told from the session kind and a few environment values, and what
 * key-binding text is then written for it. The environment is passed in as a value, so the cases
 * do not depend on the desktop the tests run on. The desktop decides the form of the result: Sway
 * and Hyprland get config lines for press and release, while GNOME, KDE and X11 get only a toggle
 * command. The tests share no state and may run in any order.
 */
#include "platform/wayland/binding_instructions.hpp"

#include <gtest/gtest.h>

namespace korvid::platform::wayland {
namespace {

// The session kind outranks the desktop name, and the name outranks a socket: Hyprland with a Sway
// socket is still Hyprland. A name made of several parts is split at the colons and each part
// compared whole, so ubuntu:GNOME is GNOME but KDEX is not KDE.
TEST(DesktopDetection, SessionKindFirstThenTheCompositorsOwnVariables)
{
    struct Case {
        SessionKind session;
        DesktopEnvironment environment;
        Desktop expected;
    };
    Case const cases[] = {
        // The X11 layers serve an X11 session whatever the desktop is called.
        { SessionKind::X11, { .current_desktop = "GNOME" }, Desktop::X11 },
        { SessionKind::Wayland, { .sway_socket = "/run/user/1000/sway-ipc.sock" }, Desktop::Sway },
        { SessionKind::Wayland, { .current_desktop = "sway" }, Desktop::Sway },
        { SessionKind::Wayland, { .current_desktop = "Hyprland", .sway_socket = "/tmp/s" }, Desktop::Hyprland },
        { SessionKind::Wayland, { .hyprland_signature = "abc" }, Desktop::Hyprland },
        { SessionKind::Wayland, { .current_desktop = "KDE" }, Desktop::Kde },
        { SessionKind::Wayland, { .current_desktop = "ubuntu:GNOME" }, Desktop::Gnome },
        { SessionKind::Wayland, { .current_desktop = "GNOME-Classic:GNOME" }, Desktop::Gnome },
        { SessionKind::Wayland, { .current_desktop = "KDEX" }, Desktop::OtherWayland },
        { SessionKind::Wayland, {}, Desktop::OtherWayland },
    };
    for (auto const& c : cases) {
        Capabilities capabilities;
        capabilities.session = c.session;
        // Compared by name, so that a failure prints the desktops in readable form.
        EXPECT_EQ(desktop_name(detect_desktop(capabilities, c.environment)), std::string(desktop_name(c.expected)))
            << c.environment.current_desktop.value_or("(none)");
    }
}

TEST(BindingInstructions, LinesForTheTranscribeKeyWithTheProgramQuotedForTheShell)
{
    struct Case {
        Desktop desktop;
        std::string program;
        std::string binding;
        std::vector<std::string> lines;
        std::string toggle;
    };
    // Sway writes super as Mod4 and alt as Mod1; Hyprland puts upper-case modifiers before the
    // comma and the key after it. The program is quoted only when it must be, as for the space in
    // My Apps. In o'neil the quoting is closed, an escaped quote added and the quoting opened
    // again.
    Case const cases[] = {
        { Desktop::Sway, "/usr/bin/korvid", "ctrl+space",
            { "bindsym --no-repeat Ctrl+space exec /usr/bin/korvid --start-transcription",
                "bindsym --release Ctrl+space exec /usr/bin/korvid --stop-transcription" },
            "/usr/bin/korvid --toggle-transcription" },
        { Desktop::Sway, "/opt/My Apps/korvid", "super+alt+F9",
            { "bindsym --no-repeat Mod4+Mod1+F9 exec '/opt/My Apps/korvid' --start-transcription",
                "bindsym --release Mod4+Mod1+F9 exec '/opt/My Apps/korvid' --stop-transcription" },
            "'/opt/My Apps/korvid' --toggle-transcription" },
        { Desktop::Hyprland, "/usr/bin/korvid", "ctrl+shift+d",
            { "bind = CTRL SHIFT, d, exec, /usr/bin/korvid --start-transcription",
                "bindr = CTRL SHIFT, d, exec, /usr/bin/korvid --stop-transcription" },
            "/usr/bin/korvid --toggle-transcription" },
        // A quote in the path cannot end the quoting: `$(...)` stays text.
        { Desktop::Gnome, "/home/o'neil/$(x)/korvid", "ctrl+space", {}, "'/home/o'\\''neil/$(x)/korvid' --toggle-transcription" },
        { Desktop::Kde, "/usr/bin/korvid", "ctrl+space", {}, "/usr/bin/korvid --toggle-transcription" },
        { Desktop::X11, "/usr/bin/korvid", "ctrl+space", {}, "/usr/bin/korvid --toggle-transcription" },
    };
    for (auto const& c : cases) {
        auto const instructions = binding_instructions(c.desktop, c.program,
            { { "transcribe", c.binding, "--start-transcription", "--stop-transcription", "--toggle-transcription" } });
        ASSERT_EQ(instructions.bindings.size(), 1u);
        EXPECT_EQ(instructions.bindings[0].id, "transcribe");
        EXPECT_EQ(instructions.bindings[0].lines, c.lines) << c.program << " " << c.binding;
        EXPECT_EQ(instructions.bindings[0].toggle_command, c.toggle);
        // A config file is named exactly when there are lines to put in it.
        EXPECT_EQ(instructions.config_file.empty(), c.lines.empty());
    }
}

TEST(BindingInstructions, EveryBindingGetsItsLinesAndAPressOnlyBindingNoRelease)
{
    // The second binding has an empty stop verb, and its toggle verb is the same as its start
    // verb. Results keep the order of this list, which the indexes below rely on.
    std::vector<BindingVerbs> const verbs {
        { "korvid_command", "ctrl+alt+space", "--start-command-mode", "--stop-command-mode", "--toggle-command-mode" },
        { "cancel", "escape", "--cancel", "", "--cancel" },
    };
    auto const sway = binding_instructions(Desktop::Sway, "/usr/bin/korvid", verbs);
    ASSERT_EQ(sway.bindings.size(), 2u);
    EXPECT_EQ(sway.bindings[0].lines, (std::vector<std::string> {
        "bindsym --no-repeat Ctrl+Mod1+space exec /usr/bin/korvid --start-command-mode",
        "bindsym --release Ctrl+Mod1+space exec /usr/bin/korvid --stop-command-mode" }));
    // The empty stop verb leaves out the whole release line, rather than giving one that runs the
    // program without an argument.
    EXPECT_EQ(sway.bindings[1].lines, (std::vector<std::string> { "bindsym --no-repeat escape exec /usr/bin/korvid --cancel" }));
    auto const hyprland = binding_instructions(Desktop::Hyprland, "/usr/bin/korvid", verbs);
    // Without modifiers the field before the first comma stays empty, but the comma remains, since
    // Hyprland reads the fields by position.
    EXPECT_EQ(hyprland.bindings[1].lines, (std::vector<std::string> { "bind = , escape, exec, /usr/bin/korvid --cancel" }));
    auto const gnome = binding_instructions(Desktop::Gnome, "/usr/bin/korvid", verbs);
    EXPECT_TRUE(gnome.bindings[0].lines.empty());
    EXPECT_EQ(gnome.bindings[0].toggle_command, "/usr/bin/korvid --toggle-command-mode");
    EXPECT_EQ(gnome.bindings[1].toggle_command, "/usr/bin/korvid --cancel");
}

}
}
