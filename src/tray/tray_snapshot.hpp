#pragma once

// The desired tray state, built from a picture of the whole system: the dictation's activity,
// the notice to show, the downloaded and selected models, the language choice and whether a
// model is loaded. Building it is pure, so the menu can be tested as data.

#include "language_detection/policy.hpp"
#include "managers/model/model_info.hpp"
#include "notices/notice.hpp"
#include "settings/app_settings.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::tray {

inline constexpr char kTrayLogTarget[] = "korvid_app_lib::tray";

enum class TrayActivity { Idle, Recording, Transcribing };

struct TrayModelEntry {
    std::string id;
    std::string name;
    bool operator==(TrayModelEntry const&) const = default;
};

struct TrayLanguageEntry {
    std::string code;
    std::string label;
    bool operator==(TrayLanguageEntry const&) const = default;
};

struct TrayLanguageMenu {
    std::string selected_language; // a normalised code, or "auto"
    std::vector<TrayLanguageEntry> primary_languages;
    std::vector<TrayLanguageEntry> other_languages;
    bool auto_enabled { false };
    bool operator==(TrayLanguageMenu const&) const = default;
};

// Everything the menu shows; what the last built menu was made from is kept in this form.
struct TrayMenuState {
    std::string selected_model_id;
    std::vector<TrayModelEntry> models;
    std::string app_language;
    std::optional<TrayLanguageMenu> language_menu;
    bool busy { false };
    bool file_job_running { false };
    bool model_loaded { false };
    std::optional<notices::NoticeCode> notice_code;
    bool operator==(TrayMenuState const&) const = default;
};

struct TraySnapshot {
    TrayMenuState menu;
    std::string icon; // "resources/tray_idle.png" and the like
    bool operator==(TraySnapshot const&) const = default;
};

// What a snapshot is built from, read from the managers by the caller.
struct TrayInputs {
    settings::AppSettings settings;
    bool light_theme { false };
    std::vector<notices::Notice> notices; // newest first
    bool model_loaded { false };
    bool file_job_running { false };
    std::vector<managers::model::ModelInfo> models; // the registry, in the manager's order
    // The language status of the selected model; none when the registry does not know it.
    std::optional<language_detection::LanguageStatus> language_status;
};

TraySnapshot tray_state_snapshot(TrayInputs const&, TrayActivity);

// The icon file for the case: the "_dark" files while the system uses a light theme.
std::string tray_icon_path(TrayActivity, bool notice, bool light_theme);

// The English reference name of a language code ("de" -> "German"); the normalised code itself
// when it is not known.
std::string language_label(std::string_view code);

}
