// Window control: the monitors and the pointer, moving, sizing, raising and focusing windows, the
// page's own title bar and edges, and the state of every window for diagnostics.

#include "shell/linux_web_windows_parts.hpp"
#include "shell/window_control.hpp"

namespace korvid::shell {

namespace {

// The edge a resize starts from, by the page's name.
std::optional<GdkWindowEdge> window_edge(std::string const& name)
{
    auto const edge = json::match_variant<WindowEdge>(name, kWindowEdges);
    if (edge.is_error())
        return std::nullopt;
    switch (edge.value()) {
    case WindowEdge::N: return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::S: return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::E: return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::W: return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::Ne: return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::Nw: return GDK_WINDOW_EDGE_NORTH_WEST;
    case WindowEdge::Se: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::Sw: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return std::nullopt;
}

bool native_window_state(GtkWidget* widget, GdkWindowState flag)
{
    GdkWindow* native = gtk_widget_get_window(widget);
    return native && (gdk_window_get_state(native) & flag) != 0;
}

}

std::optional<MonitorArea> monitor_under_cursor()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    return MonitorArea { area.x, area.y, area.width, area.height };
}

std::vector<MonitorDetails> monitors()
{
    std::vector<MonitorDetails> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry {};
        GdkRectangle workarea {};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        char const* model = gdk_monitor_get_model(monitor);
        out.push_back({ model ? model : fmt::format("monitor {}", i), { geometry.x, geometry.y, geometry.width, geometry.height },
            { workarea.x, workarea.y, workarea.width, workarea.height }, gdk_monitor_get_scale_factor(monitor),
            gdk_monitor_is_primary(monitor) != FALSE });
    }
    return out;
}

std::optional<std::pair<int, int>> pointer_position()
{
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair { x, y };
}

// The title bar and the edges the page draws: moving, resizing, minimising, maximising and
// closing its own window. A move or a resize starts while the page's mouse button is down, so
// the window manager takes the drag over.
// Answers whether the window is maximised afterwards as far as the shell knows (the window
// manager may still be carrying out the request).
void answer_window_control(WebWindows::Window& window, Json const& args, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto* gtk_window = GTK_WINDOW(window.window);
    std::string const name = args.value("action", "");
    auto const read = json::match_variant<WindowAction>(name, kWindowActions);
    if (read.is_error()) {
        reply_error(reply, fmt::format("Unknown window action: {}", name));
        return;
    }
    auto const action = read.value();
    bool maximized = gtk_window_is_maximized(gtk_window);
    if (action == WindowAction::Drag || action == WindowAction::Resize) {
        auto const edge = window_edge(args.value("edge", ""));
        if (action == WindowAction::Resize && !edge) {
            reply_error(reply, fmt::format("Unknown window edge: {}", args.value("edge", "")));
            return;
        }
        GdkWindow* native = gtk_widget_get_window(window.window);
        GdkSeat* seat = native ? gdk_display_get_default_seat(gdk_window_get_display(native)) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) {
            reply_error(reply, "No pointer to move the window with");
            return;
        }
        // The drag starts where the button went down, as the window manager's own title bar
        // does: from the pointer's position now, a busy machine made the window trail the
        // pointer by what it had moved in between, or (for a short drag) not move at all.
        int x = 0;
        int y = 0;
        guint32 time = 0;
        // The window manager takes the pointer over, so the page may never see this press's
        // release: the press serves one drag.
        if (auto const press = std::exchange(window.primary_press, std::nullopt)) {
            x = press->x_root;
            y = press->y_root;
            time = press->time;
        } else {
            gdk_device_get_position(pointer, nullptr, &x, &y);
            time = x11_server_time(native);
        }
        if (edge)
            gtk_window_begin_resize_drag(gtk_window, *edge, GDK_BUTTON_PRIMARY, x, y, time);
        else
            gtk_window_begin_move_drag(gtk_window, GDK_BUTTON_PRIMARY, x, y, time);
    } else if (action == WindowAction::Minimize) {
        gtk_window_iconify(gtk_window);
    } else if (action == WindowAction::ToggleMaximize) {
        if (maximized)
            gtk_window_unmaximize(gtk_window);
        else
            gtk_window_maximize(gtk_window);
        maximized = !maximized;
    } else if (action == WindowAction::Close) {
        // The same way as the window manager's close: the program decides (the main window hides).
        if (window.owner->config.on_close_requested)
            window.owner->config.on_close_requested(window.label);
    }
    JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), maximized);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
}

