// The web windows: one GTK window with one WebKit view each, made and shown here; the asset
// scheme, the theme, the script bridge, window control and the layer shell have files of their own.

#include "shell/linux_web_windows_parts.hpp"
#include "utils/logging.hpp"

#include <gdk/gdkwayland.h>

namespace korvid::shell {

// Creates the windows, keeps them by label and decides what their views may load. The constructor
// installs the shared styles and the theme signals; create then builds a window step by step, from
// context and script bridge to view, GTK window and first page, and stores it once all of that has
// succeeded. The other methods find a window by its label and act on it. GTK's callbacks get a
// plain pointer to the Window or the Impl, so both must stay at their address until the widgets
// are gone, and the destructor tears down in that order.
WebWindows::WebWindows(WebWindowsConfig config)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->config = std::move(config);
    m_impl->css = gtk_css_provider_new();
    // These class names must match the ones that create and set_effect add. The two effects differ
    // in opacity alone, 0.92 against 0.72.
    gtk_css_provider_load_from_data(m_impl->css,
        "window.korvid-transparent { background-color: transparent; }\n"
        "window.korvid-effect-mica { background-color: rgba(32, 32, 36, 0.92); }\n"
        "window.korvid-effect-acrylic { background-color: rgba(32, 32, 36, 0.72); }\n",
        -1, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(m_impl->css),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Taken before the signals are connected, so the first notification has a value to compare
    // with.
    m_impl->last_dark = m_impl->desktop_is_dark();
    if (GtkSettings* settings = gtk_settings_get_default()) {
        auto on_notify = +[](GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->theme_notified(); };
        // The settings object belongs to GTK and outlives this one, so the handler ids are kept
        // for the destructor to disconnect.
        m_impl->theme_handler[0]
            = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_notify), m_impl.get());
        m_impl->theme_handler[1] = g_signal_connect(
            settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_notify), m_impl.get());
    }
}

WebWindows::~WebWindows()
{
    // Disconnected first, so that no theme change can reach an Impl that is being taken apart.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        for (auto handler : m_impl->theme_handler)
            if (handler)
                g_signal_handler_disconnect(settings, handler);
    }
    // The widgets go while their Window records still exist, since the signal handlers point at
    // those. Destroying a widget directly sends no delete-event, so the application is not asked
    // about closing.
    for (auto& [label, window] : m_impl->windows)
        gtk_widget_destroy(window->window);
    m_impl->windows.clear();
    // The contexts follow the views that use them; their scheme handler points at the Impl.
    for (auto& [key, context] : m_impl->contexts)
        g_object_unref(context);
    g_object_unref(m_impl->css);
}

namespace {

using Window = WebWindows::Window;

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    // A link or script that wants a new window gets none. TRUE means the decision was made here,
    // while FALSE below leaves it to WebKit, which lets the load go on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    if (uri_has_our_scheme(uri) || (uri && std::string_view(uri) == "about:blank"))
        return FALSE;
    // The full address is compared, so from a page opened by navigate a link to any other outside
    // address is still blocked.
    if (window->permitted_uri && uri && *window->permitted_uri == uri)
        return FALSE;
    log::warn(kShellLogTarget, "Blocked the window \"{}\" from leaving the application's pages for {}", window->label,
        uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    // TRUE keeps GTK from destroying the window. The close button is therefore just a request, and
    // the application decides what happens to the window.
    auto* window = static_cast<Window*>(data);
    if (window->owner->config.on_close_requested)
        window->owner->config.on_close_requested(window->label);
    return TRUE;
}

gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

// Keeps the primary button's press for a move or a resize the page may ask for; the page gets
// the event as before.
gboolean note_primary_button(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    // A move or resize started later needs the press's screen position and time. Double-click
    // events match neither branch and leave the stored press alone; the release drops it, so it is
    // there only while the button is held.
    if (event->type == GDK_BUTTON_PRESS)
        window->primary_press = Window::Press { int(event->x_root), int(event->y_root), event->time };
    else if (event->type == GDK_BUTTON_RELEASE)
        window->primary_press.reset();
    return FALSE;
}

}

