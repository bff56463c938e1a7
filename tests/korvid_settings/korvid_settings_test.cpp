/*
 * Pins the JSON form of the settings profile in both directions: the exact text written, the forms
 * accepted on reading, and the wording of each refusal tested. The tests move from the default
 * record and the round trip to enumerations, then the nested records and lists, and last the
 * complete profile. Inputs are mostly JSON literals passed through parse; for refusals, error_text
 * turns a reader into a function that yields only its message, which the tables compare with the
 * expected text. The tests share no state, so each can run alone.
 */
#include "korvid/settings/korvid_settings.hpp"
#include "utils/record_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvid;
using namespace korvid::settings;

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void. Broken text
// therefore marks the test as failed, and the caller goes on with a null value.
Json parse(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

}

TEST(KorvidSettingsRecord, DefaultStoredFormHasAll32FieldsInOrder)
{
    auto const stored = to_json(default_korvid_settings());
    auto const expected = parse(R"({
        "enabled": true,
        "cleanup_level": "light",
        "styles": {"personal": "casual", "work": "casual", "email": "formal", "other": "formal"},
        "dictionary": "",
        "snippets": [],
        "app_rules": [],
        "llm_in_terminal": false,
        "send_app_context": true,
        "send_previous_dictation": true,
        "min_words_for_llm": 4,
        "command_mode_enabled": true,
        "latency_log": true,
        "collect_training_data": false,
        "user_name": "",
        "paste_into_start_field": true,
        "return_after_paste": true,
        "accent": "korvid",
        "translucency": "mica",
        "transparency": 70,
        "detail_color": "",
        "accent_strength": 30,
        "pill_style": "",
        "cloud_asr_enabled": false,
        "cloud_asr_base_url": "https://api.groq.com/openai/v1",
        "cloud_asr_api_key": "",
        "cloud_asr_model": "whisper-large-v3",
        "window_controls": "windows",
        "mic_environment": "normal",
        "mic_sensitivity": 75,
        "noise_filter_strength": 0,
        "voice_focus": 0,
        "pill_size": 100
    })");
    // The ordered JSON type compares key order too, so this also pins the declaration order.
    EXPECT_EQ(json::dump(stored), json::dump(expected));
    // Ties the constant to the members really written, so a field added to the record without
    // raising the count fails here.
    EXPECT_EQ(stored.size(), korvid_settings_field_count);
    // Integers are written as numbers without fraction, not as floating point.
    EXPECT_TRUE(stored["transparency"].is_number_unsigned());
    EXPECT_TRUE(stored["pill_size"].is_number_unsigned());
}

TEST(KorvidSettingsRecord, StoredFormReadsBackToTheSameRecord)
{
    // The values sit at the edges on purpose: 255, 65535 and 4294967295 are the upper limits of
    // their fields, and the blank trigger, empty expansion and empty pattern must come back
    // untrimmed. A cloud key cannot be part of this record, since writing drops it and the
    // comparison at the end would fail.
    KorvidSettings profile;
    profile.enabled = false;
    profile.cleanup_level = CleanupLevel::Medium;
    profile.styles = { ToneStyle::VeryCasual, ToneStyle::Excited, ToneStyle::Casual, ToneStyle::Formal };
    profile.dictionary = "Kubernetes\n# note\nkorwit -> Korvid";
    profile.snippets = { { "mfg", "Mit freundlichen Grüßen" }, { "  ", "" } };
    profile.app_rules = { { "slack.exe", AppCategory::Work }, { "", AppCategory::Ai } };
    profile.min_words_for_llm = 4294967295u;
    profile.user_name = "Jörg";
    profile.accent = "aurora";
    profile.translucency = Translucency::Clear;
    profile.transparency = 255;
    profile.window_controls = WindowControls::Mac;
    profile.mic_environment = MicEnvironment::Cafe;
    profile.mic_sensitivity = 0;
    profile.voice_focus = 100;
    profile.pill_size = 65535;

    // Going through text instead of handing the Json value over directly also covers the escaping
    // of the line breaks in the dictionary and the non-ASCII letters.
    auto const text = json::dump(to_json(profile));
    auto read = from_json<KorvidSettings>(parse(text));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, profile);
}

