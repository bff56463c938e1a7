// The theme: the desktop's light or dark preference, the application's own choice, and the
// translucent window effects.

#include "shell/linux_web_windows_parts.hpp"

namespace korvid::shell {

// Works out whether the desktop is dark, reports a change of that to the application, and applies
// the theme and the effect chosen for its windows. GTK's notify signals lead to theme_notified,
// which compares the current answer with the last known one before it calls back. set_theme writes
// the same GTK setting that desktop_uses_dark_theme reads, so it first saves the desktop's value
// in g_desktop_prefer_dark.
bool WebWindows::Impl::desktop_is_dark() const
{
    return desktop_uses_dark_theme();
}

namespace {

// The desktop's own light-or-dark preference from before the application set one of its own:
// GTK keeps a single value, and after `set_theme` it holds the application's choice.
std::optional<bool> g_desktop_prefer_dark;

}

bool desktop_uses_dark_theme()
{
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    // Once set_theme has run, only a change of the theme name can alter the result, so the
    // application's own choice is not reported back as a desktop change.
    if (g_desktop_prefer_dark)
        prefer_dark = *g_desktop_prefer_dark;
    std::string const name = theme_name ? theme_name : "";
    g_free(theme_name);
    auto const suffix = std::string_view(":dark");
    // The length check comes first because size() - 5 wraps around for a shorter name and substr
    // would throw. "Adwaita-dark" has 12 characters, so substr(7) gives "-dark" and matches.
    bool const dark_name = name.size() >= 5
        && (name.substr(name.size() - 5) == "-dark" || name.substr(name.size() - 5) == "-Dark"
            || name.ends_with(suffix));
    return prefer_dark || dark_name;
}

void WebWindows::Impl::theme_notified()
{
    bool const dark = desktop_is_dark();
    if (dark == last_dark)
        return;
    last_dark = dark;
    if (!config.on_theme_changed)
        return;
    for (auto const& [label, window] : windows)
        config.on_theme_changed(label, dark);
}

Result<void> WebWindows::set_theme(std::string const& label, WindowTheme theme)
{
    TRY(m_impl->require(label));
    // GTK 3 keeps one light-or-dark preference for the whole application.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return Error("The desktop settings are not available");
    // Read once, before the first write below; a later read would return the application's own
    // value, and System could no longer restore the desktop's.
    if (!m_impl->initial_prefer_dark) {
        gboolean initial = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
        m_impl->initial_prefer_dark = initial;
        if (!g_desktop_prefer_dark)
            g_desktop_prefer_dark = initial != FALSE;
    }
    gboolean const dark = theme == WindowTheme::System ? *m_impl->initial_prefer_dark : theme == WindowTheme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
}

Result<void> WebWindows::set_effect(std::string const& label, WindowEffect effect)
{
    auto* window = TRY(m_impl->require(label));
    GtkStyleContext* style = gtk_widget_get_style_context(window->window);
    if (window->effect_class)
        gtk_style_context_remove_class(style, window->effect_class->c_str());
    // Cleared before the checks, so None works without a compositor and a failed request leaves
    // the window with no effect.
    window->effect_class.reset();
    if (effect == WindowEffect::None)
        return {};
    if (!supports_translucency())
        return Error("The desktop draws no translucent windows (no compositing manager)");
    window->effect_class = effect == WindowEffect::Mica ? "korvid-effect-mica" : "korvid-effect-acrylic";
    gtk_style_context_add_class(style, window->effect_class->c_str());
    return {};
}

bool WebWindows::supports_translucency() const
{
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

}
