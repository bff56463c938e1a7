/*
 * Pins the values of a fresh settings record and the small functions behind them: language tags to
 * Chinese scripts, language codes to a canonical form, desktop sessions to a keyboard
 * implementation, seconds to sample counts. The environment handed to get_default_settings
 * supplies what depends on the system, so the tests vary it instead of the machine. The catalog
 * language tests share one process-wide source, and whichever source was set last answers the next
 * query.
 */
#include "settings_fixtures.hpp"

#include "catalog/catalog.hpp"
#include "language_detection/language_codes.hpp"
#include "settings/settings.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::settings;

TEST(DefaultSettings, HoldsTheBuiltInBindingsProvidersAndPrompt)
{
    auto const settings = get_default_settings(korvid::testing::test_environment());

    ASSERT_EQ(app_settings_keys().size(), kAppSettingsKeyCount);
    EXPECT_EQ(app_settings_keys().front(), "settings_schema_version");
    EXPECT_EQ(app_settings_keys().back(), "session_override");

    struct Binding { char const* id; char const* name; char const* keys; };
    Binding const bindings[] = {
        { "transcribe", "Transcribe", "ctrl+space" },
        { "transcribe_with_post_process", "Transcribe with Post-Processing", "ctrl+shift+space" },
        { "korvid_command", "Command Mode", "ctrl+alt+space" },
        { "cancel", "Cancel", "escape" },
    };
    ASSERT_EQ(settings.bindings.size(), 4u);
    // The size is fixed at four and at() throws for an absent id, so the map holds exactly these
    // four. In a fresh record the current keys equal the default ones.
    for (auto const& expected : bindings) {
        auto const& binding = settings.bindings.at(expected.id);
        EXPECT_EQ(binding.id, expected.id);
        EXPECT_EQ(binding.name, expected.name);
        EXPECT_EQ(binding.default_binding, expected.keys);
        EXPECT_EQ(binding.current_binding, expected.keys);
    }
    EXPECT_EQ(settings.bindings.at("korvid_command").description, "Markierten Text per Sprachbefehl bearbeiten.");

    // Compared as an ordered list, since the checks below pick providers by position: front, back
    // and index 4.
    std::vector<std::string> ids;
    for (auto const& provider : settings.post_process_providers)
        ids.push_back(provider.id);
    std::vector<std::string> const expected_ids = { "korvid_local", "openai", "zai", "openrouter", "anthropic", "groq",
        "cerebras", "gemini", "bedrock_mantle", "custom" };
    EXPECT_EQ(ids, expected_ids);
    EXPECT_EQ(settings.post_process_provider_id, "korvid_local");
    // Because at() throws on a missing entry, both maps must have an entry for each provider, even
    // where the key or model is empty.
    for (auto const& id : expected_ids) {
        EXPECT_EQ(settings.post_process_api_keys.at(id), "") << id;
        EXPECT_EQ(settings.post_process_models.at(id), id == "openai" ? "gpt-4.1-mini" : "") << id;
    }
    auto const& local = settings.post_process_providers.front();
    EXPECT_EQ(local.base_url, "");
    EXPECT_EQ(local.models_endpoint, std::nullopt);
    auto const& custom = settings.post_process_providers.back();
    EXPECT_TRUE(custom.allow_base_url_edit);
    EXPECT_EQ(custom.base_url, "http://localhost:11434/v1");
    EXPECT_EQ(settings.post_process_providers[4].api_format, PostProcessApiFormat::Anthropic);

    ASSERT_EQ(settings.post_process_prompts.size(), 1u);
    auto const& prompt = settings.post_process_prompts.front();
    EXPECT_EQ(prompt.id, "default_improve_transcriptions");
    EXPECT_EQ(prompt.name, "Improve Transcriptions");
    // The byte count, the number of line breaks and both ends together pin the prompt without
    // repeating its whole text. An edit to the prompt has to update these numbers.
    EXPECT_EQ(prompt.prompt.size(), 934u);
    EXPECT_EQ(std::count(prompt.prompt.begin(), prompt.prompt.end(), '\n'), 17);
    EXPECT_TRUE(prompt.prompt.starts_with("<transcript>\n${output}\n</transcript>\n\n"));
    EXPECT_TRUE(prompt.prompt.ends_with("\n\nReturn only the cleaned text."));

    EXPECT_EQ(settings.settings_schema_version, 3u);
    EXPECT_TRUE(settings.audio_feedback);
    EXPECT_EQ(settings.whats_new_last_seen_version, "0.10.2");
    EXPECT_EQ(settings.keyboard_implementation, KeyboardImplementation::VeskoKeys);
    EXPECT_EQ(settings.log_level, LogLevel::Debug);
    EXPECT_EQ(settings.overlay_style, OverlayStyle::Live);
    EXPECT_EQ(settings.korvid, default_korvid_settings());
}

