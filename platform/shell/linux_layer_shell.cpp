// The layer shell: on a Wayland compositor the overlay is a layer surface, which no window
// manager moves and which never takes the keyboard.

#include "shell/linux_web_windows_parts.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>

namespace korvid::shell {

// Before the window is realized: the surface is made a layer surface when it is created.
Result<void> make_layer_surface(GtkWindow* window, std::string const& label)
{
    if (!gtk_layer_is_supported())
        return Error::format("The compositor offers no layer-shell for the window \"{}\"", label);
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, label.c_str());
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_exclusive_zone(window, 0);
    return {};
}

// A layer surface has no position of its own: the compositor holds it at the anchored edges of
// its monitor, the margins give the distance.
void place_layer_surface(GtkWindow* window, MonitorArea const& bounds)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
    if (!monitor)
        return;
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    // A new monitor remaps a shown surface, and a web view does not draw the remapped one again.
    if (gtk_layer_get_monitor(window) != monitor)
        gtk_layer_set_monitor(window, monitor);
    bool const top = bounds.y + bounds.height / 2 < area.y + area.height / 2;
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, bounds.x - area.x));
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top ? std::max(0, bounds.y - area.y) : 0);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM,
        top ? 0 : std::max(0, area.y + area.height - bounds.y - bounds.height));
}

}