// The cloud key lives in the credential layer; no JSON form of the profile carries it, even when
// a record holding it (while a request runs) is written.
TEST(KorvidSettingsRecord, StoredFormNeverCarriesTheCloudKey)
{
    KorvidSettings profile;
    profile.cloud_asr_api_key = "gsk-live-key";
    auto const stored = to_json(profile);
    // The member itself stays, with an empty string, so the stored form keeps its full set of
    // fields. The search through the whole text then rules out that the key turns up under some
    // other member.
    EXPECT_EQ(stored["cloud_asr_api_key"], "");
    EXPECT_EQ(json::dump(stored).find("gsk-live-key"), std::string::npos);
}

TEST(KorvidSettingsEnumerations, EveryStoredNameAndAliasReads)
{
    // Each name reads as a string and as a one-member object with null, gives the value declared
    // at its position, and is written back as the stored name: an alias is never written.
    auto check = [](auto reader, std::vector<std::string_view> const& names) {
        // The position is compared with the enumerator's numeric value, so each list below must
        // follow the declaration order. A new enumerator needs its stored name at the same place
        // in the list.
        for (std::size_t position = 0; position < names.size(); ++position) {
            auto const name = std::string(names[position]);
            // Parentheses make a plain string, the nested braces an object such as {"light":
            // null}.
            for (auto const& form : { Json(name), Json { { name, nullptr } } }) {
                auto read = reader(form);
                // A failed ASSERT leaves only this lambda, so the lists of the other enumerations
                // are still checked.
                ASSERT_TRUE(read) << name << ": " << read.error().message();
                EXPECT_EQ(static_cast<std::size_t>(*read), position) << json::dump(form);
                EXPECT_EQ(stored_name(*read), name) << json::dump(form);
            }
        }
    };
    check(from_json<CleanupLevel>, { "none", "light", "medium" });
    check(from_json<ToneStyle>, { "formal", "casual", "very_casual", "excited" });
    check(from_json<AppCategory>, { "terminal", "code", "ai", "email", "work", "personal", "document", "other" });
    check(from_json<Translucency>, { "off", "mica", "acrylic", "clear" });
    check(from_json<WindowControls>, { "mac", "windows" });
    check(from_json<MicEnvironment>, { "home", "normal", "office", "school", "cafe", "custom" });

    // Aliases stand apart from the lists above because they have no position of their own and are
    // not written back: "noisy" reads as School, and the profile then stores "school".
    for (auto const& [alias, value] : { std::pair { "quiet", MicEnvironment::Home }, std::pair { "noisy", MicEnvironment::School } }) {
        auto read = from_json<MicEnvironment>(Json(alias));
        ASSERT_TRUE(read) << alias;
        EXPECT_EQ(*read, value) << alias;
        KorvidSettings profile;
        profile.mic_environment = *read;
        EXPECT_EQ(to_json(profile)["mic_environment"], stored_name(value)) << alias;
    }
}

namespace {

// The error text of a reader, or "<ok>".
template<typename Reader>
std::function<std::string(Json const&)> error_text(Reader reader)
{
    // The reader is captured by value, because the returned function outlives the parameter.
    // Result types differ from reader to reader; reducing each to a string lets them share one
    // table.
    return [reader](Json const& value) {
        auto result = reader(value);
        return result ? std::string("<ok>") : result.error().message();
    };
}

// One row of a refusal table. `read` is type-erased, so rows for different enumerations or records
// can stand together, and `error` is the complete message, not a part of it.
struct ReaderCase {
    char const* name;
    std::function<std::string(Json const&)> read;
    char const* input;
    char const* error;
};

void run_cases(std::vector<ReaderCase> const& cases)
{
    // EXPECT_EQ lets the remaining rows run after a mismatch. The message is compared by content,
    // since one side is a std::string.
    for (auto const& c : cases)
        EXPECT_EQ(c.read(parse(c.input)), c.error) << c.name << ": " << c.input;
}

}

