/*
 * Pins down how JSON becomes an AppSettings record: which spellings are accepted, what absent keys
 * turn into and the exact text of each refusal. The table tests send one key at a time through the
 * full reader by wrapping its value in an otherwise empty object, so a failure points to that key.
 * Other tests cover what a single key cannot show, such as which of two errors wins, records
 * written as arrays and values that are no record at all. The last test calls the name parsers
 * directly, without a surrounding object.
 */
#include "settings_fixtures.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::settings;

namespace {

// A text that does not parse is recorded as a test failure, and a default Json is returned so that
// the caller can go on. EXPECT is used because the ASSERT macros need a function that returns
// void.
Json parse(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// The value is given as JSON source, so a string carries its own quotes: 0 is a number, while
// "\"0\"" is the string 0. Both forms are valid for transcribe_gpu_device and give different
// results.
Result<AppSettings> read_one(std::string_view key, std::string_view value_text)
{
    Json object = Json::object();
    object[std::string(key)] = parse(value_text);
    return app_settings_from_value(object, korvid::testing::test_environment());
}

}

TEST(ReadingSettings, EmptyObjectGivesTheMissingKeyDefaults)
{
    // The same locale list is used for the expected record, so anything the defaults take from the
    // environment matches on both sides.
    auto const read = app_settings_from_value(Json::object(), korvid::testing::test_environment({ "zh-TW" }));
    ASSERT_TRUE(read) << read.error().message();
    auto expected = get_default_settings(korvid::testing::test_environment({ "zh-TW" }));
    // The three keys whose absence means an older store.
    expected.bindings.clear();
    expected.audio_feedback = false;
    // Even with a zh-TW environment, an absent key reads as AsTranscribed.
    expected.chinese_script = ChineseScript::AsTranscribed;
    // Comparing whole records also catches a field that this test does not mention.
    EXPECT_EQ(*read, expected);
}

TEST(ReadingSettings, AcceptedValues)
{
    struct Case {
        char const* key;
        char const* value;
        // The generic lambdas in the table receive a const record through this signature, so a
        // check can look at the result but not alter it.
        std::function<bool(AppSettings const&)> check;
    };
    // Several rows show that a value need not come back under the name it was stored with. Log
    // levels may be numbers, from 1 for Trace to 5 for Error, or names in any of the letter cases
    // shown. Some sound themes are read through other names, so "glas" gives Kristall and "sanft"
    // gives Holz, and an overlay position of "none" becomes Bottom. A choice may also be written
    // as a map with one key and a null value. For transcribe_gpu_device, numbers give no device,
    // while strings are kept, even the empty one.
    Case const cases[] = {
        { "log_level", "3", [](auto& s) { return s.log_level == LogLevel::Info; } },
        { "log_level", "1", [](auto& s) { return s.log_level == LogLevel::Trace; } },
        { "log_level", "5", [](auto& s) { return s.log_level == LogLevel::Error; } },
        { "log_level", "\"INFO\"", [](auto& s) { return s.log_level == LogLevel::Info; } },
        { "log_level", "\"Warn\"", [](auto& s) { return s.log_level == LogLevel::Warn; } },
        { "sound_theme", "\"glas\"", [](auto& s) { return s.sound_theme == SoundTheme::Kristall; } },
        { "sound_theme", "\"korvid\"", [](auto& s) { return s.sound_theme == SoundTheme::Perle; } },
        { "sound_theme", "\"sanft\"", [](auto& s) { return s.sound_theme == SoundTheme::Holz; } },
        { "sound_theme", "\"tropfen\"", [](auto& s) { return s.sound_theme == SoundTheme::Hauch; } },
        { "overlay_position", "\"none\"", [](auto& s) { return s.overlay_position == OverlayPosition::Bottom; } },
        { "chinese_script", "\"traditional\"", [](auto& s) { return s.chinese_script == ChineseScript::TraditionalTw; } },
        { "shortcut_activation", R"({"toggle":null})", [](auto& s) { return s.shortcut_activation == ShortcutActivation::Toggle; } },
        { "paste_method", R"({"ctrl_v":null})", [](auto& s) { return s.paste_method == PasteMethod::CtrlV; } },
        { "keyboard_implementation", "\"shell\"", [](auto& s) { return s.keyboard_implementation == KeyboardImplementation::Shell; } },
        { "recording_retention_period", "\"days3\"", [](auto& s) { return s.recording_retention_period == RecordingRetentionPeriod::Days3; } },
        { "model_unload_timeout", "\"sec15\"", [](auto& s) { return s.model_unload_timeout == ModelUnloadTimeout::Sec15; } },
        { "hold_threshold_ms", "300", [](auto& s) { return s.hold_threshold_ms == 300; } },
        { "hold_threshold_ms", "18446744073709551615", [](auto& s) { return s.hold_threshold_ms == UINT64_MAX; } },
        { "audio_feedback_volume", "1", [](auto& s) { return s.audio_feedback_volume == 1.0f; } },
        { "audio_feedback_volume", "-3", [](auto& s) { return s.audio_feedback_volume == -3.0f; } },
        { "transcribe_gpu_device", "0", [](auto& s) { return !s.transcribe_gpu_device; } },
        { "transcribe_gpu_device", "1.5", [](auto& s) { return !s.transcribe_gpu_device; } },
        { "transcribe_gpu_device", "\"0\"", [](auto& s) { return s.transcribe_gpu_device == "0"; } },
        { "transcribe_gpu_device", "\"\"", [](auto& s) { return s.transcribe_gpu_device == ""; } },
        { "selected_microphone", "null", [](auto& s) { return !s.selected_microphone; } },
        { "selected_channel", "65535", [](auto& s) { return s.selected_channel == 65535; } },
        { "custom_filler_words", "null", [](auto& s) { return !s.custom_filler_words; } },
        { "custom_filler_words", R"(["äh"])", [](auto& s) { return s.custom_filler_words == std::vector<std::string> { "äh" }; } },
        { "bindings", "{}", [](auto& s) { return s.bindings.empty(); } },
        { "bindings", R"({"x":["a","b","c","d","e"]})", [](auto& s) { return s.bindings.at("x").current_binding == "e"; } },
        { "post_process_providers", R"([{"id":"p","label":"P","base_url":"u","extra":[{}]}])", [](auto& s) {
              // The unknown field "extra" is skipped, and the four absent optional fields take
              // false, no endpoint, false and OpenAi. Only id, label and base_url are needed,
              // which is why the array row with three values is accepted too.
              auto const& p = s.post_process_providers.at(0);
              return !p.allow_base_url_edit && !p.models_endpoint && !p.supports_structured_output
                  && p.api_format == PostProcessApiFormat::OpenAi;
          } },
        { "post_process_providers", R"([["p","P","u"]])", [](auto& s) { return s.post_process_providers.at(0).label == "P"; } },
        { "post_process_providers", R"([{"id":"p","label":"P","base_url":"u","models_endpoint":null}])",
            [](auto& s) { return !s.post_process_providers.at(0).models_endpoint; } },
        { "post_process_prompts", R"([["a","b","c"]])", [](auto& s) { return s.post_process_prompts.at(0).prompt == "c"; } },
        { "session_override", "\"wayland\"", [](auto& s) { return s.session_override == SessionOverride::Wayland; } },
        { "session_override", "\"x11\"", [](auto& s) { return s.session_override == SessionOverride::X11; } },
        // Keys outside the 69 names are skipped whatever they hold, letter case included.
        { "Theme", "\"dark\"", [](auto& s) { return s.theme == Theme::System; } },
        { "sound-theme", "\"pop\"", [](auto& s) { return s.sound_theme == SoundTheme::Perle; } },
        { "retired_key", R"([{"a":1}])", [](auto&) { return true; } },
    };
    for (auto const& c : cases) {
        auto const read = read_one(c.key, c.value);
        // This must come before the record is dereferenced, because a failed read holds an error
        // instead. It also ends the test at the first refused row.
        ASSERT_TRUE(read) << c.key << " = " << c.value << ": " << read.error().message();
        // A wrong value is only recorded, so the remaining rows still run.
        EXPECT_TRUE(c.check(*read)) << c.key << " = " << c.value;
    }
}

// The texts are compared in full, so a change of wording, quoting or variant order in the reader
// shows up here.
TEST(ReadingSettings, ErrorTexts)
{
    struct Case { char const* key; char const* value; char const* error; };
    // Wrong kind and wrong range are told apart. For hold_threshold_ms, -5 is an integer outside
    // the range and gives "invalid value", while 300.0 is floating point and gives "invalid type"
    // although it is whole. Log levels differ: 0 and 6 are invalid values, but -1 is an invalid
    // type. Two possible variants are joined by "or", longer lists begin with "one of". In a map
    // form the name is checked before its value, so {"loud":1} reports the name. Arrays that are
    // too short name the struct and its full size, and those that are too long ask for fewer
    // elements.
    Case const cases[] = {
        { "selected_model", "null", "invalid type: null, expected a string" },
        { "start_hidden", "1", "invalid type: integer `1`, expected a boolean" },
        { "log_level", "0", "invalid value: integer `0`, expected 1-5" },
        { "log_level", "6", "invalid value: integer `6`, expected 1-5" },
        { "log_level", "-1", "invalid type: integer `-1`, expected a string or integer representing log level" },
        { "log_level", "3.0", "invalid type: floating point `3.0`, expected a string or integer representing log level" },
        { "log_level", R"({"info":null})", "invalid type: map, expected a string or integer representing log level" },
        { "log_level", "\"Verbose\"", "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`" },
        { "sound_theme", "\"Perle\"", "unknown variant `Perle`, expected one of `marimba`, `pop`, `korvid`, `perle`, `samt`, "
                                      "`glas`, `kristall`, `holz`, `sanft`, `hauch`, `tropfen`, `tipp`, `custom`" },
        { "overlay_position", "\"left\"", "unknown variant `left`, expected one of `top`, `bottom`, `none`" },
        { "chinese_script", "\"hans\"", "unknown variant `hans`, expected one of `as_transcribed`, `simplified`, "
                                        "`traditional`, `traditional_tw`, `traditional_hk`" },
        { "keyboard_implementation", "\"x\"", "unknown variant `x`, expected one of `shell`, `vesko_keys`, `none`" },
        { "clipboard_handling", "\"x\"", "unknown variant `x`, expected `dont_modify` or `copy_to_clipboard`" },
        { "recording_retention_period", "\"days_3\"", "unknown variant `days_3`, expected one of `never`, `preserve_limit`, "
                                                      "`days3`, `weeks2`, `months3`" },
        { "model_unload_timeout", "\"min_2\"", "unknown variant `min_2`, expected one of `never`, `immediately`, `min2`, "
                                               "`min5`, `min10`, `min15`, `hour1`, `sec15`" },
        { "shortcut_activation", R"({"toggle":1})", "invalid type: integer `1`, expected unit" },
        { "shortcut_activation", "{}", "invalid value: map, expected map with a single key" },
        { "shortcut_activation", R"({"toggle":null,"push_to_talk":null})", "invalid value: map, expected map with a single key" },
        { "paste_method", "0", "invalid type: integer `0`, expected string or map" },
        { "vad_backend", R"({"loud":1})", "unknown variant `loud`, expected `silero` or `earshot`" },
        { "hold_threshold_ms", "-5", "invalid value: integer `-5`, expected u64" },
        { "hold_threshold_ms", "300.5", "invalid type: floating point `300.5`, expected u64" },
        { "hold_threshold_ms", "300.0", "invalid type: floating point `300.0`, expected u64" },
        { "hold_threshold_ms", "\"300\"", "invalid type: string \"300\", expected u64" },
        { "history_limit", "-1", "invalid value: integer `-1`, expected usize" },
        { "selected_channel", "65536", "invalid value: integer `65536`, expected u16" },
        { "selected_channel", "1.5", "invalid type: floating point `1.5`, expected u16" },
        { "language_detection_window_secs", "4294967296", "invalid value: integer `4294967296`, expected u32" },
        { "audio_feedback_volume", "null", "invalid type: null, expected f32" },
        { "word_correction_threshold", "\"0.2\"", "invalid type: string \"0.2\", expected f64" },
        { "transcribe_gpu_device", "true", "transcribe GPU device must be a string, integer, or null" },
        { "transcribe_gpu_device", "[]", "transcribe GPU device must be a string, integer, or null" },
        { "spoken_languages", R"(["de",null])", "invalid type: null, expected a string" },
        { "spoken_languages", "\"de\"", "invalid type: string \"de\", expected a sequence" },
        { "post_process_models", R"({"openai":5})", "invalid type: integer `5`, expected a string" },
        { "post_process_api_keys", "[]", "invalid type: sequence, expected a map" },
        { "bindings", "[]", "invalid type: sequence, expected a map" },
        { "bindings", R"({"x":["a","b","c","d"]})", "invalid length 4, expected struct ShortcutBinding with 5 elements" },
        { "bindings", R"({"x":["a","b","c","d","e","f"]})", "invalid length 6, expected fewer elements in array" },
        { "bindings", R"({"x":{"id":"x","description":"","default_binding":"","current_binding":""}})", "missing field `name`" },
        { "bindings", R"({"x":"ctrl+space"})", "invalid type: string \"ctrl+space\", expected struct ShortcutBinding" },
        { "post_process_providers", R"([{"base_url":"u"}])", "missing field `id`" },
        { "post_process_providers", R"([{"id":"p","label":"P","base_url":null}])", "invalid type: null, expected a string" },
        { "post_process_providers", R"([{"id":"p","label":"P","base_url":"u","allow_base_url_edit":null}])",
            "invalid type: null, expected a boolean" },
        { "post_process_providers", R"([{"id":1,"label":7,"base_url":"u"}])", "invalid type: integer `1`, expected a string" },
        { "post_process_providers", R"([["p","P"]])", "invalid length 2, expected struct PostProcessProvider with 7 elements" },
        { "post_process_providers", R"([["p","P","u",false,null,false,"openai","x"]])",
            "invalid length 8, expected fewer elements in array" },
        { "post_process_providers", R"([{"id":"p","label":"P","base_url":"u","api_format":"OpenAI"}])",
            "unknown variant `OpenAI`, expected `openai` or `anthropic`" },
        { "post_process_prompts", R"([{"id":"a","name":"b"}])", "missing field `prompt`" },
        { "post_process_prompts", R"([["a","b","c"],1,["d","e","f"]])", "invalid type: integer `1`, expected struct LLMPrompt" },
        { "post_process_prompts", R"([["a","b"]])", "invalid length 2, expected struct LLMPrompt with 3 elements" },
    };
    for (auto const& c : cases) {
        auto const read = read_one(c.key, c.value);
        // An accepted row stops the test here, since a successful read has no error to compare.
        ASSERT_FALSE(read) << c.key << " = " << c.value << " was accepted";
        EXPECT_EQ(read.error().message(), c.error) << c.key << " = " << c.value;
    }
}

// With several bad keys just one error is reported, so the choice has to be predictable.
TEST(ReadingSettings, FirstFailingKeyInByteOrderDecides)
{
    // Both values are wrong, and debug_mode comes first in the text. Because "audio_feedback"
    // sorts before "debug_mode", the message is about the integer 5 and not about the string
    // "yes".
    auto const read = app_settings_from_value(parse(R"({"debug_mode":"yes","audio_feedback":5})"), korvid::testing::test_environment());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "invalid type: integer `5`, expected a boolean");
}