Result<void> WebWindows::move_resize(std::string const& label, MonitorArea const& bounds)
{
    auto* window = TRY(m_impl->require(label));
    auto* gtk_window = GTK_WINDOW(window->window);
    // A fixed-size window takes its size request; the move needs no activation.
    gtk_widget_set_size_request(window->window, bounds.width, bounds.height);
    gtk_window_resize(gtk_window, bounds.width, bounds.height);
    if (window->layer_surface) {
        place_layer_surface(gtk_window, bounds);
        return {};
    }
    gtk_window_move(gtk_window, bounds.x, bounds.y);
    return {};
}

bool WebWindows::is_visible(std::string const& label) const
{
    auto* window = m_impl->find(label);
    return window && gtk_widget_get_visible(window->window);
}

Result<void> WebWindows::raise_above(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_window_set_keep_above(GTK_WINDOW(window->window), TRUE);
    if (GdkWindow* native = gtk_widget_get_window(window->window))
        gdk_window_raise(native);
    return {};
}

Result<void> WebWindows::unminimize(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
}

Result<void> WebWindows::focus(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    // An event time from the X server, so window managers honour the request.
    GdkWindow* native = gtk_widget_get_window(window->window);
    guint32 const time = x11_server_time(native);
    gtk_window_present_with_time(GTK_WINDOW(window->window), time);
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    return {};
}

Json WebWindows::describe() const
{
    Json list = Json::array();
    for (auto const& [label, window] : m_impl->windows) {
        GtkWindow* gtk_window = GTK_WINDOW(window->window);
        int width = 0;
        int height = 0;
        gtk_window_get_size(gtk_window, &width, &height);
        int x = 0;
        int y = 0;
        gtk_window_get_position(gtk_window, &x, &y);
        GdkVisual* visual = gtk_widget_get_visual(window->window);
        char const* uri = webkit_web_view_get_uri(window->view);
        list.push_back(Json {
            { "label", label },
            { "title", gtk_window_get_title(gtk_window) ? gtk_window_get_title(gtk_window) : "" },
            { "visible", bool(gtk_widget_get_visible(window->window)) },
            { "xid", x11_window_id(gtk_widget_get_window(window->window)) },
            { "x", x },
            { "y", y },
            { "width", width },
            { "height", height },
            { "decorated", bool(gtk_window_get_decorated(gtk_window)) },
            { "resizable", bool(gtk_window_get_resizable(gtk_window)) },
            { "active", bool(gtk_window_is_active(gtk_window)) },
            { "maximized", bool(gtk_window_is_maximized(gtk_window)) },
            { "iconified", native_window_state(window->window, GDK_WINDOW_STATE_ICONIFIED) },
            { "keep_above", window->keep_above },
            { "layer_surface", window->layer_surface },
            { "accept_focus", bool(gtk_window_get_accept_focus(gtk_window)) },
            { "skip_taskbar", bool(gtk_window_get_skip_taskbar_hint(gtk_window)) },
            { "rgba", visual && gdk_visual_get_depth(visual) == 32 },
            { "uri", uri ? uri : "" },
            { "page_title", webkit_web_view_get_title(window->view) ? webkit_web_view_get_title(window->view) : "" },
        });
    }
    return list;
}

}

// Xlib's macros (None, Status, ...) stay out of the code above.
#include <gdk/gdkx.h>

namespace korvid::shell {

guint32 x11_server_time(GdkWindow* native)
{
    return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
}

unsigned long x11_window_id(GdkWindow* native)
{
    return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_window_get_xid(native) : 0;
}

}
