// The tray's desired state and menu built from a picture of the system, as data: the icon, the
// entries with their ids, texts, check marks and enabled states, for each activity, with and
// without a notice, in both themes and in every language.

#include "tray/tray_menu.hpp"
#include "tray/tray_snapshot.hpp"
#include "utils/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::tray {
namespace {

using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
namespace status = language_detection::status;

managers::model::ModelInfo model(std::string id, std::string name, bool downloaded = true, std::vector<std::string> languages = {})
{
    managers::model::ModelInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.is_downloaded = downloaded;
    info.supported_languages = std::move(languages);
    // The language choice follows from the list alone, so a model made without languages, such as
    // "base", offers none.
    info.supports_language_selection = !info.supported_languages.empty();
    return info;
}

// The baseline most tests start from and then alter: an idle system with the model loaded, German
// chosen and no notice. Several expected menus are indexed by position, so a model or language
// added here shifts those indexes.
TrayInputs inputs()
{
    TrayInputs in;
    in.settings.selected_model = "small";
    in.settings.app_language = "en";
    // The spoken "no" has to meet the model's "nb": the expected menus list nb among the primary
    // languages, beside de, and leave en and fr under the other languages.
    in.settings.spoken_languages = { "de", "no" };
    // "de" and "DE" must merge into one entry. "big" is not downloaded and so stays out of the
    // menu, and two models share a name so that their entries can be told apart by id alone.
    in.models = { model("small", "Whisper Small", true, { "en", "de", "nb", "fr", "DE" }), model("base", "Whisper Base"),
        model("big", "Whisper Large", false), model("base2", "Whisper Base") };
    // The upper-case code must still put the check mark on the entry with id "de".
    in.language_status = status::Selected { "DE" };
    in.model_loaded = true;
    return in;
}

// One line per entry: "id text" with markers (off) for disabled, [x] for checked, {Ctrl+Q}; a
// submenu's entries follow it indented.
void describe(TrayMenu const& menu, std::vector<std::string>& out, std::string const& indent = "")
{
    for (auto const& entry : menu) {
        std::visit(
            [&](auto const& v) {
                using V = std::decay_t<decltype(v)>;
                // A separator has neither id nor text. Because the lambda is generic, the branch
                // below is not instantiated for it and the access to v.id still compiles.
                if constexpr (std::is_same_v<V, TraySeparator>) {
                    out.push_back(indent + "-");
                } else {
                    std::string line = indent + v.id + " " + v.text + (v.enabled ? "" : " (off)");
                    if constexpr (std::is_same_v<V, TrayCheckItem>)
                        line += v.checked ? " [x]" : " [ ]";
                    if constexpr (std::is_same_v<V, TrayItem>)
                        line += v.accelerator ? " {" + *v.accelerator + "}" : "";
                    out.push_back(line);
                    // The submenu's own line is already in the list, so its entries come right
                    // after it, two spaces deeper.
                    if constexpr (std::is_same_v<V, TraySubmenu>)
                        describe(v.entries, out, indent + "  ");
                }
            },
            entry.value);
    }
}

// Gives the flattened menu, where separators and nested entries each take an index. With three
// models, the entry after the model submenu is therefore four places further on.
std::vector<std::string> lines(TrayMenuState const& state)
{
    std::vector<std::string> out;
    describe(build_tray_menu(state), out);
    return out;
}

TEST(TrayMenu, IdleMenuWithModelsLanguagesAndANotice)
{
    auto in = inputs();
    in.notices = { Notice { NoticeCode::PostProcessFailed, NoticeLevel::Warning, NoticeSource::Dictation, "x" },
        Notice { NoticeCode::ModelLoadFailed, NoticeLevel::Error, NoticeSource::Model, std::nullopt } };
    auto const snapshot = tray_state_snapshot(in, TrayActivity::Idle);
    // The top notice is an error, yet the icon is the same warning image that a mere warning would
    // give.
    EXPECT_EQ(snapshot.icon, "resources/tray_idle_warning.png");
    // The error outranks the newer warning.
    EXPECT_EQ(snapshot.menu.notice_code, NoticeCode::ModelLoadFailed);
    // Models are ordered by name, not as given: "small" comes first in the inputs but last here.
    // The submenu titles show the current choice, and the accelerator appears on plain items
    // alone.
    EXPECT_THAT(lines(snapshot.menu), ::testing::ElementsAre(
        "version Korvid v0.10.2 (off)", "-",
        "notice Failed to Load Model", "-",
        "copy_last_transcript Copy Last Transcript", "-",
        "model_submenu Whisper Small",
        "  model_select:base Whisper Base [ ]", "  model_select:base2 Whisper Base [ ]",
        "  model_select:small Whisper Small [x]",
        "language_submenu Language (German)",
        "  language_select:auto Auto [ ]", "  -",
        "  language_select:de German [x]", "  language_select:nb Norwegian [ ]", "  -",
        "  language_others Other Languages",
        "    language_select:en English [ ]", "    language_select:fr French [ ]",
        "unload_model Unload Model", "-",
        "settings Settings... {Ctrl+,}", "-",
        "quit Quit {Ctrl+Q}"));
}

TEST(TrayMenu, BusyMenusKeepTheNoticeButNotItsIconAndDropTheModelAndLanguageEntries)
{
    auto in = inputs();
    in.notices = { Notice { NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt } };
    // Both busy activities must give the same entries; they differ in the icon. Cancel takes its
    // own place after the notice, and the unload entry goes along with the model and language
    // submenus.
    for (auto activity : { TrayActivity::Recording, TrayActivity::Transcribing }) {
        auto const snapshot = tray_state_snapshot(in, activity);
        EXPECT_TRUE(snapshot.menu.busy);
        EXPECT_FALSE(snapshot.menu.language_menu);
        EXPECT_EQ(snapshot.icon, activity == TrayActivity::Recording ? "resources/tray_recording.png" : "resources/tray_transcribing.png");
        EXPECT_THAT(lines(snapshot.menu), ::testing::ElementsAre("version Korvid v0.10.2 (off)", "-",
            "notice Failed to Paste Text", "-", "cancel Cancel", "-", "copy_last_transcript Copy Last Transcript", "-",
            "settings Settings... {Ctrl+,}", "-", "quit Quit {Ctrl+Q}"));
    }
}

TEST(TrayMenu, TheIconFollowsActivityNoticeAndTheme)
{
    struct Case {
        TrayActivity activity;
        bool notice;
        // A light theme selects the images whose name ends in "_dark".
        bool light;
        char const* icon;
    };
    // The notice counts only while idle: with a notice and a dark theme, Idle gives
    // tray_idle_warning.png but Recording stays at tray_recording.png. The theme suffix applies to
    // each activity.
    for (auto const& c : std::vector<Case> {
             { TrayActivity::Idle, false, false, "resources/tray_idle.png" },
             { TrayActivity::Idle, false, true, "resources/tray_idle_dark.png" },
             { TrayActivity::Idle, true, false, "resources/tray_idle_warning.png" },
             { TrayActivity::Idle, true, true, "resources/tray_idle_warning_dark.png" },
             { TrayActivity::Recording, true, false, "resources/tray_recording.png" },
             { TrayActivity::Recording, false, true, "resources/tray_recording_dark.png" },
             { TrayActivity::Transcribing, true, true, "resources/tray_transcribing_dark.png" },
         }) {
        // Fresh inputs for each case keep a notice from one row out of the next.
        auto in = inputs();
        in.light_theme = c.light;
        if (c.notice)
            in.notices = { Notice { NoticeCode::NoMicrophone, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt } };
        EXPECT_EQ(tray_state_snapshot(in, c.activity).icon, c.icon);
    }
}

TEST(TrayMenu, EveryLanguageNamesEveryEntryInItsOwnWords)
{
    auto in = inputs();
    in.notices = { Notice { NoticeCode::CommandFailed, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt } };
    // With automatic detection the submenu title carries the word for "auto" in brackets, and the
    // check mark moves to the auto entry.
    in.language_status = status::Auto {};
    for (auto code : tray_i18n::locale_codes()) {
        // The same code drives both sides: the snapshot takes its language from the settings,
        // while the expected words are looked up directly.
        in.settings.app_language = std::string(code);
        auto const strings = tray_i18n::tray_strings_for_locale(code);
        auto const menu = lines(tray_state_snapshot(in, TrayActivity::Idle).menu);
        // The indexes count the flattened lines: 0 version, 2 notice, 4 copy, 6 to 9 the model
        // submenu with three models, 10 to 18 the language submenu with its nested entries, then
        // 19 unload, 21 settings and 23 quit.
        EXPECT_EQ(menu[2], "notice " + strings.command_failed) << code;
        EXPECT_EQ(menu[4], "copy_last_transcript " + strings.copy_last_transcript) << code;
        EXPECT_EQ(menu[10], "language_submenu " + strings.language + " (" + strings.auto_language + ")") << code;
        EXPECT_EQ(menu[11], "  language_select:auto " + strings.auto_language + " [x]") << code;
        EXPECT_EQ(menu[16], "  language_others " + strings.other_languages) << code;
        EXPECT_EQ(menu[19], "unload_model " + strings.unload_model) << code;
        EXPECT_EQ(menu[21], "settings " + strings.settings + " {Ctrl+,}") << code;
        EXPECT_EQ(menu[23], "quit " + strings.quit + " {Ctrl+Q}") << code;
        auto busy = tray_state_snapshot(in, TrayActivity::Recording).menu;
        // While recording, cancel stands at index 4, where the idle menu has the copy entry.
        EXPECT_EQ(lines(busy)[4], "cancel " + strings.cancel) << code;
    }
}

TEST(TrayMenu, TheLanguageMenuAppearsOnlyWhenItOffersAChoice)
{
    auto one = inputs();
    // One language is still a choice as long as automatic detection is offered beside it.
    one.models = { model("small", "Whisper Small", true, { "de" }) };
    one.settings.spoken_languages = { "de" };
    one.language_status = status::Selected { "de" };
    auto const two = tray_state_snapshot(one, TrayActivity::Idle).menu.language_menu;
    ASSERT_TRUE(two);
    EXPECT_EQ(two->primary_languages, (std::vector<TrayLanguageEntry> { { "de", "German" } }));
    EXPECT_TRUE(two->other_languages.empty());
    EXPECT_TRUE(two->auto_enabled);

    // Nothing but the status changes, and the menu disappears: without the detector a single
    // language leaves nothing to switch between.
    one.language_status = status::DetectorMissing { "de" };
    EXPECT_FALSE(tray_state_snapshot(one, TrayActivity::Idle).menu.language_menu);
    // Unknown model, or one without a language choice.
    auto unknown = inputs();
    unknown.settings.selected_model = "gone";
    EXPECT_FALSE(tray_state_snapshot(unknown, TrayActivity::Idle).menu.language_menu);
    auto const menu = lines(tray_state_snapshot(unknown, TrayActivity::Idle).menu);
    // Without a matching model the title falls back to the plain word "Model". With no notice the
    // submenu moves up from index 6 to 4.
    EXPECT_EQ(menu[4], "model_submenu Model");
    // Neither a model nor a language may look chosen when the selected id matches nothing.
    EXPECT_THAT(menu, ::testing::Not(::testing::Contains(::testing::HasSubstr("[x]"))));
}

TEST(TrayMenu, AFileJobDisablesTheModelChoiceAndNothingLoadedDisablesTheUnload)
{
    auto in = inputs();
    in.file_job_running = true;
    auto menu = lines(tray_state_snapshot(in, TrayActivity::Idle).menu);
    // The job disables the submenu itself; the model entries inside keep their normal state and
    // check mark.
    EXPECT_EQ(menu[4], "model_submenu Whisper Small (off)");
    EXPECT_EQ(menu[7], "  model_select:small Whisper Small [x]");
    // The model is still loaded here, so it is the running job that disables the unload entry.
    // Index 17 is the idle menu's 19 less the two lines of the absent notice.
    EXPECT_EQ(menu[17], "unload_model Unload Model (off)");
    in.file_job_running = false;
    in.model_loaded = false;
    // The selected id stays "small" but no longer matches a model: the submenu remains, enabled
    // and without entries, and the language submenu goes.
    in.models.clear();
    menu = lines(tray_state_snapshot(in, TrayActivity::Idle).menu);
    EXPECT_THAT(menu, ::testing::ElementsAre("version Korvid v0.10.2 (off)", "-", "copy_last_transcript Copy Last Transcript",
        "-", "model_submenu Model", "unload_model Unload Model (off)", "-", "settings Settings... {Ctrl+,}", "-",
        "quit Quit {Ctrl+Q}"));
}

TEST(TrayMenu, LanguageLabels)
{
    // Codes are matched without regard to case, and three-letter codes are known too. A code
    // without a name, such as "xx", comes back as its own label, so an entry never ends up without
    // text.
    for (auto const& [code, label] : std::vector<std::pair<std::string, std::string>> { { "DE", "German" },
             { "no", "Norwegian" }, { "el", "Greek" }, { "xx", "xx" }, { "abcd", "abcd" }, { "zh", "Chinese" },
             { "cmn", "Mandarin Chinese" }, { "yue", "Cantonese" } })
        EXPECT_EQ(language_label(code), label) << code;
}

TEST(TrayMenu, TheJsonDumpCarriesKindsIdsAndStates)
{
    auto const json = tray_menu_to_json(build_tray_menu(tray_state_snapshot(inputs(), TrayActivity::Idle).menu));
    // An entry without an accelerator carries the key with null instead of leaving it out.
    EXPECT_EQ(json[0], (Json { { "kind", "item" }, { "id", "version" }, { "text", "Korvid v0.10.2" }, { "enabled", false }, { "accelerator", nullptr } }));
    EXPECT_EQ(json[1], (Json { { "kind", "separator" } }));
    // Nested entries stay inside their submenu here, so index 4 counts top-level entries only:
    // version, separator, copy, separator, then the models. The selected "small" is third among
    // them.
    EXPECT_EQ(json[4]["kind"], "submenu");
    EXPECT_EQ(json[4]["entries"][2]["checked"], true);
}

}
}