TEST(KorvidSettingsEnumerations, RefusedFormsGiveTheReaderTexts)
{
    auto const cleanup = error_text(from_json<CleanupLevel>);
    // The rows also fix the order of the tests. {"loud": 1} fails on its name before the 1 is
    // looked at, while {"mica": 0} passes the name and fails on the value. Two names are joined by
    // "or", longer lists follow "one of", and aliases are listed right after the name they stand
    // for. The number 2 is refused although it is the position of "acrylic".
    run_cases({
        {"capital letter", cleanup, R"("Light")",
            "unknown variant `Light`, expected one of `none`, `light`, `medium`"},
        {"leading blank", cleanup, R"(" light")",
            "unknown variant ` light`, expected one of `none`, `light`, `medium`"},
        {"name tested before value", cleanup, R"({"loud": 1})",
            "unknown variant `loud`, expected one of `none`, `light`, `medium`"},
        {"two names joined by or", error_text(from_json<WindowControls>), R"("linux")",
            "unknown variant `linux`, expected `mac` or `windows`"},
        {"aliases beside their value", error_text(from_json<MicEnvironment>), R"("loud")",
            "unknown variant `loud`, expected one of `home`, `quiet`, `normal`, `office`, `noisy`, `school`, "
            "`cafe`, `custom`"},
        {"tones", error_text(from_json<ToneStyle>), R"("angry")",
            "unknown variant `angry`, expected one of `formal`, `casual`, `very_casual`, `excited`"},
        {"categories", error_text(from_json<AppCategory>), R"("Work")",
            "unknown variant `Work`, expected one of `terminal`, `code`, `ai`, `email`, `work`, `personal`, "
            "`document`, `other`"},
        {"translucencies", error_text(from_json<Translucency>), R"("glass")",
            "unknown variant `glass`, expected one of `off`, `mica`, `acrylic`, `clear`"},
        {"member value not null", error_text(from_json<Translucency>), R"({"mica": 0})",
            "invalid type: integer `0`, expected unit"},
        {"empty object", error_text(from_json<Translucency>), "{}", "invalid value: map, expected map with a single key"},
        {"two members", error_text(from_json<Translucency>), R"({"mica": null, "off": null})",
            "invalid value: map, expected map with a single key"},
        {"number is no position", error_text(from_json<Translucency>), "2",
            "invalid type: integer `2`, expected string or map"},
        {"null", error_text(from_json<Translucency>), "null", "invalid type: null, expected string or map"},
        {"array", error_text(from_json<Translucency>), R"(["mica"])", "invalid type: sequence, expected string or map"},
        {"boolean", error_text(from_json<CleanupLevel>), "true", "invalid type: boolean `true`, expected string or map"},
    });
}

