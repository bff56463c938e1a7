// The tray texts: the row chosen for a language tag, the Chinese script of a tag, and the table
// generated from the locale files that the front end reads too.

#include "support/build_paths.hpp"
#include "tray_i18n/tray_strings.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace korvid::tray_i18n {
namespace {

using settings::ChineseScript;

// Checks the tray texts from both ends: which row of the table a language tag picks, and whether
// the table matches the locale files. tray_strings_for_locale returns texts and not a code, so
// row_of finds the code by comparing them with each code's own row; this needs rows that differ,
// as the first match wins. A "?" fits no expected row and so fails the case. The table tests also
// read a row's texts by index, so the order of the fields matters to them.
std::string row_of(std::optional<std::string_view> tag)
{
    auto const chosen = tray_strings_for_locale(tag);
    for (auto code : locale_codes()) {
        if (tray_strings_for_locale(code) == chosen)
            return std::string(code);
    }
    return "?";
}

TEST(TrayStrings, TheRowForATagFollowsTheWholeTagThenTheScriptThenTheLanguage)
{
    struct Case {
        std::optional<std::string_view> tag;
        std::string row;
    };
    // An absent, empty or unknown language ends at English, as does "-de", whose language part is
    // empty. Case and the choice of - or _ don't matter. For Chinese a named script beats the
    // region: "zh-TW" gives zh-TW, but "zh-Hans-TW" gives zh. "yue" alone takes the traditional
    // row.
    std::vector<Case> const cases = {
        { std::nullopt, "en" }, { "", "en" }, { "-de", "en" }, { "fi", "en" }, { "nb-NO", "en" }, { "no", "en" },
        { "cmn-TW", "en" }, { "de", "de" }, { "de-DE", "de" }, { "de_AT", "de" }, { "DE-ch", "de" },
        { "pt-BR", "pt" }, { "en-GB", "en" }, { "EN", "en" }, { "zh-TW", "zh-TW" }, { "zh_tw", "zh-TW" },
        { "ZH-TW", "zh-TW" }, { "zh-Hant", "zh-TW" }, { "zh-HK", "zh-TW" }, { "zh-MO", "zh-TW" },
        { "zh-Hant-HK", "zh-TW" }, { "zh-Hant-TW", "zh-TW" }, { "zh", "zh" }, { "zh-CN", "zh" }, { "zh-SG", "zh" },
        { "zh_", "zh" }, { "zh-Hans", "zh" }, { "zh-Hans-TW", "zh" }, { "zh-Hans-HK", "zh" }, { "yue", "zh-TW" },
        { "yue-HK", "zh-TW" }, { "yue-Hant", "zh-TW" }, { "yue-Hans", "zh" }, { "he-IL", "he" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(row_of(c.tag), c.row) << (c.tag ? *c.tag : "(none)");
}

TEST(TrayStrings, LocaleTagsAreClassifiedByChineseScript)
{
    // Script first, then region, then a default per language: "zh-Hant" without a region is
    // TraditionalTw, "yue" is TraditionalHk. Parts match whole, so "zh-hantx" falls to the default
    // for zh and "zhs" isn't taken as Chinese. "en-HK" and "cmn-Hans" have no script here in spite
    // of their second part.
    std::vector<std::pair<std::string_view, std::optional<ChineseScript>>> const cases = {
        { "zh-Hans-HK", ChineseScript::Simplified }, { "zh-Hant-MO", ChineseScript::TraditionalHk },
        { "ZH_HK", ChineseScript::TraditionalHk }, { "zh-Hant", ChineseScript::TraditionalTw },
        { "zh-TW", ChineseScript::TraditionalTw }, { "zh-Hant-TW", ChineseScript::TraditionalTw },
        { "zh", ChineseScript::Simplified }, { "zh-CN", ChineseScript::Simplified }, { "zh-SG", ChineseScript::Simplified },
        { "yue", ChineseScript::TraditionalHk }, { "yue-TW", ChineseScript::TraditionalTw },
        { "yue-Hans", ChineseScript::Simplified }, { "zh-hantx", ChineseScript::Simplified }, { "en-HK", std::nullopt },
        { "cmn-Hans", std::nullopt }, { "zhs", std::nullopt }, { "", std::nullopt },
    };
    for (auto const& [tag, script] : cases)
        EXPECT_EQ(normalize_locale(tag), script) << tag;
}

TEST(TrayStrings, TheTableHas29FullRowsAndTheEnglishAndGermanTexts)
{
    // Fatal, as front and back need a list that isn't empty.
    ASSERT_EQ(locale_codes().size(), 29u);
    EXPECT_EQ(locale_codes().front(), "ar");
    EXPECT_EQ(locale_codes().back(), "zh-TW");
    for (auto const& row : detail::locale_rows()) {
        for (auto text : row.texts)
            EXPECT_FALSE(text.empty()) << row.code;
        // Index 3 is command_failed: the German row translates it, the others hold the English
        // text. Translating it in another row makes this check fail. Index 20 below is
        // secure_input_warning, whose sign is part of the text.
        EXPECT_EQ(row.texts[3] == "Command Failed", row.code != "de") << row.code;
        EXPECT_TRUE(row.texts[20].starts_with("\u26a0 ")) << row.code;
    }
    EXPECT_NE(tray_strings_for_locale("zh"), tray_strings_for_locale("zh-TW"));

    auto const en = tray_strings_for_locale("en");
    EXPECT_EQ(en.auto_language, "Auto");
    EXPECT_EQ(en.check_updates, "Check for Updates...");
    EXPECT_EQ(en.paste_blocked_elevated, "Can't Paste into Admin Apps");
    EXPECT_EQ(en.secure_input_warning, "\u26a0 Shortcuts blocked by Secure Input");
    EXPECT_EQ(en.no_microphone, "No Microphone Found");
    EXPECT_EQ(notice_title(en, notices::NoticeCode::PostProcessFailed), "Pasted Without Post-Processing");
    auto const de = tray_strings_for_locale("de");
    EXPECT_EQ(de.auto_language, "Automatisch");
    EXPECT_EQ(de.command_failed, "Befehl fehlgeschlagen");
    EXPECT_EQ(de.copy_last_transcript, "Letzte Transkription kopieren");
    EXPECT_EQ(de.secure_input_warning, "\u26a0 Tastenkürzel durch Secure Input blockiert");
    EXPECT_EQ(de.no_model_selected, "Kein Modell ausgewählt");
    EXPECT_EQ(notice_title(de, notices::NoticeCode::NoMicrophone), "Kein Mikrofon gefunden");
    // Each notice code has its own title.
    std::set<std::string> titles;
    // Walks each number from 0 up to and including kLastNoticeCode; a title used twice would leave
    // the set smaller than the count of codes.
    for (int code = 0; code <= int(notices::kLastNoticeCode); ++code)
        titles.insert(notice_title(en, notices::NoticeCode(code)));
    EXPECT_EQ(titles.size(), std::size_t(notices::kLastNoticeCode) + 1);
}

TEST(TrayStrings, TheTableIsTheLocaleFilesThatTheFrontEndReads)
{
    // The front end's keys of the menu texts and notice titles, in the field order.
    std::vector<std::pair<char const*, char const*>> const keys = { { "tray", "autoLanguage" }, { "tray", "cancel" },
        { "tray", "checkUpdates" }, { "errors", "commandFailedTitle" }, { "tray", "copyLastTranscript" },
        { "errors", "filePostProcessFailedTitle" }, { "errors", "fileTranscriptionFailedTitle" }, { "tray", "language" },
        { "errors", "micPermissionDeniedTitle" }, { "errors", "microphoneSilentTitle" }, { "tray", "model" },
        { "errors", "modelLoadFailedTitle" }, { "errors", "noInputDeviceTitle" }, { "errors", "noModelSelectedTitle" },
        { "tray", "otherLanguages" }, { "errors", "pasteBlockedElevatedTitle" }, { "errors", "pasteFailedTitle" },
        { "errors", "postProcessFailedTitle" }, { "tray", "quit" }, { "errors", "recordingFailedTitle" },
        { "tray", "secureInputWarning" }, { "tray", "settings" }, { "errors", "shortcutTakenTitle" }, { "errors", "transcriptionFailedTitle" },
        { "tray", "unloadModel" } };
    for (auto const& row : detail::locale_rows()) {
        // Read from the source tree when the test runs, so a table that wasn't generated anew
        // after a locale change fails here.
        std::ifstream in(std::string(korvid::testing::source_dir()) + "/src/tray_i18n/locales/" + std::string(row.code) + ".json");
        auto const file = Json::parse(in);
        // keys[i] belongs to texts[i]: 3 is errors.commandFailedTitle and command_failed. A text
        // added to the rows needs its key at the same place in the list.
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(file[keys[i].first][keys[i].second].get<std::string>(), row.texts[i]) << row.code << " " << keys[i].second;
    }
}

}
}
