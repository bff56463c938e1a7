/*
 * Writes settings files in many states, loads them, and checks the resulting record, the member
 * left in the store and whether a save took place. Tests call load with a folder of their own, or
 * load_stored with just the JSON value to start from. The cases run from an empty store through
 * values of the wrong kind, single bad fields and older forms to files that cannot be parsed.
 * Where log lines are checked, the capture has to exist before the load, since the lines are
 * emitted during it.
 */
#include "settings_fixtures.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::settings;
using korvid::testing::current_stored_form;
using korvid::testing::LogCapture;
using korvid::testing::SettingsFolder;
using korvid::testing::TestKeyring;

namespace {

// For valid JSON literals in the tests: the result is unwrapped without checking for an error.
Json parse(std::string_view text) { return json::parse(text).value(); }

// What a load leaves behind, copied out so that tests can examine it after the store has been
// closed.
struct Loaded {
    AppSettings settings;
    std::optional<Json> stored; // the "settings" member after the load
    bool written;               // the load set the member
};

// Opens the folder's store, takes the settings and then the stored member, which reflects the
// load's own changes. The flush comes before the save count, so a change still waiting to be saved
// is counted too, and callers can read the file as soon as this returns.
Loaded load(SettingsFolder const& folder, std::shared_ptr<credentials::CredentialStore> keyring,
    SettingsEnvironment environment = korvid::testing::test_environment())
{
    auto store = folder.open(std::move(keyring), std::move(environment), std::chrono::hours(1));
    auto settings = get_settings(*store);
    auto stored = store->key_value_store().get(kSettingsKey);
    EXPECT_TRUE(store->flush());
    return { std::move(settings), std::move(stored), store->key_value_store().save_count() > 0 };
}

// Both the folder and the keyring are new for each call, so no key or file carries over between
// cases. The folder ends with the call, so a test that inspects the file itself has to use load
// instead.
Loaded load_stored(Json const& stored, SettingsEnvironment environment = korvid::testing::test_environment())
{
    SettingsFolder folder;
    folder.write_stored(stored);
    return load(folder, std::make_shared<TestKeyring>(), std::move(environment));
}

}

TEST(LoadingSettings, EmptyStoreReceivesTheDefaults)
{
    SettingsFolder folder;
    auto const loaded = load(folder, std::make_shared<TestKeyring>());
    auto const defaults = get_default_settings(korvid::testing::test_environment());
    EXPECT_EQ(loaded.settings, defaults);
    EXPECT_EQ(loaded.settings.bindings.size(), 4u);
    EXPECT_FALSE(loaded.settings.onboarding_completed) << "no migration on the first start";
    EXPECT_EQ(loaded.settings.whats_new_last_seen_version, "0.10.2");
    // Compared with the file and not with the record in memory, so the defaults must really have
    // been saved.
    EXPECT_EQ(folder.read_stored(), settings_to_json(defaults));
}

TEST(LoadingSettings, CurrentStoreIsReadAsItIsAndNotWritten)
{
    auto const stored = current_stored_form([](Json& s) { s["selected_model"] = "whisper-small"; });
    auto const loaded = load_stored(stored);
    EXPECT_FALSE(loaded.written);
    // The expected record comes from the plain reader, so a migration step that altered a current
    // store would show up as a difference.
    EXPECT_EQ(loaded.settings, app_settings_from_value(stored, korvid::testing::test_environment()).value());
    EXPECT_EQ(loaded.settings.selected_model, "whisper-small");
}

