/*
 * Turns the gathered inputs and the current activity into plain values: the state the menu is
 * built from and the path of the icon. tray_state_snapshot fills the state step by step and asks
 * language_menu for the language part only while idle. The icon comes last because its warning
 * form depends on the notice chosen before. Language codes are normalised before they are
 * compared, and their labels come from a small fixed table first, then from the system's language
 * table, which is read on first need and kept.
 */
#include "tray/tray_snapshot.hpp"

#include "language_detection/language_codes.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace korvid::tray {

namespace {

namespace status = language_detection::status;

// The ISO 639-3 reference names, from the system's iso-codes tables.
constexpr char kIsoCodesFile[] = "/usr/share/iso-codes/json/iso_639-3.json";

struct LanguageNames {
    std::map<std::string, std::string, std::less<>> by_code;
};

// The local static makes the first call parse the file and later calls share the result, also
// across threads. A failed read is kept as an empty table, so it is neither retried nor logged
// again, and labels fall back to codes.
LanguageNames const& language_names()
{
    static LanguageNames const names = [] {
        LanguageNames names;
        std::ifstream in(kIsoCodesFile);
        // The last argument turns parse exceptions off: a missing or malformed file gives a
        // discarded value, which the next test catches.
        auto const json = Json::parse(in, nullptr, false);
        if (json.is_discarded() || !json.contains("639-3")) {
            log::warn(kTrayLogTarget, "Language names unavailable: {} could not be read", kIsoCodesFile);
            return names;
        }
        for (auto const& entry : json["639-3"]) {
            if (!entry.contains("name") || !entry.contains("alpha_3"))
                continue;
            auto const name = entry["name"].get<std::string>();
            // One map serves both code lengths, so "deu" and "de" both lead to "German". emplace
            // keeps the first name when a code turns up twice.
            names.by_code.emplace(entry["alpha_3"].get<std::string>(), name);
            if (entry.contains("alpha_2"))
                names.by_code.emplace(entry["alpha_2"].get<std::string>(), name);
        }
        return names;
    }();
    return names;
}

// Stable, so items with equal keys keep their incoming order. Keys compare byte by byte, which
// puts capitals before small letters.
template<typename T, typename Key>
void sort_by(std::vector<T>& items, Key key)
{
    std::stable_sort(items.begin(), items.end(), [&](T const& a, T const& b) { return key(a) < key(b); });
}

bool contains(std::vector<std::string> const& list, std::string const& code)
{
    return std::find(list.begin(), list.end(), code) != list.end();
}

// Gives no menu when the selected model is not in the list, offers no language selection or has no
// status, and also when there would be no real choice to make.
std::optional<TrayLanguageMenu> language_menu(TrayInputs const& inputs)
{
    auto const& selected_id = inputs.settings.selected_model;
    auto const model = std::find_if(inputs.models.begin(), inputs.models.end(),
        [&](auto const& info) { return info.id == selected_id; });
    if (model == inputs.models.end() || !model->supports_language_selection || !inputs.language_status)
        return std::nullopt;

    TrayLanguageMenu menu;
    std::visit(
        [&](auto const& s) {
            using S = std::decay_t<decltype(s)>;
            // Only Selected and Auto leave the automatic entry enabled. The final branch takes all
            // remaining alternatives, so a new status without a `language` member fails to compile
            // until it gets its own branch.
            if constexpr (std::is_same_v<S, status::Selected>) {
                menu.selected_language = language_detection::normalize_language_code(s.language);
                menu.auto_enabled = true;
            } else if constexpr (std::is_same_v<S, status::Auto>) {
                menu.selected_language = "auto";
                menu.auto_enabled = true;
            } else if constexpr (std::is_same_v<S, status::DetectorMissing>) {
                menu.selected_language = language_detection::normalize_language_code(s.fallback);
            } else {
                menu.selected_language = language_detection::normalize_language_code(s.language);
            }
        },
        *inputs.language_status);

    // Duplicates are dropped after normalising, because two different codes of the model may
    // normalise to the same one and would then show twice.
    std::vector<std::string> model_languages;
    for (auto const& code : model->supported_languages) {
        auto normalised = language_detection::normalize_language_code(code);
        if (!contains(model_languages, normalised))
            model_languages.push_back(std::move(normalised));
    }
    std::vector<std::string> primary;
    // Accepts a code only if the model supports it and it was not taken before. With spoken
    // languages de, fr, de and a model for de and en, primary becomes just de, and en goes to the
    // others.
    auto take = [&](std::string const& code) {
        if (contains(model_languages, code) && !contains(primary, code))
            primary.push_back(code);
    };
    for (auto const& spoken : inputs.settings.spoken_languages)
        take(language_detection::normalize_language_code(spoken));
    // The current language joins the primary group even when it is not among the spoken ones. If
    // the model does not support it, take drops it, though selected_language still holds it.
    if (menu.selected_language != "auto")
        take(menu.selected_language);
    std::vector<std::string> others;
    for (auto const& code : model_languages) {
        if (!contains(primary, code))
            others.push_back(code);
    }
    // Counts the choices, automatic included. One language without automatic makes 1 and gives no
    // menu; one language with automatic makes 2 and does.
    if (primary.size() + others.size() + (menu.auto_enabled ? 1 : 0) <= 1)
        return std::nullopt;
    for (auto const& code : primary)
        menu.primary_languages.push_back({ code, language_label(code) });
    for (auto const& code : others)
        menu.other_languages.push_back({ code, language_label(code) });
    // Only this group is sorted, by label and not by code, so French (fr) comes before German
    // (de). The primary group keeps the order of the spoken languages.
    sort_by(menu.other_languages, [](TrayLanguageEntry const& e) -> std::string const& { return e.label; });
    return menu;
}

}

