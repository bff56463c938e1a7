/*
 * Checks how a settings record is turned into text: as stored JSON with sorted member names, as
 * compact JSON in declaration order for the user interface, and as debug text with variant names.
 * The tests start from the default record of the fixture environment, change a few fields and
 * inspect the result. API keys planted here contain the word "secret", so one search over a whole
 * output shows whether any of them got through. The last test covers the event that carries a
 * single setting in its stored form.
 */
#include "settings_fixtures.hpp"
#include "settings/settings_changed.hpp"
#include "utils/record_fields.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::settings;

namespace {

// The fixture environment fixes the system languages to de-DE and en-US, so the defaults do not
// depend on the machine that runs the tests.
AppSettings defaults() { return get_default_settings(korvid::testing::test_environment()); }

// Returns the names in the order the object iterates them. Nothing is sorted here, because the
// callers use the result to check that very order.
std::vector<std::string> member_names(Json const& object)
{
    std::vector<std::string> names;
    for (auto const& [name, value] : object.items())
        names.push_back(name);
    return names;
}

}

TEST(StoredForm, DefaultRecord)
{
    auto const stored = settings_to_json(defaults());
    ASSERT_TRUE(stored.is_object());
    auto const names = member_names(stored);
    // Adding or removing a setting changes this count. It is an ASSERT so that front() and back()
    // below are not reached with an empty list.
    ASSERT_EQ(names.size(), 69u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "airpods_mode");
    EXPECT_EQ(names.back(), "word_correction_threshold");
    // This finds a declared key that is not written; a written member that is not declared shows
    // up only through the count above.
    for (auto const& key : app_settings_keys())
        EXPECT_TRUE(stored.contains(key)) << key;

    // Comparing the dumped text pins the spelling of the number too: a whole value keeps its ".0",
    // and 0.18 gains no extra digits.
    EXPECT_EQ(json::dump(stored["audio_feedback_volume"]), "1.0");
    EXPECT_EQ(json::dump(stored["word_correction_threshold"]), "0.18");
    // An optional setting without a value is written as null.
    EXPECT_TRUE(stored["selected_microphone"].is_null());
    EXPECT_TRUE(stored["custom_filler_words"].is_null());
    EXPECT_EQ(stored["sound_theme"], "perle");
    EXPECT_EQ(stored["log_level"], "debug");
    EXPECT_EQ(stored["keyboard_implementation"], "vesko_keys");
    EXPECT_EQ(stored["session_override"], "auto");
    ASSERT_TRUE(stored["korvid"].is_object());
    EXPECT_EQ(stored["korvid"].size(), 32u);
    // Sorting has to reach nested objects as well, so the inner record and a provider inside an
    // array are checked separately.
    auto const korvid_names = member_names(stored["korvid"]);
    EXPECT_TRUE(std::is_sorted(korvid_names.begin(), korvid_names.end()));
    auto const provider_names = member_names(stored["post_process_providers"][0]);
    EXPECT_TRUE(std::is_sorted(provider_names.begin(), provider_names.end()));
    EXPECT_EQ(stored["post_process_providers"][0]["base_url"], "");
    EXPECT_TRUE(stored["post_process_providers"][0]["models_endpoint"].is_null());
}

TEST(StoredForm, ValueForms)
{
    auto settings = defaults();
    settings.audio_feedback_volume = 0.7f;
    // JSON has no NaN, so null is expected in its place. The value is replaced by 0.25 before the
    // round trip below, because NaN is unequal even to itself and the records could not compare
    // equal.
    settings.word_correction_threshold = std::nan("");
    // Both names are accepted when read but are not the names written: "korvid" comes out as
    // "perle" and "traditional" as "traditional_tw".
    settings.sound_theme = *from_json<SoundTheme>("korvid");
    settings.chinese_script = *from_json<ChineseScript>("traditional");
    settings.selected_channel = 2;
    settings.bindings.clear();
    settings.post_process_api_keys["openai"] = "sk-secret";
    settings.korvid.cloud_asr_api_key = "gsk-secret";

    auto const stored = settings_to_json(settings);
    // The float nearest to 0.7 is slightly smaller, and widened to a double it prints as
    // 0.699999988079071. The user interface form of the same value is "0.7".
    EXPECT_EQ(json::dump(stored["audio_feedback_volume"]), "0.699999988079071");
    EXPECT_TRUE(stored["word_correction_threshold"].is_null());
    EXPECT_EQ(stored["sound_theme"], "perle");
    EXPECT_EQ(stored["chinese_script"], "traditional_tw");
    EXPECT_EQ(stored["selected_channel"], 2);
    // An emptied map stays an empty object; it does not turn into null.
    EXPECT_EQ(stored["bindings"], Json::object());
    EXPECT_EQ(stored["post_process_api_keys"]["openai"], "");
    EXPECT_EQ(stored["korvid"]["cloud_asr_api_key"], "");
    // Searching the whole text also catches a key that ends up in some other member than the two
    // checked above.
    EXPECT_EQ(json::dump(stored).find("secret"), std::string::npos);

    struct Case { RecordingRetentionPeriod period; char const* name; };
    // The digit follows the word without an underscore: Days3 is written as "days3", not "days_3".
    for (auto const& c : { Case { RecordingRetentionPeriod::Days3, "days3" }, Case { RecordingRetentionPeriod::Weeks2, "weeks2" },
             Case { RecordingRetentionPeriod::Months3, "months3" } }) {
        settings.recording_retention_period = c.period;
        EXPECT_EQ(settings_to_json(settings)["recording_retention_period"], c.name);
    }

    // What is written reads back as the same record (the keys aside, which are never written).
    settings.word_correction_threshold = 0.25;
    // The loop above leaves Months3 in the record, so the round trip covers a retention period
    // other than the default too.
    auto expected = settings;
    expected.post_process_api_keys["openai"] = "";
    expected.korvid.cloud_asr_api_key = "";
    auto const read = app_settings_from_value(settings_to_json(settings), korvid::testing::test_environment());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, expected);
    // The long stored number narrows back to exactly the float it came from, so saving and loading
    // again does not make the value drift.
    EXPECT_EQ(read->audio_feedback_volume, 0.7f);
}