TEST(DefaultSettings, FollowTheSystemLanguages)
{
    // The first system language becomes the interface language, while the Chinese script may come
    // from a later entry: de-DE followed by zh-TW gives de-DE with the Taiwan script. An empty
    // list falls back to en, and a list without Chinese leaves the text as transcribed.
    struct Case { std::vector<std::string> languages; std::string app_language; ChineseScript script; };
    Case const cases[] = {
        { { "de-DE", "zh-TW" }, "de-DE", ChineseScript::TraditionalTw },
        { { "de-DE" }, "de-DE", ChineseScript::AsTranscribed },
        { { "yue" }, "yue", ChineseScript::TraditionalHk },
        { { "zh-Hans-HK", "en" }, "zh-Hans-HK", ChineseScript::Simplified },
        { {}, "en", ChineseScript::AsTranscribed },
    };
    for (auto const& c : cases) {
        auto const settings = get_default_settings(korvid::testing::test_environment(c.languages));
        EXPECT_EQ(settings.app_language, c.app_language) << fmt::format("{}", fmt::join(c.languages, ","));
        EXPECT_EQ(settings.chinese_script, c.script) << fmt::format("{}", fmt::join(c.languages, ","));
    }

    // Locale names may use an underscore, but the settings hold language tags with a hyphen, so
    // the separator has to be converted.
    SettingsEnvironment underscored;
    underscored.ui_language = "en_US";
    EXPECT_EQ(default_app_language(underscored), "en-US");
}

TEST(DefaultSettings, SmallServices)
{
    // The expected count is the seconds, held between 2 and 30, times 16000. So 0 counts as 2 and
    // gives 32000, 3 gives 48000, and 4000000000 is cut to 30 and gives 480000.
    struct WindowCase { std::uint32_t seconds; std::uint64_t samples; };
    for (auto const& c : { WindowCase { 0, 32000 }, WindowCase { 2, 32000 }, WindowCase { 3, 48000 },
             WindowCase { 5, 80000 }, WindowCase { 30, 480000 }, WindowCase { 4000000000u, 480000 } }) {
        AppSettings settings;
        settings.language_detection_window_secs = c.seconds;
        EXPECT_EQ(settings.language_detection_window_samples(), c.samples) << c.seconds;
    }

    struct ModelCase { char const* id; char const* model; };
    // The id must match in its exact case. An id without a default model, the empty one included,
    // gives an empty string instead of an error.
    for (auto const& c : { ModelCase { "openai", "gpt-4.1-mini" }, ModelCase { "OpenAI", "" }, ModelCase { "groq", "" },
             ModelCase { "", "" }, ModelCase { "apple_intelligence", "Apple Intelligence" } })
        EXPECT_EQ(default_model_for_provider(c.id), c.model) << c.id;
}

TEST(DefaultSettings, TheDesktopsOwnShortcutServiceWhereTheKeyHookHearsOnlyXwayland)
{
    using KI = KeyboardImplementation;
    // Shell needs both a Wayland session and a KDE or GNOME desktop. The session type decides, and
    // without one a non-empty display name counts as Wayland, so an empty display with GNOME stays
    // with the key hook. The desktop is a colon-separated list whose entries are compared whole
    // and without regard to case: ubuntu:GNOME and kde match, KDEX does not.
    struct Case {
        std::optional<std::string_view> session_type;
        std::optional<std::string_view> wayland_display;
        std::optional<std::string_view> desktop;
        KI expected;
    };
    Case const cases[] = {
        { "wayland", "wayland-0", "KDE", KI::Shell },
        { std::nullopt, "wayland-0", "ubuntu:GNOME", KI::Shell },
        { "wayland", std::nullopt, "kde", KI::Shell },
        { "x11", std::nullopt, "KDE", KI::VeskoKeys },
        { "wayland", "wayland-1", "sway", KI::VeskoKeys },
        { "wayland", "wayland-1", "KDEX", KI::VeskoKeys },
        { "wayland", "wayland-1", std::nullopt, KI::VeskoKeys },
        { std::nullopt, "", "GNOME", KI::VeskoKeys },
    };
    for (auto const& c : cases)
        EXPECT_EQ(desktop_keyboard_implementation(c.session_type, c.wayland_display, c.desktop), c.expected)
            << c.desktop.value_or("(none)") << " " << c.session_type.value_or("(none)");
    // The record's default follows the environment it is built for.
    auto environment = korvid::testing::test_environment();
    environment.keyboard_implementation = KI::Shell;
    EXPECT_EQ(get_default_settings(environment).keyboard_implementation, KI::Shell);
}

