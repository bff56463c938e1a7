/*
 * Builds the tray menu as plain data from a TrayMenuState, without touching a back end.
 * build_tray_menu lays out a busy or an idle menu and then inserts the optional entries at fixed
 * positions, so those positions depend on the order of the lists above them. The ids given here
 * are the ones handle_tray_menu_event dispatches on, and the prefixed ones carry the model id or
 * language code, so a change to either side needs the other. tray_menu_to_json writes out the same
 * tree.
 */
#include "tray/tray_menu.hpp"

#include "settings/app_settings.hpp"
#include "utils/json.hpp"

#include <fmt/format.h>

namespace korvid::tray {

// Written out: Clang 14 crashes on a defaulted comparison of this type, which holds entries that
// hold it.
bool TraySubmenu::operator==(TraySubmenu const& other) const
{
    // Comparing the entries comes back here for nested submenus, so the whole tree below is
    // compared.
    return id == other.id && text == other.text && enabled == other.enabled && entries == other.entries;
}

namespace {

TrayMenuEntry separator() { return { TraySeparator {} }; }

TrayMenuEntry item(std::string id, std::string text, bool enabled = true, std::optional<std::string> accelerator = std::nullopt)
{
    return { TrayItem { std::move(id), std::move(text), enabled, std::move(accelerator) } };
}

TrayMenuEntry language_menu_item(std::string const& selected, std::string const& code, std::string const& label, bool enabled)
{
    // The mark depends on an exact match of codes, so a selected code missing from the lists
    // leaves every entry unchecked.
    return { TrayCheckItem { kLanguageSelectPrefix + code, label, enabled, selected == code } };
}

Json entries_to_json(std::vector<TrayMenuEntry> const& entries)
{
    Json out = Json::array();
    for (auto const& entry : entries) {
        Json e = Json::object();
        std::visit(
            [&](auto const& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, TraySeparator>) {
                    e["kind"] = "separator";
                } else {
                    // Separators are handled above, so what is neither an item nor a check must be
                    // a submenu.
                    e["kind"] = std::is_same_v<V, TrayItem> ? "item" : std::is_same_v<V, TrayCheckItem> ? "check" : "submenu";
                    e["id"] = v.id;
                    e["text"] = v.text;
                    e["enabled"] = v.enabled;
                    // A plain item has this key in every case, with null when there is no
                    // shortcut.
                    if constexpr (std::is_same_v<V, TrayItem>)
                        e["accelerator"] = v.accelerator ? Json(*v.accelerator) : Json(nullptr);
                    if constexpr (std::is_same_v<V, TrayCheckItem>)
                        e["checked"] = v.checked;
                    if constexpr (std::is_same_v<V, TraySubmenu>)
                        e["entries"] = entries_to_json(v.entries);
                }
            },
            entry.value);
        out.push_back(std::move(e));
    }
    return out;
}

}

// Serves as both the version entry's text and the tray's tooltip.
std::string version_label() { return fmt::format("Korvid v{}", settings::kAppVersion); }

TraySubmenu build_language_submenu(tray_i18n::TrayStrings const& strings, TrayLanguageMenu const& menu)
{
    // The title shows the choice without opening the submenu: "Language" and "German" give
    // "Language (German)".
    auto const current = menu.selected_language == "auto" ? strings.auto_language : language_label(menu.selected_language);
    TraySubmenu submenu { "language_submenu", fmt::format("{} ({})", strings.language, current), true, {} };
    submenu.entries.push_back(language_menu_item(menu.selected_language, "auto", strings.auto_language, menu.auto_enabled));
    // The separator is added along with its group, so an empty list leaves no stray line.
    if (!menu.primary_languages.empty()) {
        submenu.entries.push_back(separator());
        for (auto const& language : menu.primary_languages)
            submenu.entries.push_back(language_menu_item(menu.selected_language, language.code, language.label, true));
    }
    if (!menu.other_languages.empty()) {
        submenu.entries.push_back(separator());
        // These languages sit one level deeper, in a submenu of their own, but use the same id
        // prefix, so a pick is handled alike.
        TraySubmenu others { "language_others", strings.other_languages, true, {} };
        for (auto const& language : menu.other_languages)
            others.entries.push_back(language_menu_item(menu.selected_language, language.code, language.label, true));
        submenu.entries.push_back({ std::move(others) });
    }
    return submenu;
}

TrayMenu build_tray_menu(TrayMenuState const& state)
{
    auto const strings = tray_i18n::tray_strings_for_locale(state.app_language);
    auto version = item("version", version_label(), false);
    auto settings_item = item("settings", strings.settings, true, "Ctrl+,");
    auto copy = item("copy_last_transcript", strings.copy_last_transcript);
    auto quit = item("quit", strings.quit, true, "Ctrl+Q");

    TrayMenu menu;
    if (state.busy) {
        // The busy layout offers cancel and leaves out the model, language and unload entries.
        menu = { version, separator(), item("cancel", strings.cancel), separator(), copy, separator(), settings_item,
            separator(), quit };
    } else {
        // The generic label stays when no model has the selected id; otherwise the selected
        // model's name becomes the title.
        std::string title = strings.model;
        for (auto const& model : state.models) {
            if (model.id == state.selected_model_id) {
                title = model.name;
                break;
            }
        }
        // A running file job disables the whole submenu, so its entries can stay enabled.
        TraySubmenu models { "model_submenu", title, !state.file_job_running, {} };
        for (auto const& model : state.models)
            models.entries.push_back({ TrayCheckItem { kModelSelectPrefix + model.id, model.name, true, model.id == state.selected_model_id } });
        auto unload = item("unload_model", strings.unload_model, !state.file_job_running && state.model_loaded);
        menu = { version, separator(), copy, separator(), { std::move(models) }, unload, separator(), settings_item,
            separator(), quit };
        // The idle list is version 0, separator 1, copy 2, separator 3, models 4, unload 5, so
        // inserting at 5 puts the languages between models and unload.
        if (state.language_menu)
            menu.insert(menu.begin() + 5, { build_language_submenu(strings, *state.language_menu) });
    }
    // This must follow the language insert: two entries added at the front first would move the
    // models to 6, and position 5 would fall between copy and its separator. Both layouts begin
    // with version and separator, so 2 and 3 suit either and give version, separator, notice,
    // separator.
    if (state.notice_code) {
        menu.insert(menu.begin() + 2, item("notice", tray_i18n::notice_title(strings, *state.notice_code)));
        menu.insert(menu.begin() + 3, separator());
    }
    return menu;
}

Json tray_menu_to_json(TrayMenu const& menu) { return entries_to_json(menu); }

}