TEST(ReadingSettings, WholeValueForms)
{
    auto const env = korvid::testing::test_environment();
    struct Case { char const* value; char const* error; };
    // A whole record may be an object or an array; these scalars are refused with the struct's
    // name in place of a field type.
    Case const failures[] = {
        { "\"settings\"", "invalid type: string \"settings\", expected struct AppSettings" },
        { "null", "invalid type: null, expected struct AppSettings" },
        { "true", "invalid type: boolean `true`, expected struct AppSettings" },
    };
    for (auto const& c : failures) {
        auto const read = app_settings_from_value(parse(c.value), env);
        ASSERT_FALSE(read) << c.value;
        EXPECT_EQ(read.error().message(), c.error) << c.value;
    }

    // In array form the position picks the key: 2 is the schema version, the map is the bindings
    // and "toggle" is the shortcut activation. The inner array works the same way, its fifth value
    // being current_binding.
    auto const positional = app_settings_from_value(
        parse(R"([2, {"a":["a","A","","x","y"]}, "toggle"])"), env);
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_EQ(positional->settings_schema_version, 2u);
    EXPECT_EQ(positional->bindings.at("a").current_binding, "y");
    EXPECT_EQ(positional->shortcut_activation, ShortcutActivation::Toggle);
    // Positions past the end of the array act like absent keys, so the threshold is 300 and audio
    // feedback is off, as for an empty object.
    EXPECT_EQ(positional->hold_threshold_ms, 300u);
    EXPECT_FALSE(positional->audio_feedback);

    Json too_long = Json::array();
    auto const full = settings_to_json(get_default_settings(env));
    // The values must be added in the order of app_settings_keys, since an array carries no names
    // and a swapped pair would reach the wrong fields.
    for (auto const& key : app_settings_keys())
        too_long.push_back(full[std::string(key)]);
    // An array that fills each position exactly is the longest one accepted.
    EXPECT_TRUE(app_settings_from_value(too_long, env)) << "all 69 values in key order";
    // One further value makes 70. The error gives the full length of the array, not the position
    // of the surplus value.
    too_long.push_back(1);
    auto const failed = app_settings_from_value(too_long, env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid length 70, expected fewer elements in array");
}

TEST(ReadingSettings, CommandArgumentNames)
{
    // These take bare names without JSON quotes. Log levels ignore letter case here too, and
    // "traditional" leads to the Taiwan variant just as it does in a stored record.
    EXPECT_EQ(*parse_log_level("DEBUG"), LogLevel::Debug);
    EXPECT_EQ(*parse_chinese_script("traditional"), ChineseScript::TraditionalTw);
    EXPECT_EQ(*parse_model_unload_timeout("hour1"), ModelUnloadTimeout::Hour1);
    EXPECT_EQ(*parse_shortcut_activation("push_to_talk"), ShortcutActivation::PushToTalk);

    // Unlike log levels, this name must match in letter case, so "Toggle" is an unknown variant.
    auto const capital = parse_shortcut_activation("Toggle");
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().message(), "unknown variant `Toggle`, expected one of `toggle`, `push_to_talk`, `hold_or_toggle`");
    // The optional second argument is the value that goes with the name, like the 1 in
    // {"toggle":1}. It is passed by address, so it needs a named object, and a number gives the
    // same error as that form does in a stored record.
    Json const one = 1;
    auto const with_value = parse_shortcut_activation("toggle", &one);
    ASSERT_FALSE(with_value);
    EXPECT_EQ(with_value.error().message(), "invalid type: integer `1`, expected unit");
}