TEST(LanguageTags, ChineseScriptAndCodeNormalisation)
{
    // A script in the tag wins over the region: zh-HK is the Hong Kong form, but zh-Hans-HK is
    // simplified. With Hant the region picks the form, so MO gives Hong Kong, and no region gives
    // Taiwan. Bare zh means simplified and bare yue means Hong Kong. Case and underscores make no
    // difference, and zhx shows that the language part is compared whole, not by its first
    // letters.
    struct ScriptCase { char const* tag; std::optional<ChineseScript> script; };
    ScriptCase const scripts[] = {
        { "zh", ChineseScript::Simplified },
        { "zh-CN", ChineseScript::Simplified },
        { "zh_TW", ChineseScript::TraditionalTw },
        { "zh-Hant", ChineseScript::TraditionalTw },
        { "zh-HK", ChineseScript::TraditionalHk },
        { "ZH-Hant-MO", ChineseScript::TraditionalHk },
        { "zh-Hans-HK", ChineseScript::Simplified },
        { "yue", ChineseScript::TraditionalHk },
        { "yue-TW", ChineseScript::TraditionalTw },
        { "yue-Hans", ChineseScript::Simplified },
        { "de-DE", std::nullopt },
        { "", std::nullopt },
        { "zhx", std::nullopt },
    };
    for (auto const& c : scripts)
        EXPECT_EQ(chinese_script_for_language(c.tag), c.script) << c.tag;

    // Both functions cut the region and replace old codes, but they treat case differently. The
    // alias keeps the case it is given and so does not recognise IW, which comes back unchanged,
    // while De_ch becomes De. Normalising lowers the case too, giving he and de. For tl-PH the
    // region goes first and tl then becomes fil. A leading separator leaves an empty code.
    struct CodeCase { char const* code; char const* alias; char const* normalized; };
    CodeCase const codes[] = {
        { "pt-BR", "pt", "pt" }, { "pt_BR", "pt", "pt" }, { "iw", "he", "he" }, { "IW", "IW", "he" },
        { "tl-PH", "fil", "fil" }, { "-x", "", "" }, { "", "", "" }, { "De_ch", "De", "de" }, { "JW", "JW", "jv" },
        { "yue", "yue", "yue" }, { "no", "nb", "nb" },
    };
    for (auto const& c : codes) {
        EXPECT_EQ(language_detection::language_code_alias(c.code), c.alias) << c.code;
        EXPECT_EQ(language_detection::normalize_language_code(c.code), c.normalized) << c.code;
    }
}

TEST(CatalogLanguages, BuiltOnceFromTheSpeechModels)
{
    int builds = 0;
    // Setting a source has to discard a set built before, or languages left by an earlier test
    // would answer the queries below.
    set_catalog_models_source([&builds] {
        ++builds;
        // The codes are normalised on their way into the set: EN becomes en, de-DE becomes de, no
        // becomes nb and iw becomes he.
        return std::vector<CatalogModelLanguages> {
            { "asr", { "EN", "de-DE", "no", "iw" } },
            { "langid", { "fr" } },
        };
    });
    EXPECT_TRUE(is_catalog_language("en"));
    EXPECT_TRUE(is_catalog_language("de"));
    EXPECT_TRUE(is_catalog_language("nb"));
    EXPECT_TRUE(is_catalog_language("he"));
    EXPECT_FALSE(is_catalog_language("en-US")) << "callers pass normalised codes";
    EXPECT_FALSE(is_catalog_language("fr")) << "only speech-recognition models count";
    // Six queries have been answered by now from a single call of the source, so the set is kept
    // between queries.
    EXPECT_EQ(builds, 1);
}

// Whatever ran before in this process: without a source of its own, the set is the languages of
// the built-in catalog's speech models, each normalised, and nothing else.
TEST(CatalogLanguages, DefaultToTheBuiltInCatalog)
{
    // The made-up code xx marks the injected source, so its disappearance below proves that the
    // set was rebuilt.
    set_catalog_models_source([] { return std::vector<CatalogModelLanguages> { { "asr", { "xx" } } }; });
    EXPECT_TRUE(is_catalog_language("xx"));
    // An empty function takes the injected source away and brings the built-in catalog back.
    set_catalog_models_source({});
    EXPECT_FALSE(is_catalog_language("xx")) << "the injected source is gone";
    std::size_t speech_languages = 0;
    for (auto const& model : catalog::catalog().models) {
        for (auto const& language : model.languages) {
            // Lowering the case must come first, because language_code_alias leaves an upper-case
            // code such as IW as it is.
            auto const code = std::string(language_detection::language_code_alias(utils::ascii_lower(language)));
            if (model.role == "asr") {
                EXPECT_TRUE(is_catalog_language(code)) << model.id << ": " << code;
                ++speech_languages;
            }
        }
    }
    // Without this check the loops above would pass on a catalog that has no speech model, having
    // compared nothing.
    EXPECT_GT(speech_languages, 0u);
    EXPECT_TRUE(is_catalog_language("fr")) << "a speech model of the shipped catalog speaks French";
    EXPECT_FALSE(is_catalog_language("en-US"));
    EXPECT_FALSE(is_catalog_language(""));
}
