#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace korvid::shell {

namespace {

class AppIndicatorTray final : public Tray {
public:
    explicit AppIndicatorTray(TrayOptions options) : m_options(std::move(options))
    {
        m_indicator = app_indicator_new(m_options.id.c_str(), m_options.icon.c_str(),
            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(m_indicator, m_options.tooltip.c_str());
        m_icon = m_options.icon;
        set_menu({});
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~AppIndicatorTray() override
    {
        g_object_unref(m_indicator);
        if (m_menu)
            g_object_unref(m_menu);
    }

    Result<void> set_icon(std::filesystem::path const& icon) override
    {
        TRY(check_image(icon));
        m_icon = icon;
        app_indicator_set_icon_full(m_indicator, icon.c_str(), m_options.tooltip.c_str());
        return {};
    }

    void set_tooltip(std::string const& tooltip) override
    {
        m_options.tooltip = tooltip;
        app_indicator_set_title(m_indicator, tooltip.c_str());
    }

    void set_menu(std::vector<TrayMenuItem> items) override
    {
        m_items = std::move(items);
        GtkWidget* menu = gtk_menu_new();
        for (auto const& item : m_items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(entry, item.enabled);
            g_object_set_data_full(G_OBJECT(entry), "korvid-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                auto* self = static_cast<AppIndicatorTray*>(data);
                auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(entry), "korvid-item-id"));
                if (self->m_options.on_menu_item && id)
                    self->m_options.on_menu_item(id);
            }), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            gtk_widget_show(entry);
        }
        g_object_ref_sink(menu);
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
        if (m_menu)
            g_object_unref(m_menu);
        m_menu = menu;
    }

    Result<void> set_visible(bool visible) override
    {
        app_indicator_set_status(m_indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }

    bool visible() const override { return app_indicator_get_status(m_indicator) == APP_INDICATOR_STATUS_ACTIVE; }

    Result<void> activate(std::string const& item_id) override
    {
        GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu));
        GtkMenuItem* target = nullptr;
        for (GList* child = children; child; child = child->next) {
            auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(child->data), "korvid-item-id"));
            if (id && item_id == id)
                target = GTK_MENU_ITEM(child->data);
        }
        g_list_free(children);
        if (!target)
            return Error::format("The tray menu has no item \"{}\"", item_id);
        gtk_menu_item_activate(target);
        return {};
    }

    Json describe() const override
    {
        Json items = Json::array();
        for (auto const& item : m_items)
            items.push_back(Json { { "id", item.id }, { "label", item.label }, { "enabled", item.enabled } });
        return Json { { "id", m_options.id }, { "icon", m_icon.string() }, { "tooltip", m_options.tooltip },
            { "visible", visible() }, { "menu", std::move(items) } };
    }

    static Result<void> check_image(std::filesystem::path const& icon)
    {
        GError* error = nullptr;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), &error);
        if (!image) {
            std::string const text = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            return Error::format("Could not load the tray icon {}: {}", icon.string(), text);
        }
        g_object_unref(image);
        return {};
    }

private:
    TrayOptions m_options;
    AppIndicator* m_indicator { nullptr };
    GtkWidget* m_menu { nullptr };
    std::vector<TrayMenuItem> m_items;
    std::filesystem::path m_icon;
};

}

Result<std::unique_ptr<Tray>> create_appindicator_tray(TrayOptions options)
{
    TRY(AppIndicatorTray::check_image(options.icon));
    return std::unique_ptr<Tray>(new AppIndicatorTray(std::move(options)));
}

}