TEST(UserInterfaceForm, DeclarationOrderCompactAndWithoutKeys)
{
    auto settings = defaults();
    settings.post_process_api_keys["groq"] = "gsk-secret";
    settings.korvid.cloud_asr_api_key = "cloud-secret";
    auto const text = serialize_app_settings(settings);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // Looks for the space that indented output puts after a colon. A text value containing a colon
    // and a space would fail this as well.
    EXPECT_EQ(text.find(": "), std::string::npos) << "compact";

    auto const parsed = json::parse(text).value();
    // The comparison works only because a parsed object keeps its members in the order of the
    // text.
    auto const names = member_names(parsed);
    std::vector<std::string> const expected(app_settings_keys().begin(), app_settings_keys().end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(json::dump(parsed["audio_feedback_volume"]), "1.0");
    EXPECT_EQ(json::dump(parsed["word_correction_threshold"]), "0.18");
    // Nested records keep declaration order too: "label" comes before "base_url" here, while the
    // stored form sorts them the other way round.
    EXPECT_EQ(member_names(parsed["post_process_providers"][0]),
        (std::vector<std::string> { "id", "label", "base_url", "allow_base_url_edit", "models_endpoint",
            "supports_structured_output", "api_format" }));
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix.
    EXPECT_EQ(json::dump(to_json(default_prompt())).rfind("{\"id\":\"default_improve_transcriptions\",\"name\":", 0), 0u);

    // The same float that the stored form spells with fifteen decimals is written here in its
    // short form.
    settings.audio_feedback_volume = 0.7f;
    EXPECT_EQ(json::dump(json::parse(serialize_app_settings(settings)).value()["audio_feedback_volume"]), "0.7");
}

TEST(DebugText, MasksKeysAndNamesVariants)
{
    auto settings = defaults();
    settings.post_process_api_keys["groq"] = "gsk-secret";
    settings.korvid.cloud_asr_api_key = "cloud-secret";
    // The quotes and the line break are there to exercise escaping in the debug text.
    settings.selected_microphone = "USB \"Mic\"\n";
    auto const text = debug_text(settings);

    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("\"groq\": \"[REDACTED]\""), std::string::npos);
    // An empty key is shown as empty and not as redacted, so the text still tells whether a key is
    // set.
    EXPECT_NE(text.find("\"zai\": \"\""), std::string::npos);
    EXPECT_NE(text.find("cloud_asr_api_key: \"[REDACTED]\""), std::string::npos);
    // The version is part of the expected text, so raising the schema version means changing this
    // line.
    EXPECT_TRUE(text.starts_with("AppSettings { settings_schema_version: 3, bindings: {"));
    EXPECT_NE(text.find("shortcut_activation: HoldOrToggle"), std::string::npos);
    // The comma marks the end of the number; without it, a longer spelling such as 1.05 after
    // "1.0" would match too.
    EXPECT_NE(text.find("audio_feedback_volume: 1.0,"), std::string::npos);
    EXPECT_NE(text.find("word_correction_threshold: 0.18,"), std::string::npos);
    // Escaped once more for C++; the text itself reads Some("USB \"Mic\"\n"), with the line break
    // as a backslash and an n.
    EXPECT_NE(text.find("selected_microphone: Some(\"USB \\\"Mic\\\"\\n\")"), std::string::npos);
    EXPECT_NE(text.find("selected_channel: None"), std::string::npos);
    EXPECT_NE(text.find("recording_retention_period: PreserveLimit"), std::string::npos);
    EXPECT_NE(text.find("keyboard_implementation: VeskoKeys"), std::string::npos);
    EXPECT_NE(text.find("chinese_script: AsTranscribed"), std::string::npos);
    EXPECT_NE(text.find("api_format: OpenAi"), std::string::npos);
    EXPECT_NE(text.find("korvid: KorvidSettings { enabled: true, cleanup_level: Light, styles: KorvidStyles {"),
        std::string::npos);
    EXPECT_TRUE(text.ends_with(" }"));

    // The nested record is also printed by itself here, and its empty key must again appear as "".
    settings.korvid.cloud_asr_api_key.clear();
    EXPECT_NE(debug_text(settings.korvid).find("cloud_asr_api_key: \"\""), std::string::npos);
}

TEST(SettingsChangedEvent, CarriesTheStoredFormOfOneKey)
{
    auto settings = defaults();
    settings.keyboard_implementation = KeyboardImplementation::Shell;
    settings.selected_microphone = "Default";
    struct Case { char const* key; Json value; };
    // An enum travels under its stored name and a filled optional as the bare value. The first and
    // last cases are not set in this test, so their expected values follow the default record.
    for (auto const& c : { Case { "start_hidden", false }, Case { "keyboard_implementation", "shell" },
             Case { "selected_microphone", "Default" }, Case { "whats_new_last_seen_version", "0.10.2" } }) {
        auto const changed = settings_changed(c.key, settings);
        ASSERT_TRUE(changed) << c.key;
        EXPECT_EQ(changed->to_json(), (Json { { "setting", c.key }, { "value", c.value } })) << c.key;
    }
    // An unknown name yields no event at all, not one with a null value.
    EXPECT_FALSE(settings_changed("post_process_api_keys_typo", settings));
}
