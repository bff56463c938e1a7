#pragma once

// The tray's context menu as data: built whole from a snapshot, handed to the shell's tray back
// end, and dumped as JSON for tests. The entry ids are the contract with the menu handler.

#include "tray/tray_snapshot.hpp"
#include "tray_i18n/tray_strings.hpp"
#include "utils/json_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid::tray {

struct TrayMenuEntry;

struct TrayItem {
    std::string id;
    std::string text;
    bool enabled { true };
    std::optional<std::string> accelerator; // display text only ("Ctrl+Q")
    bool operator==(TrayItem const&) const = default;
};

struct TrayCheckItem {
    std::string id;
    std::string text;
    bool enabled { true };
    bool checked { false };
    bool operator==(TrayCheckItem const&) const = default;
};

struct TraySubmenu {
    std::string id;
    std::string text;
    bool enabled { true };
    std::vector<TrayMenuEntry> entries;
    bool operator==(TraySubmenu const&) const;
};

struct TraySeparator {
    bool operator==(TraySeparator const&) const = default;
};

struct TrayMenuEntry {
    std::variant<TrayItem, TrayCheckItem, TraySubmenu, TraySeparator> value;
    bool operator==(TrayMenuEntry const&) const = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

inline constexpr char kModelSelectPrefix[] = "model_select:";
inline constexpr char kLanguageSelectPrefix[] = "language_select:";

// "Korvid v0.10.2": the disabled first entry and the tooltip.
std::string version_label();

TrayMenu build_tray_menu(TrayMenuState const&);
TraySubmenu build_language_submenu(tray_i18n::TrayStrings const&, TrayLanguageMenu const&);

// [{"kind": "item", "id", "text", "enabled", "accelerator"}, {"kind": "check", ..., "checked"},
//  {"kind": "submenu", ..., "entries": [...]}, {"kind": "separator"}].
Json tray_menu_to_json(TrayMenu const&);

}
