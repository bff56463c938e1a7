#pragma once

// The tray's texts in the user-interface language: eleven menu texts and the titles of the
// fourteen notice codes, one row per locale. The rows are generated from the locale files in
// locales/, which the front end reads as its "tray" and "errors" groups, so both show the same
// words.

#include "notices/notice.hpp"
#include "settings/app_settings.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvid::tray_i18n {

struct TrayStrings {
    std::string auto_language; // "auto" in the menu's own words
    std::string cancel;
    std::string check_updates;
    std::string command_failed;
    std::string copy_last_transcript;
    std::string file_post_process_failed;
    std::string file_transcription_failed;
    std::string language;
    std::string mic_permission_denied;
    std::string microphone_silent;
    std::string model;
    std::string model_load_failed;
    std::string no_microphone;
    std::string no_model_selected;
    std::string other_languages;
    std::string paste_blocked_elevated;
    std::string paste_failed;
    std::string post_process_failed;
    std::string quit;
    std::string recording_failed;
    std::string secure_input_warning;
    std::string settings;
    std::string shortcut_taken;
    std::string transcription_failed;
    std::string unload_model;
    bool operator==(TrayStrings const&) const = default;
};

inline constexpr std::size_t kTrayStringCount = 25;

// A copy of the row chosen for the tag ("en" when none is given or nothing fits): the whole
// tag first ("zh-TW", "zh_tw"), then the Chinese script it implies, then its language subtag.
TrayStrings tray_strings_for_locale(std::optional<std::string_view> tag);

// The Chinese script a locale tag implies, or none for a tag that is not Chinese.
std::optional<settings::ChineseScript> normalize_locale(std::string_view tag);

// The menu title of a notice code.
std::string const& notice_title(TrayStrings const&, notices::NoticeCode);

// The built-in rows, in table order.
std::span<std::string_view const> locale_codes();

namespace detail {
struct LocaleRow {
    std::string_view code;
    std::array<std::string_view, kTrayStringCount> texts; // in the field order of TrayStrings
};
// Generated from the locale files.
std::span<LocaleRow const> locale_rows();
}

}