// A notice changes the idle icon only. Idle with a notice under a light theme gives
// "resources/tray_idle_warning_dark.png".
std::string tray_icon_path(TrayActivity activity, bool notice, bool light_theme)
{
    std::string stem;
    switch (activity) {
    case TrayActivity::Idle:
        stem = notice ? "tray_idle_warning" : "tray_idle";
        break;
    case TrayActivity::Recording:
        stem = "tray_recording";
        break;
    case TrayActivity::Transcribing:
        stem = "tray_transcribing";
        break;
    }
    return "resources/" + stem + (light_theme ? "_dark" : "") + ".png";
}

// The fixed names win over the system's table, so these codes keep their label whatever that file
// says, or when it is absent.
std::string language_label(std::string_view code)
{
    auto const normalised = language_detection::normalize_language_code(code);
    static std::map<std::string, std::string, std::less<>> const fixed = { { "el", "Greek" }, { "ht", "Haitian Creole" },
        { "nb", "Norwegian" }, { "pa", "Punjabi" }, { "ps", "Pashto" }, { "yue", "Cantonese" } };
    if (auto found = fixed.find(normalised); found != fixed.end())
        return found->second;
    // Codes of other lengths cannot be in the table, so they do not trigger reading the file.
    if (normalised.size() == 2 || normalised.size() == 3) {
        auto const& names = language_names().by_code;
        if (auto found = names.find(normalised); found != names.end())
            return found->second;
    }
    return normalised;
}

TraySnapshot tray_state_snapshot(TrayInputs const& inputs, TrayActivity activity)
{
    TraySnapshot snapshot;
    auto& menu = snapshot.menu;
    menu.selected_model_id = inputs.settings.selected_model;
    menu.app_language = inputs.settings.app_language;

    // The first error, else the newest notice.
    auto const error = std::find_if(inputs.notices.begin(), inputs.notices.end(),
        [](auto const& n) { return n.level == notices::NoticeLevel::Error; });
    if (error != inputs.notices.end())
        menu.notice_code = error->code;
    else if (!inputs.notices.empty())
        menu.notice_code = inputs.notices.front().code;

    menu.model_loaded = inputs.model_loaded;
    menu.file_job_running = inputs.file_job_running;
    // Only downloaded models are listed, while selected_model_id is copied as it stands and may
    // name a model that is not in the list.
    for (auto const& model : inputs.models) {
        if (model.is_downloaded)
            menu.models.push_back({ model.id, model.name });
    }
    sort_by(menu.models, [](TrayModelEntry const& e) -> std::string const& { return e.name; });
    if (activity == TrayActivity::Idle)
        menu.language_menu = language_menu(inputs);
    menu.busy = activity != TrayActivity::Idle;
    snapshot.icon = tray_icon_path(activity, activity == TrayActivity::Idle && menu.notice_code, inputs.light_theme);
    return snapshot;
}

}
