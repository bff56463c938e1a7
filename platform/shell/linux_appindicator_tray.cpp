/*
 * Shows a tray indicator with a GTK menu built from a list of item values. set_menu replaces the
 * stored items and the widgets together; a click and a call of activate both end in pick, which
 * hands the item's id to on_menu_item. The id is attached to the menu entry itself, which is also
 * how find_item recognises it. describe reads the stored items and not the widgets. The factory
 * checks the icon file first, since the constructor has no way to report a failure.
 */
#include "shell/tray.hpp"
#include "utils/json.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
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
        // The indicator needs a menu to be shown, so an empty one is set before the status becomes
        // active.
        set_menu({});
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~AppIndicatorTray() override
    {
        // Gives back the tray's own references: the one from app_indicator_new and the one
        // set_menu took on the menu.
        g_object_unref(m_indicator);
        if (m_menu)
            g_object_unref(m_menu);
    }

    Result<void> set_icon(std::filesystem::path const& icon) override
    {
        // Checked before anything changes, so a file that does not load leaves the current icon
        // and m_icon as they were.
        TRY(check_image(icon));
        m_icon = icon;
        app_indicator_set_icon_full(m_indicator, icon.c_str(), m_options.tooltip.c_str());
        return {};
    }

    void set_tooltip(std::string const& tooltip) override
    {
        // Kept as well as shown, because set_icon passes it on as the icon's description and
        // describe reports it.
        m_options.tooltip = tooltip;
        app_indicator_set_title(m_indicator, tooltip.c_str());
    }

    void set_menu(std::vector<TrayMenuItem> items) override
    {
        m_items = std::move(items);
        GtkWidget* menu = build_menu(m_items);
        // A new menu has a floating reference; sinking it makes the tray an owner. The old menu is
        // released further down, after the indicator has received the new one.
        g_object_ref_sink(menu);
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
        if (m_menu)
            g_object_unref(m_menu);
        m_menu = menu;
    }

    GtkWidget* build_menu(std::vector<TrayMenuItem> const& items)
    {
        GtkWidget* menu = gtk_menu_new();
        for (auto const& item : items) {
            GtkWidget* entry = nullptr;
            switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                entry = gtk_separator_menu_item_new();
                break;
            case TrayMenuItem::Kind::Check:
                entry = gtk_check_menu_item_new_with_label(item.label.c_str());
                // Setting a check item active emits "activate". This runs before the handler is
                // connected, so building a menu with a checked item does not report a pick.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
                break;
            case TrayMenuItem::Kind::Item:
            case TrayMenuItem::Kind::Submenu:
                entry = gtk_menu_item_new_with_label(item.label.c_str());
                break;
            }
            // Children are built by the same method to any depth, and the entry takes over the
            // submenu's floating reference.
            if (item.kind == TrayMenuItem::Kind::Submenu)
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
            if (!item.accelerator.empty()) {
                // Display text only: the label shows it, no key is bound.
                if (auto* label = gtk_bin_get_child(GTK_BIN(entry)); label && GTK_IS_ACCEL_LABEL(label)) {
                    guint key = 0;
                    GdkModifierType mods {};
                    gtk_accelerator_parse(accelerator_spec(item.accelerator).c_str(), &key, &mods);
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
                }
            }
            gtk_widget_set_sensitive(entry, item.enabled);
            // Separators and submenu entries get neither an id nor a handler, so they cannot be
            // picked, and activate does not find them by id.
            if (item.kind == TrayMenuItem::Kind::Item || item.kind == TrayMenuItem::Kind::Check) {
                // The entry owns its copy of the id and frees it with g_free, so the id does not
                // depend on the lifetime of m_items.
                g_object_set_data_full(G_OBJECT(entry), "korvid-item-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) { pick(GTK_WIDGET(entry), data); }), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            gtk_widget_show(entry);
        }
        return menu;
    }

    static void pick(GtkWidget* entry, gpointer data)
    {
        auto* self = static_cast<AppIndicatorTray*>(data);
        auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(entry), "korvid-item-id"));
        if (self->m_options.on_menu_item && id)
            self->m_options.on_menu_item(id);
    }

    // "Ctrl+Q" -> "<Control>q".
    static std::string accelerator_spec(std::string const& text)
    {
        std::string spec;
        std::size_t start = 0;
        for (;;) {
            auto const plus = text.find('+', start);
            // A "+" at the very end is the key and not a joiner: "Ctrl++" splits into the modifier
            // Ctrl and the key "+".
            if (plus == std::string::npos || plus + 1 == text.size())
                break;
            auto const part = text.substr(start, plus - start);
            spec += part == "Ctrl" ? "<Control>" : "<" + part + ">";
            start = plus + 1;
        }
        auto key = text.substr(start);
        // GTK's parser expects key names, so "Ctrl+," becomes "<Control>comma".
        if (key == ",")
            key = "comma";
        for (auto& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return spec + key;
    }

    // Searches depth first and stops at the first match, so of two items with the same id the
    // earlier one wins. Returns null when there is none.
    static GtkWidget* find_item(GtkWidget* menu, std::string const& item_id)
    {
        GtkWidget* target = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* child = children; child && !target; child = child->next) {
            auto* widget = GTK_WIDGET(child->data);
            auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(widget), "korvid-item-id"));
            if (id && item_id == id)
                target = widget;
            else if (GTK_IS_MENU_ITEM(widget))
                if (auto* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
                    target = find_item(sub, item_id);
        }
        // Frees the list alone; the widgets in it still belong to the menu.
        g_list_free(children);
        return target;
    }

    // A separator is described by its kind alone. A plain item carries no "kind", so a reader
    // tells it apart by the missing field; "checked", "accelerator" and "children" likewise appear
    // just where they apply.
    static Json describe_items(std::vector<TrayMenuItem> const& items)
    {
        Json out = Json::array();
        for (auto const& item : items) {
            if (item.kind == TrayMenuItem::Kind::Separator) {
                out.push_back(Json { { "kind", "separator" } });
                continue;
            }
            Json entry { { "id", item.id }, { "label", item.label }, { "enabled", item.enabled } };
            if (item.kind == TrayMenuItem::Kind::Check) {
                entry["kind"] = "check";
                entry["checked"] = item.checked;
            }
            if (!item.accelerator.empty())
                entry["accelerator"] = item.accelerator;
            if (item.kind == TrayMenuItem::Kind::Submenu) {
                entry["kind"] = "submenu";
                entry["children"] = describe_items(item.children);
            }
            out.push_back(std::move(entry));
        }
        return out;
    }

    Result<void> set_visible(bool visible) override
    {
        // Passive hides the indicator but keeps its menu and icon, so showing it again needs no
        // rebuild.
        app_indicator_set_status(m_indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }

    bool visible() const override { return app_indicator_get_status(m_indicator) == APP_INDICATOR_STATUS_ACTIVE; }

    Result<void> activate(std::string const& item_id) override
    {
        GtkWidget* target = m_menu ? find_item(m_menu, item_id) : nullptr;
        if (!target)
            return Error::format("The tray menu has no item \"{}\"", item_id);
        if (!gtk_widget_is_sensitive(target))
            return Error::format("The tray menu item \"{}\" is disabled", item_id);
        // Calls pick directly without activating the widget, so a check item's mark stays as it
        // is, whereas a click also toggles it.
        pick(target, this);
        return {};
    }

    Json describe() const override
    {
        Json items = describe_items(m_items);
        return Json { { "id", m_options.id }, { "icon", m_icon.string() }, { "tooltip", m_options.tooltip },
            { "visible", visible() }, { "menu", std::move(items) } };
    }

    // Loads the image just to learn whether it can be read and then drops it; the indicator itself
    // is given the path.
    static Result<void> check_image(std::filesystem::path const& icon)
    {
        GError* error = nullptr;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), &error);
        if (!image) {
            // The message is copied before the error that owns it is freed.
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
    // The tray holds its own reference, which lets activate search the menu at any time. Null just
    // until the constructor's first set_menu.
    GtkWidget* m_menu { nullptr };
    // The items as last given to set_menu. A click on a check item changes its widget and not the
    // "checked" value here.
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
