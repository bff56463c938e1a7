/*
 * Turns the tray's menu data into the shell's item type and forwards the other calls to the
 * shell's tray. set_menu sends each menu through shell_menu, which converts the tree and then
 * adjusts the version entry. set_icon and set_visible hand back the shell's result, while set_menu
 * and set_tooltip report success.
 */
#include "tray/shell_tray_backend.hpp"

namespace korvid::tray {

namespace {

using Item = shell::TrayMenuItem;

std::vector<Item> convert(std::vector<TrayMenuEntry> const& entries)
{
    std::vector<Item> out;
    for (auto const& entry : entries) {
        std::visit(
            [&](auto const& v) {
                using V = std::decay_t<decltype(v)>;
                Item item;
                // A separator has no id, text or enabled member, so the choice must be made at
                // compile time.
                if constexpr (std::is_same_v<V, TraySeparator>) {
                    item.kind = Item::Kind::Separator;
                } else {
                    item.id = v.id;
                    item.label = v.text;
                    item.enabled = v.enabled;
                    if constexpr (std::is_same_v<V, TrayItem>)
                        item.accelerator = v.accelerator.value_or("");
                    if constexpr (std::is_same_v<V, TrayCheckItem>) {
                        item.kind = Item::Kind::Check;
                        item.checked = v.checked;
                    }
                    if constexpr (std::is_same_v<V, TraySubmenu>) {
                        item.kind = Item::Kind::Submenu;
                        // Recursion carries submenus of any depth over with their order kept.
                        item.children = convert(v.entries);
                    }
                }
                out.push_back(std::move(item));
            },
            entry.value);
    }
    return out;
}

}

std::vector<shell::TrayMenuItem> shell_menu(TrayMenu const& menu)
{
    auto items = convert(menu);
    // build_tray_menu makes this entry disabled; enabling it here lets it be picked. The empty
    // test must come before front().
    if (!items.empty() && items.front().id == "version")
        items.front().enabled = true;
    return items;
}

Result<void> ShellTrayBackend::set_icon(TrayImage const& image) { return m_tray.set_icon(image.file); }

Result<void> ShellTrayBackend::set_menu(TrayMenu const& menu)
{
    m_tray.set_menu(shell_menu(menu));
    return {};
}

Result<void> ShellTrayBackend::set_tooltip(std::string const& text)
{
    m_tray.set_tooltip(text);
    return {};
}

Result<void> ShellTrayBackend::set_visible(bool visible) { return m_tray.set_visible(visible); }

}