TEST(KorvidSettingsSubRecords, ObjectAndArrayFormsRead)
{
    // In the array form the position decides the field: personal, work, email, other.
    auto styles = from_json<KorvidStyles>(parse(R"(["formal", "casual", "formal", "formal"])"));
    ASSERT_TRUE(styles) << styles.error().message();
    EXPECT_EQ(*styles, (KorvidStyles { ToneStyle::Formal, ToneStyle::Casual, ToneStyle::Formal, ToneStyle::Formal }));

    // Key order does not matter, and a further member is skipped whatever its value.
    styles = from_json<KorvidStyles>(parse(
        R"({"other": "excited", "zzz": {"bad": [1]}, "email": "very_casual", "work": "formal", "personal": "casual"})"));
    ASSERT_TRUE(styles) << styles.error().message();
    EXPECT_EQ(*styles, (KorvidStyles { ToneStyle::Casual, ToneStyle::Formal, ToneStyle::VeryCasual, ToneStyle::Excited }));

    // A long expansion and a trigger of blanks must both come through unchanged; reading neither
    // shortens nor trims them.
    std::string const long_text(5000, 'x');
    // The form is chosen per element, so one list may mix an array snippet with an object snippet.
    // The extra "note" is skipped like any unknown member.
    auto snippets = from_json<std::vector<Snippet>>(Json::array({ Json::array({ "mfg", "Mit freundlichen Grüßen" }),
        Json { { "trigger", "   " }, { "expansion", long_text }, { "note", 1 } } }));
    ASSERT_TRUE(snippets) << snippets.error().message();
    EXPECT_EQ(*snippets, (std::vector<Snippet> { { "mfg", "Mit freundlichen Grüßen" }, { "   ", long_text } }));

    auto rules = from_json<std::vector<AppRule>>(parse(R"([["Jira", "work"], {"category": "terminal", "pattern": ""}])"));
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_EQ(*rules, (std::vector<AppRule> { { "Jira", AppCategory::Work }, { "", AppCategory::Terminal } }));

    // An empty list is a valid value, not an error. The && makes sure that the read succeeded
    // before a result is dereferenced.
    EXPECT_TRUE(from_json<std::vector<Snippet>>(parse("[]")) && from_json<std::vector<Snippet>>(parse("[]"))->empty());
}

TEST(KorvidSettingsSubRecords, RefusedFormsGiveTheReaderTexts)
{
    auto const styles = error_text(from_json<KorvidStyles>);
    auto const snippets = error_text(from_json<std::vector<Snippet>>);
    auto const rules = error_text(from_json<std::vector<AppRule>>);
    // Three orders are fixed here. Object members are read in byte order of their keys, so "email"
    // with bad2 is reported before "work" with bad1, although "work" comes first in the text.
    // Missing fields are named in declaration order: {"x": 1} complains about `personal`. In
    // arrays the fields come before the surplus length, so five elements with a bad fourth one
    // report the bad value, not the length. One bad rule refuses the whole list, even after a good
    // one.
    run_cases({
        {"styles without other", styles, R"({"personal": "formal", "work": "formal", "email": "formal"})",
            "missing field `other`"},
        {"styles without any key", styles, R"({"x": 1})", "missing field `personal`"},
        {"first bad member in byte order", styles,
            R"({"personal": "formal", "work": "bad1", "email": "bad2", "other": "formal"})",
            "unknown variant `bad2`, expected one of `formal`, `casual`, `very_casual`, `excited`"},
        {"styles too short", styles, R"(["formal", "formal", "formal"])",
            "invalid length 3, expected struct KorvidStyles with 4 elements"},
        {"styles too long", styles, R"(["formal", "formal", "formal", "formal", "formal"])",
            "invalid length 5, expected fewer elements in array"},
        {"too long is tested after the fields", styles, R"(["formal", "formal", "formal", "bad", "formal"])",
            "unknown variant `bad`, expected one of `formal`, `casual`, `very_casual`, `excited`"},
        {"styles as text", styles, R"("formal")", "invalid type: string \"formal\", expected struct KorvidStyles"},
        {"snippet array too short", snippets, R"([["x"]])", "invalid length 1, expected struct Snippet with 2 elements"},
        {"snippet field not a string", snippets, "[[1]]", "invalid type: integer `1`, expected a string"},
        {"snippet without expansion", snippets, R"([{"trigger": "x"}])", "missing field `expansion`"},
        {"snippet as number", snippets, "[5]", "invalid type: integer `5`, expected struct Snippet"},
        {"snippets not a list", snippets, R"({"trigger": "x", "expansion": "y"})",
            "invalid type: map, expected a sequence"},
        {"snippets null", snippets, "null", "invalid type: null, expected a sequence"},
        {"rule list fails as a whole", rules, R"([["a", "work"], {"pattern": "b", "category": "Work"}])",
            "unknown variant `Work`, expected one of `terminal`, `code`, `ai`, `email`, `work`, `personal`, "
            "`document`, `other`"},
        {"rule too long", rules, R"([["a", "work", 1]])", "invalid length 3, expected fewer elements in array"},
        {"rule too short", rules, R"([[]])", "invalid length 0, expected struct AppRule with 2 elements"},
        {"rule as boolean", rules, "[false]", "invalid type: boolean `false`, expected struct AppRule"},
        {"pattern not a string", rules, R"([{"pattern": null, "category": "ai"}])",
            "invalid type: null, expected a string"},
    });
}

