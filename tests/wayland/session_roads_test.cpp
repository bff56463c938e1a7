/*
 * Checks how session_roads maps a capability record and a desktop to one named road for each part:
 * typing, clipboard, shortcuts, foreground application and overlay. The records are filled by
 * record() or default-constructed, so a case is plain data and a new desktop is one more row.
 * Roads are compared by their text, so a renamed road fails here just as a different choice does.
 */
#include "platform/wayland/session_roads.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvid::testing {
namespace {

namespace wayland = platform::wayland;
using wayland::Capabilities;
using wayland::Desktop;


// Pointers to members let a case list the fields it offers; each is set to 1 and the others keep
// their default. Only std::uint32_t fields can be listed.
Capabilities record(std::initializer_list<std::uint32_t Capabilities::*> present)
{
    Capabilities capabilities;
    capabilities.session = wayland::SessionKind::Wayland;
    capabilities.display = "/run/user/1000/wayland-1";
    for (auto field : present)
        capabilities.*field = 1;
    return capabilities;
}

// What each desktop offers decides the road of each part; where nothing serves a part, "none".
TEST(SessionRoads, FollowTheCapabilityRecord)
{
    struct Case {
        char const* name;
        Capabilities capabilities;
        Desktop desktop;
        wayland::SessionRoads expected;
    };
    // The x11 row takes a default Capabilities because record() marks the session as Wayland.
    // Expected roads are positional, so they must keep the member order of SessionRoads, typing
    // first and overlay last.
    Case const cases[] = {
        { "x11", Capabilities {}, Desktop::X11, { "xtest", "x11_selection", "key_hook", "x11_windows", "x11_window" } },
        { "sway", record({ &Capabilities::seat, &Capabilities::virtual_keyboard, &Capabilities::data_control,
                      &Capabilities::foreign_toplevel, &Capabilities::layer_shell }),
            Desktop::Sway, { "virtual_keyboard", "data_control", "compositor_binding", "foreign_toplevel", "layer_shell" } },
        { "hyprland with its shortcuts portal", record({ &Capabilities::virtual_keyboard, &Capabilities::data_control,
                      &Capabilities::portal_global_shortcuts, &Capabilities::layer_shell }),
            Desktop::Hyprland, { "virtual_keyboard", "data_control", "global_shortcuts_portal", "none", "layer_shell" } },
        { "kde", record({ &Capabilities::data_control, &Capabilities::layer_shell, &Capabilities::portal_remote_desktop }),
            Desktop::Kde, { "remote_desktop_portal", "data_control", "custom_shortcut", "none", "layer_shell" } },
        { "gnome", record({ &Capabilities::portal_remote_desktop }),
            Desktop::Gnome, { "remote_desktop_portal", "none", "custom_shortcut", "none", "none" } },
        { "nothing at all", record({}), Desktop::OtherWayland, { "none", "none", "custom_shortcut", "none", "none" } },
    };
    for (auto const& c : cases) {
        auto const roads = wayland::session_roads(c.capabilities, c.desktop);
        EXPECT_STREQ(roads.typing, c.expected.typing) << c.name;
        EXPECT_STREQ(roads.clipboard, c.expected.clipboard) << c.name;
        EXPECT_STREQ(roads.shortcuts, c.expected.shortcuts) << c.name;
        EXPECT_STREQ(roads.foreground_app, c.expected.foreground_app) << c.name;
        EXPECT_STREQ(roads.overlay, c.expected.overlay) << c.name;
    }
}

// ext-data-control serves the clipboard only where this build speaks it.
TEST(SessionRoads, ExtDataControlOnlyWhereBuilt)
{
    auto const roads = wayland::session_roads(record({ &Capabilities::ext_data_control }), Desktop::OtherWayland);
    EXPECT_STREQ(roads.clipboard, wayland::ext_data_control_built() ? "ext_data_control" : "none");
    // With both protocols offered the result is "data_control" in either build, so this
    // expectation needs no condition.
    auto const both = wayland::session_roads(record({ &Capabilities::ext_data_control, &Capabilities::data_control }), Desktop::Sway);
    EXPECT_STREQ(both.clipboard, "data_control");
}

}
}
