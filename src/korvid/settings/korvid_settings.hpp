#pragma once

// The dictation profile: the product's own settings record, stored as the member `korvid` of
// the application settings. It has no store of its own and depends on nothing in src/settings,
// so that the application settings can hold it by value.

#include "utils/field_list.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvid::settings {

// Enumerations. Values are declared in the order of their stored strings.

enum class CleanupLevel { None, Light, Medium };

enum class ToneStyle { Formal, Casual, VeryCasual, Excited };

// The declaration order is also the order of precedence in which the focused window's category
// is recognised: terminal first, other last.
enum class AppCategory { Terminal, Code, Ai, Email, Work, Personal, Document, Other };

enum class Translucency { Off, Mica, Acrylic, Clear };

enum class WindowControls { Mac, Windows };

// "quiet" (home) and "noisy" (school) are older names, read but never written.
enum class MicEnvironment { Home, Normal, Office, School, Cafe, Custom };

// The only strings ever written for each value.
std::string_view stored_name(CleanupLevel);
std::string_view stored_name(ToneStyle);
std::string_view stored_name(AppCategory);
std::string_view stored_name(Translucency);
std::string_view stored_name(WindowControls);
std::string_view stored_name(MicEnvironment);

// Sub-records.

struct KorvidStyles {
    ToneStyle personal { ToneStyle::Casual };
    ToneStyle work { ToneStyle::Casual };
    ToneStyle email { ToneStyle::Formal };
    ToneStyle other { ToneStyle::Formal };

    bool operator==(KorvidStyles const&) const = default;
};

struct Snippet {
    std::string trigger;
    std::string expansion;

    bool operator==(Snippet const&) const = default;
};

struct AppRule {
    std::string pattern;
    AppCategory category { AppCategory::Other };

    bool operator==(AppRule const&) const = default;
};

// Host chosen here; the scheme and the path are fixed.
inline constexpr std::string_view default_cloud_asr_base_url = "https://api.groq.com/openai/v1";
inline constexpr std::string_view default_cloud_asr_model = "whisper-large-v3";
inline constexpr std::size_t korvid_settings_field_count = 32;

// The 32 fields, in the order of the keys of every JSON form and of the array form. Integer
// fields admit the full width of their type; the ranges of their meaning (0 to 100, the bar
// sizes) are not enforced by the record or its reader.
struct KorvidSettings {
    bool enabled { true };
    CleanupLevel cleanup_level { CleanupLevel::Light };
    KorvidStyles styles {};
    std::string dictionary;
    std::vector<Snippet> snippets;
    std::vector<AppRule> app_rules;
    bool llm_in_terminal { false };
    bool send_app_context { true };
    bool send_previous_dictation { true };
    std::uint32_t min_words_for_llm { 4 };
    bool command_mode_enabled { true };
    bool latency_log { true };
    bool collect_training_data { false };
    std::string user_name;
    bool paste_into_start_field { true };
    bool return_after_paste { true };
    std::string accent { "korvid" };
    Translucency translucency { Translucency::Mica };
    std::uint8_t transparency { 70 };
    std::string detail_color;
    std::uint8_t accent_strength { 30 };
    std::string pill_style;
    bool cloud_asr_enabled { false };
    std::string cloud_asr_base_url { default_cloud_asr_base_url };
    // A secret: outside a running request it is the empty text; the key itself lives in the
    // credential layer.
    std::string cloud_asr_api_key;
    std::string cloud_asr_model { default_cloud_asr_model };
    WindowControls window_controls { WindowControls::Windows };
    MicEnvironment mic_environment { MicEnvironment::Normal };
    std::uint8_t mic_sensitivity { 75 };
    std::uint8_t noise_filter_strength { 0 };
    std::uint8_t voice_focus { 0 };
    std::uint16_t pill_size { 100 };

    bool operator==(KorvidSettings const&) const = default;
};

KorvidSettings default_korvid_settings();

// Reading (`from_json<T>`). Lenient about keys (an absent field takes its default, an unknown
// key is skipped), strict about values (a value of the wrong form fails the whole record;
// nothing is clamped or converted). Accepts the object form and the array form in field order.
// Errors are the reader's texts ("invalid type: null, expected a string", ...); no log line, no
// side effect. Snippet and AppRule need both their fields; KorvidStyles all four.
Result<CleanupLevel> read_json(Json const&, std::type_identity<CleanupLevel>);
Result<ToneStyle> read_json(Json const&, std::type_identity<ToneStyle>);
Result<AppCategory> read_json(Json const&, std::type_identity<AppCategory>);
Result<Translucency> read_json(Json const&, std::type_identity<Translucency>);
Result<WindowControls> read_json(Json const&, std::type_identity<WindowControls>);
Result<MicEnvironment> read_json(Json const&, std::type_identity<MicEnvironment>);
Result<KorvidStyles> read_json(Json const&, std::type_identity<KorvidStyles>);
Result<Snippet> read_json(Json const&, std::type_identity<Snippet>);
Result<AppRule> read_json(Json const&, std::type_identity<AppRule>);
Result<KorvidSettings> read_json(Json const&, std::type_identity<KorvidSettings>);