TEST(KorvidSettingsReading, AbsentKeysTakeDefaultsAndUnknownKeysAreSkipped)
{
    struct Case { char const* name; char const* input; KorvidSettings expected; };
    // Each expected record starts from the defaults and changes only what its input names, so a
    // field that wrongly lost its default shows up in the comparison.
    KorvidSettings medium;
    medium.cleanup_level = CleanupLevel::Medium;
    // An array shorter than the record is fine here: positions 0 and 1 are set and the others keep
    // their defaults. The nested records differ, as they refuse a short array and a missing field.
    KorvidSettings array_prefix;
    array_prefix.enabled = false;
    array_prefix.cleanup_level = CleanupLevel::None;
    KorvidSettings reordered;
    reordered.pill_size = 150;
    reordered.enabled = false;
    reordered.accent = "wald";
    // In the case-sensitivity row "Enabled" and "cleanup_level " with its trailing blank are just
    // unknown keys, so `enabled` stays true and only the exact key sets the level. A null is
    // harmless under an unknown key, but an error under a known one.
    Case const cases[] = {
        {"empty object", "{}", KorvidSettings {}},
        {"empty array", "[]", KorvidSettings {}},
        {"one field", R"({"cleanup_level": "medium"})", medium},
        {"unknown keys with any value", R"({"cleanup_level": "medium", "future": {"x": null}, "old": null})", medium},
        {"keys are case-sensitive", R"({"Enabled": false, "cleanup_level ": "none", "cleanup_level": "medium"})",
            medium},
        {"array prefix", R"([false, "none"])", array_prefix},
        {"any key order", R"({"pill_size": 150, "accent": "wald", "enabled": false})", reordered},
    };
    for (auto const& c : cases) {
        auto read = from_json<KorvidSettings>(parse(c.input));
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.name;
    }

    // The full array form, as the record's own stored values in field order.
    auto const stored = to_json(reordered);
    // Relies on to_json writing the members in field order, since the values lose their keys here
    // and are found again by position alone. With all 32 elements this is the longest array that
    // is accepted.
    Json full = Json::array();
    for (auto const& value : stored)
        full.push_back(value);
    auto read = from_json<KorvidSettings>(full);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, reordered);
}