Result<void> WebWindows::create(WindowSpec const& spec)
{
    if (m_impl->find(spec.label))
        return Error::format("A window with the label \"{}\" exists already", spec.label);
    // On the heap, because the signal handlers below keep its address, and moving the unique_ptr
    // into the map does not change that.
    auto window = std::make_unique<Window>();
    window->label = spec.label;
    window->owner = m_impl.get();
    window->transparent = spec.transparent;
    window->keep_above = spec.always_on_top;

    WebKitWebContext* context = m_impl->context_for(spec.data_dir);
    // Comes before the view, which receives the content manager as a construction property.
    attach_script_bridge(*window, m_impl->config.user_script);

    // Pages of our own are light: drawing them without GL spares each web process the GL
    // buffers (and, without a GPU, the software GL stack). A transparent page is the exception:
    // WebKit's software path blends each update over the last one and never clears what a
    // shape left behind, so a shrinking or vanishing shape stays on screen.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
        spec.transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // One web process per data folder keeps the memory of a second window small.
    if (auto related = m_impl->first_views.find(context); related != m_impl->first_views.end()) {
        // A related view takes over the context and the web process of the first view, so no
        // context is passed here.
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->second,
            "user-content-manager", window->content, "settings", settings, nullptr));
    } else {
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
            "user-content-manager", window->content, "settings", settings, nullptr));
        m_impl->first_views.emplace(context, window->view);
    }
    // The view holds its own reference, so the settings stay valid for the calls below and take
    // effect on the view.
    g_object_unref(settings);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "button-press-event", G_CALLBACK(note_primary_button), window.get());
    g_signal_connect(window->view, "button-release-event", G_CALLBACK(note_primary_button), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    // Outside Wayland the overlay request is passed over and an ordinary window is made.
    if (spec.overlay_layer && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window->window))) {
        if (auto made = make_layer_surface(gtk_window, spec.label); !made) {
            gtk_widget_destroy(window->window);
            g_object_unref(window->content);
            return made.error();
        }
        window->layer_surface = true;
    }
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, spec.width, spec.height);
    // GTK sizes a window that cannot be resized by its content and ignores the default size, so
    // the view itself has to ask for the width and height.
    if (!spec.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(window->view), spec.width, spec.height);
    gtk_window_set_resizable(gtk_window, spec.resizable);
    if (spec.min_size) {
        GdkGeometry geometry {};
        geometry.min_width = spec.min_size->first;
        geometry.min_height = spec.min_size->second;
        // The flag names the minimum as the one valid field, so the zeros in the rest of the
        // structure are ignored.
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gtk_window, spec.decorations);
    gtk_window_set_deletable(gtk_window, spec.closable);
    gtk_window_set_keep_above(gtk_window, spec.always_on_top);
    gtk_window_set_accept_focus(gtk_window, spec.focus);
    gtk_window_set_focus_on_map(gtk_window, spec.focus);
    gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar);
    // The type hint covers the whole window, so it is set only when both minimizing and maximizing
    // are refused.
    if (!spec.minimizable && !spec.maximizable)
        gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_role(gtk_window, spec.label.c_str());
    if (spec.transparent) {
        // The visual has to be chosen before the window is realized further down. An RGBA visual
        // gives the window an alpha channel; the style class and the view's clear background then
        // keep both layers from painting over it.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window)))
            gtk_widget_set_visual(window->window, visual);
        gtk_widget_set_app_paintable(window->window, TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(window->window), "korvid-transparent");
        GdkRGBA const clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(window->view, &clear);
    }
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    // Showing a window does not show its children, so the view is shown on its own. Realizing the
    // window creates its native surface even when the spec keeps it hidden.
    gtk_widget_show(GTK_WIDGET(window->view));
    gtk_widget_realize(window->window);

    // Loading starts for a hidden window too, so its page can be ready before show is called.
    webkit_web_view_load_uri(window->view, asset_url(spec.page).c_str());
    if (spec.visible)
        gtk_widget_show(window->window);
    // Stored last, so a create that failed earlier leaves no entry and the label can be used
    // again.
    m_impl->windows.emplace(spec.label, std::move(window));
    return {};
}

bool WebWindows::has(std::string const& label) const
{
    return m_impl->find(label) != nullptr;
}

std::vector<std::string> WebWindows::labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_impl->windows)
        labels.push_back(label);
    return labels;
}

Result<void> WebWindows::show(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_widget_show(window->window);
    return {};
}

Result<void> WebWindows::hide(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    // Hiding keeps the view and its page, so show brings back the same page without a new load.
    gtk_widget_hide(window->window);
    return {};
}

Result<void> WebWindows::disable_browser_accelerators(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    // What is turned off here is the view's context menu: the handler returns TRUE, which stops
    // WebKit from opening it.
    g_signal_connect(window->view, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
    return {};
}

Result<void> WebWindows::navigate(std::string const& label, std::string const& uri)
{
    auto* window = TRY(m_impl->require(label));
    // Set before the load, because on_decide_policy checks the address against it. One address is
    // kept per window, so the next call withdraws the permission of the one before. A page of
    // another origin opened this way still gets no answer from the command bridge.
    window->permitted_uri = uri;
    webkit_web_view_load_uri(window->view, uri.c_str());
    return {};
}

}