TEST(LoadingSettings, ValueThatIsNotAnObjectFallsBackToDefaultsAndMigrates)
{
    LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    // This stores the JSON string "broken" as the settings value. The file itself parses, so it is
    // the reader of the record that refuses it, and the file is not treated as damaged.
    auto const loaded = load_stored("broken");
    // Both warnings must come in this order. The text of the string is redacted because a stored
    // value might be a key.
    EXPECT_EQ(captured.messages(log::Level::Warn), (std::vector<std::string> {
        "Failed to parse stored settings (invalid type: string \"[REDACTED]\", expected struct AppSettings); salvaging valid fields",
        "Stored settings are not a JSON object; falling back to defaults",
    }));
    auto const& s = loaded.settings;
    // A value that cannot be used still counts as an existing store, so the migrations run, unlike
    // on a first start. That is why the last seen version is blank here but 0.10.2 for an empty
    // store.
    EXPECT_FALSE(s.onboarding_completed);
    EXPECT_EQ(s.whats_new_last_seen_version, "");
    EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
    EXPECT_EQ(s.transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(s.settings_schema_version, 3u);
    EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
    ASSERT_TRUE(loaded.stored && loaded.stored->is_object());
    EXPECT_EQ(*loaded.stored, settings_to_json(s));
}

TEST(LoadingSettings, PositionalValueIsReadAndWrittenBackAsAnObject)
{
    // The elements fill the record by position: schema version 2, the bindings, then the shortcut
    // activation. The binding is positional as well: id, name, an empty description, default keys
    // f1 and current keys f2.
    auto const loaded = load_stored(parse(R"([2, {"mine":["mine","Mine","","f1","f2"]}, "toggle"])"));
    auto const& s = loaded.settings;
    EXPECT_EQ(s.shortcut_activation, ShortcutActivation::Toggle);
    EXPECT_EQ(s.bindings.size(), 5u) << "the four built-ins join the stored one";
    EXPECT_EQ(s.settings_schema_version, 3u) << "every key counts as missing, so the schema resets";
    EXPECT_EQ(s.whats_new_last_seen_version, "");
    ASSERT_TRUE(loaded.stored && loaded.stored->is_object());
    // The array gave three elements, but the object written back has 69 members, as the remaining
    // fields are filled in.
    EXPECT_EQ(loaded.stored->size(), 69u);
}

TEST(LoadingSettings, SalvageDropsOnlyTheInvalidKey)
{
    LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    auto const loaded = load_stored(current_stored_form([](Json& s) {
        // A text in a number field forces the salvage, and its key-like form lets the test check
        // that the value does not reach the log.
        s["hold_threshold_ms"] = "sk-looks-like-a-key";
        s["selected_model"] = "whisper-small";
        s["theme"] = "dark";
        // A key the record does not know is passed over without a warning of its own: the list
        // below holds just the two lines about the bad field.
        s["retired_key"] = Json::array({ 1, 2 });
    }));
    EXPECT_EQ(captured.messages(log::Level::Warn), (std::vector<std::string> {
        "Failed to parse stored settings (invalid type: string \"[REDACTED]\", expected u64); salvaging valid fields",
        "Dropping invalid settings field 'hold_threshold_ms', keeping its default",
    }));
    // Searches the captured lines of all levels, as a debug line could reveal the value just as a
    // warning could.
    EXPECT_EQ(captured.all_text().find("sk-looks-like-a-key"), std::string::npos);
    EXPECT_EQ(loaded.settings.hold_threshold_ms, 300u);
    EXPECT_EQ(loaded.settings.selected_model, "whisper-small");
    EXPECT_EQ(loaded.settings.theme, Theme::Dark);
    ASSERT_TRUE(loaded.written);
    // The default has to replace the bad value in the store as well, or each later start would
    // have to salvage again.
    EXPECT_EQ((*loaded.stored)["hold_threshold_ms"], 300);
}

// A session setting of a newer build that this one does not know is dropped alone; a store of an
// older build, without the key, detects the session.
TEST(LoadingSettings, SessionSettingOfOtherBuilds)
{
    auto const newer = load_stored(current_stored_form([](Json& s) {
        // The value is a valid string but not a known variant, so it takes the salvage path, and
        // the theme beside it must survive.
        s["session_override"] = "mir";
        s["theme"] = "dark";
    }));
    EXPECT_EQ(newer.settings.session_override, SessionOverride::Auto);
    EXPECT_EQ(newer.settings.theme, Theme::Dark);
    auto const older = load_stored(current_stored_form([](Json& s) { s.erase("session_override"); }));
    EXPECT_EQ(older.settings.session_override, SessionOverride::Auto);
    auto const chosen = load_stored(current_stored_form([](Json& s) { s["session_override"] = "x11"; }));
    EXPECT_EQ(chosen.settings.session_override, SessionOverride::X11);
    EXPECT_FALSE(chosen.written) << "a valid choice is read as it is";
}

// A large store with one bad value: each stored value is read once, then the merged record once
// (re-reading the whole record after each key made this quadratic in the store's size).
TEST(LoadingSettings, SalvageReadsEachStoredValueOnce)
{
    // Makes the store large in two ways: one long list under a known key, and 2000 members the
    // record does not know. The bad threshold is what makes the salvage necessary.
    auto const stored = current_stored_form([](Json& s) {
        for (int i = 0; i < 10000; ++i)
            s["custom_words"].push_back(fmt::format("word{}", i));
        for (int i = 0; i < 2000; ++i)
            s[fmt::format("retired_{}", i)] = i;
        s["hold_threshold_ms"] = "not a number";
    });
    // Guards the test itself: if the stored form shrank, the bound on the reads would prove
    // little.
    ASSERT_GT(stored.dump().size(), 99000u);

    SalvageWork work;
    auto const settings = salvage_settings(stored, korvid::testing::test_environment(), &work);
    EXPECT_EQ(settings.custom_words.size(), 10000u);
    EXPECT_EQ(settings.hold_threshold_ms, 300u);
    EXPECT_EQ(settings.theme, Theme::System);
    // Each known key may be read twice, once alone and once as part of the merged record. The
    // bound depends on the number of known keys and not on the store, so the 2000 unknown members
    // must not add reads.
    EXPECT_LE(work.member_reads, 2 * kAppSettingsKeyCount);
}

TEST(LoadingSettings, SalvageTakesTheDefaultRecordForMissingKeys)
{
    // Builds the same store without audio_feedback, with or without a bad field. The negative
    // delay cannot be read and so forces the salvage, which starts from the default record and
    // gives true. Without it the plain reader accepts the store and gives its own value for a
    // missing key, false.
    auto without_feedback = [](bool with_invalid_key) {
        return current_stored_form([with_invalid_key](Json& s) {
            s.erase("audio_feedback");
            if (with_invalid_key)
                s["paste_delay_ms"] = -1;
        });
    };
    EXPECT_TRUE(load_stored(without_feedback(true)).settings.audio_feedback) << "salvage merges onto the defaults";
    EXPECT_FALSE(load_stored(without_feedback(false)).settings.audio_feedback) << "the reader's missing-key value";

    LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    auto const unknown_variant = load_stored(current_stored_form([](Json& s) { s["theme"] = "sk-secret-value"; }));
    // The unknown name is redacted because it comes from the store, while the allowed names come
    // from the program and may be shown.
    EXPECT_EQ(captured.messages(log::Level::Warn).at(0),
        "Failed to parse stored settings (unknown variant `[REDACTED]`, expected one of `system`, `light`, `dark`); "
        "salvaging valid fields");
    EXPECT_EQ(unknown_variant.settings.theme, Theme::System);
}

TEST(LoadingSettings, Migrations)
{
    // One migration: stored edits a current store into the form to be migrated, and check judges
    // the loaded record. A write is expected unless the case says otherwise, since a step that
    // changed something has to be saved.
    struct Case {
        char const* name;
        std::function<void(Json&)> stored;
        std::function<bool(AppSettings const&)> check;
        std::vector<std::string> system_languages { "de-DE", "en-US" };
        bool writes_back { true };
    };
    // The returned function keeps just the pointer, so the key has to outlive it; the string
    // literals passed below do.
    auto const erase = [](char const* key) { return [key](Json& s) { s.erase(key); }; };
    // The old push_to_talk flag maps to PushToTalk or Toggle; a value that is not a boolean leaves
    // HoldOrToggle and causes no write. The tags zh-Hant and zh-Hans split into zh plus a script,
    // but only in this exact case, so zh-hant is kept. A script of "traditional" becomes the Hong
    // Kong form if Cantonese is spoken or a system language is zh-HK, and otherwise the Taiwan
    // form, also when no system language is Chinese.
    Case const cases[] = {
        { "onboarding derived from a selected model",
            [](Json& s) { s.erase("onboarding_completed"); s["selected_model"] = "m"; },
            [](auto& s) { return s.onboarding_completed; } },
        { "whats-new blanked for older stores", erase("whats_new_last_seen_version"),
            [](auto& s) { return s.whats_new_last_seen_version.empty(); } },
        { "push_to_talk true", [](Json& s) { s.erase("shortcut_activation"); s["push_to_talk"] = true; },
            [](auto& s) { return s.shortcut_activation == ShortcutActivation::PushToTalk; } },
        { "push_to_talk false", [](Json& s) { s.erase("shortcut_activation"); s["push_to_talk"] = false; },
            [](auto& s) { return s.shortcut_activation == ShortcutActivation::Toggle; } },
        { "push_to_talk not a boolean", [](Json& s) { s.erase("shortcut_activation"); s["push_to_talk"] = "yes"; },
            [](auto& s) { return s.shortcut_activation == ShortcutActivation::HoldOrToggle; }, { "de-DE", "en-US" }, false },
        { "zh-Hant becomes zh in Taiwan forms", [](Json& s) { s.erase("chinese_script"); s["selected_language"] = "zh-Hant"; },
            [](auto& s) { return s.selected_language == "zh" && s.chinese_script == ChineseScript::TraditionalTw; } },
        { "zh-Hans becomes zh simplified", [](Json& s) { s.erase("chinese_script"); s["selected_language"] = "zh-Hans"; },
            [](auto& s) { return s.selected_language == "zh" && s.chinese_script == ChineseScript::Simplified; } },
        { "zh-hant in lower case is kept", [](Json& s) { s.erase("chinese_script"); s["selected_language"] = "zh-hant"; },
            [](auto& s) { return s.selected_language == "zh-hant" && s.chinese_script == ChineseScript::AsTranscribed; } },
        { "traditional with Cantonese spoken",
            [](Json& s) { s["chinese_script"] = "traditional"; s["spoken_languages"] = { "yue", "en" }; },
            [](auto& s) { return s.chinese_script == ChineseScript::TraditionalHk; } },
        { "traditional with a Hong Kong system language", [](Json& s) { s["chinese_script"] = "traditional"; },
            [](auto& s) { return s.chinese_script == ChineseScript::TraditionalHk; }, { "de-DE", "zh-HK" } },
        { "traditional with a Taiwan system language", [](Json& s) { s["chinese_script"] = "traditional"; },
            [](auto& s) { return s.chinese_script == ChineseScript::TraditionalTw; }, { "zh-TW" } },
        { "traditional without Chinese system languages", [](Json& s) { s["chinese_script"] = "traditional"; },
            [](auto& s) { return s.chinese_script == ChineseScript::TraditionalTw; }, { "de-DE" } },
        { "schema 1 clears the device",
            [](Json& s) { s["settings_schema_version"] = 1; s["transcribe_gpu_device"] = "vk:abc"; s["transcribe_accelerator"] = "cpu"; },
            [](auto& s) { return !s.transcribe_gpu_device && s.settings_schema_version == 3; } },
        { "schema 2 keeps the device",
            [](Json& s) { s["settings_schema_version"] = 2; s["transcribe_gpu_device"] = "vk:abc"; s["transcribe_accelerator"] = "gpu"; },
            [](auto& s) {
                // From schema 2 on, the device text is kept, while schema 1 with the same text
                // loses it. The accelerator is checked along with it because a GPU setting holds
                // only with a device: a case below without one ends in Auto.
                return s.transcribe_gpu_device == "vk:abc" && s.settings_schema_version == 3
                    && s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu;
            } },
        { "no schema and a device index",
            [](Json& s) { s.erase("settings_schema_version"); s["transcribe_gpu_device"] = 2; s["transcribe_accelerator"] = "cpu"; },
            [](auto& s) {
                // Without a schema version the device is dropped in any form, but the accelerator
                // depends on what was stored. A device index such as 2 resets even "cpu" to Auto.
                // A device text leaves "cpu" alone, while "gpu", now without a device, becomes
                // Auto.
                return !s.transcribe_gpu_device && s.settings_schema_version == 3
                    && s.transcribe_accelerator == TranscribeAcceleratorSetting::Auto;
            } },
        { "no schema and a device text with the CPU",
            [](Json& s) { s.erase("settings_schema_version"); s["transcribe_gpu_device"] = "vk:abc"; s["transcribe_accelerator"] = "cpu"; },
            [](auto& s) { return !s.transcribe_gpu_device && s.transcribe_accelerator == TranscribeAcceleratorSetting::Cpu; } },
        { "no schema and a device text with the GPU",
            [](Json& s) { s.erase("settings_schema_version"); s["transcribe_gpu_device"] = "vk:abc"; s["transcribe_accelerator"] = "gpu"; },
            [](auto& s) { return !s.transcribe_gpu_device && s.transcribe_accelerator == TranscribeAcceleratorSetting::Auto; } },
        { "GPU without a device falls back to auto", [](Json& s) { s["transcribe_accelerator"] = "gpu"; },
            [](auto& s) { return s.transcribe_accelerator == TranscribeAcceleratorSetting::Auto; } },
        { "overlay position none switches the overlay off",
            [](Json& s) { s.erase("overlay_style"); s["overlay_position"] = "none"; },
            [](auto& s) { return s.overlay_style == OverlayStyle::None && s.overlay_position == OverlayPosition::Bottom; } },
        { "overlay position top keeps the live overlay", [](Json& s) { s.erase("overlay_style"); s["overlay_position"] = "top"; },
            [](auto& s) { return s.overlay_style == OverlayStyle::Live; } },
        { "spoken languages from selection, interface and system",
            [](Json& s) { s["spoken_languages"] = Json::array(); s["selected_language"] = "fr"; s["app_language"] = "de-DE"; },
            [](auto& s) { return s.spoken_languages == std::vector<std::string> { "fr", "de", "it", "en" }; }, { "it-IT", "en-US" } },
        { "spoken languages with automatic selection",
            [](Json& s) { s["spoken_languages"] = Json::array(); s["selected_language"] = "auto"; s["app_language"] = "de"; },
            [](auto& s) { return s.spoken_languages == std::vector<std::string> { "de", "en" }; }, { "de-DE", "en-US" } },
        { "spoken languages with a Chinese script chosen",
            [](Json& s) {
                // An empty list is filled in order from the selected language, zh if a Chinese
                // script is chosen, the interface language and the system languages. Codes are
                // normalised, repeats dropped and languages outside the catalog left out. So EN,
                // simplified and ja give en, zh, ja, while fr, de-DE, it-IT and en-US give fr, de,
                // it, en. A selection of "auto" adds nothing, and if no language remains the list
                // is just en.
                s["spoken_languages"] = Json::array(); s["selected_language"] = "EN"; s["app_language"] = "ja";
                s["chinese_script"] = "simplified";
            },
            [](auto& s) { return s.spoken_languages == std::vector<std::string> { "en", "zh", "ja" }; }, {} },
        { "spoken languages without catalog languages",
            [](Json& s) { s["spoken_languages"] = Json::array(); s["selected_language"] = "xx"; s["app_language"] = "yy"; },
            [](auto& s) { return s.spoken_languages == std::vector<std::string> { "en" }; }, { "qq-QQ" } },
    };
    // Each case starts from a current store, so only the keys it changes can set off a step. The
    // record is printed on failure because check reports no more than true or false.
    for (auto const& c : cases) {
        auto const loaded = load_stored(current_stored_form(c.stored), korvid::testing::test_environment(c.system_languages));
        EXPECT_TRUE(c.check(loaded.settings)) << c.name << "\n" << debug_text(loaded.settings);
        EXPECT_EQ(loaded.written, c.writes_back) << c.name;
    }

    // The counterpart to the table: a store with a style chosen and nothing to migrate must come
    // through without a save.
    auto const current = load_stored(current_stored_form([](Json& s) { s["overlay_style"] = "minimal"; }));
    EXPECT_EQ(current.settings.overlay_style, OverlayStyle::Minimal);
    EXPECT_FALSE(current.written) << "schema 3 and a present overlay style apply no step";
}

TEST(LoadingSettings, AddsMissingBindingsAndKeepsOwnOnes)
{
    LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    auto const loaded = load_stored(current_stored_form([](Json& s) {
        // Covers three situations at once: a built-in binding that is missing, one whose keys the
        // user changed, and one that is not built in. Four built-ins less one plus one make four
        // stored, and the restored cancel brings them to five.
        s["bindings"].erase("cancel");
        s["bindings"]["transcribe"]["current_binding"] = "alt+d";
        s["bindings"]["mine"] = { { "id", "mine" }, { "name", "Mine" }, { "description", "" }, { "default_binding", "f1" },
            { "current_binding", "f2" } };
    }));
    auto const& bindings = loaded.settings.bindings;
    EXPECT_EQ(bindings.size(), 5u);
    EXPECT_EQ(bindings.at("cancel").current_binding, "escape");
    EXPECT_EQ(bindings.at("transcribe").current_binding, "alt+d");
    EXPECT_EQ(bindings.at("mine").current_binding, "f2");
    // The whole list is compared, so a binding that was already present must not be reported as
    // added.
    EXPECT_EQ(captured.messages(log::Level::Debug), std::vector<std::string> { "Adding missing binding: cancel" });
    EXPECT_TRUE((*loaded.stored)["bindings"].contains("cancel"));
}

TEST(LoadingSettings, UnreadableStoreFileIsKeptAside)
{
    SettingsFolder folder;
    // Here the file itself is not valid JSON, so there are no fields to salvage. The load ends
    // with the same defaults as a first start, without the migrations that a readable but unusable
    // value goes through.
    korvid::testing::write_file(folder.file(), "{\"settings\": {trailing garbage");
    auto const loaded = load(folder, std::make_shared<TestKeyring>());
    EXPECT_EQ(loaded.settings, get_default_settings(korvid::testing::test_environment()));
    // The kept file's name has a varying end, so the test looks through the folder for the fixed
    // beginning.
    std::vector<std::string> kept;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with("settings_store.json.corrupt-"))
            kept.push_back(korvid::testing::read_file(entry.path()));
    }
    // Comparing the list requires exactly one kept file, with its content unchanged, so that
    // nothing the user had is lost.
    EXPECT_EQ(kept, std::vector<std::string> { "{\"settings\": {trailing garbage" });
    // The store's own file must have been replaced by a readable one, apart from the copy kept
    // aside.
    EXPECT_TRUE(folder.read_stored().is_object());
}

// A value nested far deeper than any record is refused by the reader instead of overflowing the
// stack at every start; the file is kept aside like any unreadable store.
TEST(LoadingSettings, DeeplyNestedStoreFileIsKeptAside)
{
    SettingsFolder folder;
    // The 50000 opening brackets have as many closing ones, so the text is well-formed and its
    // depth alone is the reason to refuse it.
    std::string const deep = "{\"settings\":{\"dictionary\":" + std::string(50000, '[') + std::string(50000, ']') + "}}";
    korvid::testing::write_file(folder.file(), deep);
    auto const loaded = load(folder, std::make_shared<TestKeyring>());
    EXPECT_EQ(loaded.settings, get_default_settings(korvid::testing::test_environment()));
    std::vector<std::string> kept;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with("settings_store.json.corrupt-"))
            kept.push_back(korvid::testing::read_file(entry.path()));
    }
    // Stops the test here unless there is one kept file, since the next line reads the first
    // element without a check.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], deep);
    // As with any unreadable file, a usable store has to take its place, so the next start does
    // not meet the deep value again.
    EXPECT_TRUE(folder.read_stored().is_object());
}