// The same reading for the `korvid` argument of a command from the user interface.
Result<KorvidSettings> parse_korvid_settings_arg(Json const&);

// Stored form (`to_json`): an object with the keys in field order, enumerations as their
// stored names; `cloud_asr_api_key` is always written as "" (the key lives in the credential
// layer).
Json to_json(KorvidSettings const&);
Json to_json(KorvidStyles const&);
Json to_json(Snippet const&);
Json to_json(AppRule const&);

// ---- Field lists (see utils/record_fields.hpp) ----

#define KORVID_KORVID_STYLES_FIELDS(FIELD)                         \
    FIELD(personal, ::korvid::from_json<ToneStyle>, required)      \
    FIELD(work, ::korvid::from_json<ToneStyle>, required)          \
    FIELD(email, ::korvid::from_json<ToneStyle>, required)         \
    FIELD(other, ::korvid::from_json<ToneStyle>, required)

#define KORVID_SNIPPET_FIELDS(FIELD)                               \
    FIELD(trigger, ::korvid::from_json<std::string>, required)     \
    FIELD(expansion, ::korvid::from_json<std::string>, required)

#define KORVID_APP_RULE_FIELDS(FIELD)                              \
    FIELD(pattern, ::korvid::from_json<std::string>, required)     \
    FIELD(category, ::korvid::from_json<AppCategory>, required)

#define KORVID_KORVID_SETTINGS_FIELDS(FIELD)                                              \
    FIELD(enabled, ::korvid::from_json<bool>, optional)                                   \
    FIELD(cleanup_level, ::korvid::from_json<CleanupLevel>, optional)                     \
    FIELD(styles, ::korvid::from_json<KorvidStyles>, optional)                            \
    FIELD(dictionary, ::korvid::from_json<std::string>, optional)                         \
    FIELD(snippets, ::korvid::from_json<std::vector<Snippet>>, optional)                  \
    FIELD(app_rules, ::korvid::from_json<std::vector<AppRule>>, optional)                 \
    FIELD(llm_in_terminal, ::korvid::from_json<bool>, optional)                           \
    FIELD(send_app_context, ::korvid::from_json<bool>, optional)                          \
    FIELD(send_previous_dictation, ::korvid::from_json<bool>, optional)                   \
    FIELD(min_words_for_llm, ::korvid::from_json<std::uint32_t>, optional)                \
    FIELD(command_mode_enabled, ::korvid::from_json<bool>, optional)                      \
    FIELD(latency_log, ::korvid::from_json<bool>, optional)                               \
    FIELD(collect_training_data, ::korvid::from_json<bool>, optional)                     \
    FIELD(user_name, ::korvid::from_json<std::string>, optional)                          \
    FIELD(paste_into_start_field, ::korvid::from_json<bool>, optional)                    \
    FIELD(return_after_paste, ::korvid::from_json<bool>, optional)                        \
    FIELD(accent, ::korvid::from_json<std::string>, optional)                             \
    FIELD(translucency, ::korvid::from_json<Translucency>, optional)                      \
    FIELD(transparency, ::korvid::from_json<std::uint8_t>, optional)                      \
    FIELD(detail_color, ::korvid::from_json<std::string>, optional)                       \
    FIELD(accent_strength, ::korvid::from_json<std::uint8_t>, optional)                   \
    FIELD(pill_style, ::korvid::from_json<std::string>, optional)                         \
    FIELD(cloud_asr_enabled, ::korvid::from_json<bool>, optional)                         \
    FIELD(cloud_asr_base_url, ::korvid::from_json<std::string>, optional)                 \
    FIELD(cloud_asr_api_key, ::korvid::from_json<std::string>, secret)                    \
    FIELD(cloud_asr_model, ::korvid::from_json<std::string>, optional)                    \
    FIELD(window_controls, ::korvid::from_json<WindowControls>, optional)                 \
    FIELD(mic_environment, ::korvid::from_json<MicEnvironment>, optional)                 \
    FIELD(mic_sensitivity, ::korvid::from_json<std::uint8_t>, optional)                   \
    FIELD(noise_filter_strength, ::korvid::from_json<std::uint8_t>, optional)             \
    FIELD(voice_focus, ::korvid::from_json<std::uint8_t>, optional)                       \
    FIELD(pill_size, ::korvid::from_json<std::uint16_t>, optional)

static_assert(0 KORVID_KORVID_SETTINGS_FIELDS(KORVID_FIELD_COUNT) == korvid_settings_field_count);

}
