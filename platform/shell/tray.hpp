#pragma once

// The tray back end: an icon with a tooltip and a menu. Menu clicks reach `on_menu_item` with
// the item's id on the main thread. A desktop without a tray host shows nothing, and that never
// fails the start. Main thread only.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvid::shell {

struct TrayMenuItem {
    enum class Kind { Item, Check, Submenu, Separator };
    std::string id;
    std::string label;
    bool enabled { true };
    Kind kind { Kind::Item };
    bool checked { false };        // check items
    std::string accelerator {};    // shown beside the label; no key is bound
    std::vector<TrayMenuItem> children {}; // submenus
};

struct TrayOptions {
    std::string id;
    std::filesystem::path icon;
    std::string tooltip;
    std::function<void(std::string const& item_id)> on_menu_item;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual Result<void> set_icon(std::filesystem::path const&) = 0;
    virtual void set_tooltip(std::string const&) = 0;
    virtual void set_menu(std::vector<TrayMenuItem>) = 0;
    virtual Result<void> set_visible(bool) = 0;
    virtual bool visible() const = 0;
    // Clicks the item as the menu does; for tests.
    virtual Result<void> activate(std::string const& item_id) = 0;
    // Icon, tooltip, visibility and menu as JSON; for tests.
    virtual Json describe() const = 0;
};

// The StatusNotifier tray through AppIndicator. Fails when the icon file is not an image.
Result<std::unique_ptr<Tray>> create_appindicator_tray(TrayOptions);

}