TEST(KorvidSettingsReading, IntegerFieldsAcceptTheirWholeRangeOnly)
{
    struct Case { char const* input; char const* error; };
    // Several numbers are chosen to expose a reader that narrows before it checks the range. Cut
    // to 8 bits, 256 would become 0 and -1 would become 255. Cut to 32 bits, -4294967296 would
    // become 0, and 18446744073709551615 would become 4294967295, which is a legal value. The
    // number's type counts as well: 70.0 and 1e2 are refused although they are whole, because JSON
    // text with a fraction or exponent is read as floating point.
    Case const cases[] = {
        {R"({"transparency": 0})", "<ok>"},
        {R"({"transparency": 255})", "<ok>"},
        {R"({"transparency": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"transparency": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"transparency": 70.0})", "invalid type: floating point `70.0`, expected u8"},
        {R"({"mic_sensitivity": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"voice_focus": "5"})", "invalid type: string \"5\", expected u8"},
        {R"({"accent_strength": true})", "invalid type: boolean `true`, expected u8"},
        {R"({"noise_filter_strength": 1e2})", "invalid type: floating point `100.0`, expected u8"},
        {R"({"pill_size": 65535})", "<ok>"},
        {R"({"pill_size": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"min_words_for_llm": 4294967295})", "<ok>"},
        {R"({"min_words_for_llm": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"min_words_for_llm": -4294967296})", "invalid value: integer `-4294967296`, expected u32"},
        {R"({"min_words_for_llm": 18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u32"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_text(from_json<KorvidSettings>)(parse(c.input)), c.error) << c.input;

    // The table only shows that the upper limits are accepted; this shows that they also arrive
    // unchanged.
    auto read = from_json<KorvidSettings>(parse(R"({"pill_size": 65535, "min_words_for_llm": 4294967295})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pill_size, 65535);
    EXPECT_EQ(read->min_words_for_llm, 4294967295u);
}

TEST(KorvidSettingsReading, WrongValuesFailTheWholeRecord)
{
    // The 32 valid default values and one more.
    Json elements = Json::array();
    // The 32 values are all valid at their positions, so the surplus element is the only thing
    // left to refuse and the length error cannot be hidden by an earlier one.
    for (auto const& value : to_json(default_korvid_settings()))
        elements.push_back(value);
    elements.push_back(true);
    auto const thirty_three = json::dump(elements);
    // `input` is a std::string because the row with 33 elements gets its text at run time.
    struct Case { char const* name; std::string input; char const* error; };
    // As in the nested records, keys are read in byte order: "accent" comes before "enabled", so
    // the 5 is reported and not the "x". Arrays go by position, so [1, "bad"] stops at the 1.
    // Errors from nested values come through with their text unchanged and without the name of the
    // outer field: an incomplete `styles` says only that `work` is missing. An empty object does
    // not pass for an empty rule list.
    Case const cases[] = {
        {"null text", R"({"dictionary": null})", "invalid type: null, expected a string"},
        {"null boolean", R"({"enabled": null})", "invalid type: null, expected a boolean"},
        {"no conversion of a text", R"({"enabled": "true"})", "invalid type: string \"true\", expected a boolean"},
        {"number as text", R"({"cloud_asr_model": 3})", "invalid type: integer `3`, expected a string"},
        {"text as the record", R"("x")", "invalid type: string \"x\", expected struct KorvidSettings"},
        {"number as the record", "1.5", "invalid type: floating point `1.5`, expected struct KorvidSettings"},
        {"boolean as the record", "false", "invalid type: boolean `false`, expected struct KorvidSettings"},
        {"null as the record", "null", "invalid type: null, expected struct KorvidSettings"},
        {"33 elements", thirty_three, "invalid length 33, expected fewer elements in array"},
        {"first bad key in byte order", R"({"enabled": "x", "accent": 5})",
            "invalid type: integer `5`, expected a string"},
        {"lowest bad position", R"([1, "bad"])", "invalid type: integer `1`, expected a boolean"},
        {"bad enumeration", R"({"mic_environment": "Home"})",
            "unknown variant `Home`, expected one of `home`, `quiet`, `normal`, `office`, `noisy`, `school`, "
            "`cafe`, `custom`"},
        {"bad sub-record", R"({"styles": {"personal": "formal"}})", "missing field `work`"},
        {"bad list", R"({"app_rules": {}})", "invalid type: map, expected a sequence"},
        {"one bad value among good ones", R"({"enabled": false, "voice_focus": "x", "accent": "wald"})",
            "invalid type: string \"x\", expected u8"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(error_text(from_json<KorvidSettings>)(parse(c.input)), c.error) << c.name;
        // The argument reader has to refuse the same inputs with the same words, so a changed
        // message must change in both.
        EXPECT_EQ(error_text(parse_korvid_settings_arg)(parse(c.input)), c.error) << c.name << " (argument)";
    }
}
