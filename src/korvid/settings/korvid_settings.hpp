#pragma once

// The dictation profile: the product's own settings record, stored as the member `korvid` of
// the application settings. It has no store of its own and depends on nothing in src/settings,
// so that the application settings can hold it by value.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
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

// Reading. Lenient about keys (an absent field takes its default, an unknown key is skipped),
// strict about values (a value of the wrong form fails the whole record; nothing is clamped or
// converted). Accepts the object form and the array form in field order. Errors are the
// reader's texts ("invalid type: null, expected a string", ...); no log line, no side effect.
Result<KorvidSettings> korvid_settings_from_json(Json const&);

// The same reading for the `korvid` argument of a command from the user interface.
Result<KorvidSettings> parse_korvid_settings_arg(Json const&);

// Readers of the single values, shared with command arguments of these types.
Result<CleanupLevel> read_cleanup_level(Json const&);
Result<ToneStyle> read_tone_style(Json const&);
Result<AppCategory> read_app_category(Json const&);
Result<Translucency> read_translucency(Json const&);
Result<WindowControls> read_window_controls(Json const&);
Result<MicEnvironment> read_mic_environment(Json const&);
Result<KorvidStyles> read_korvid_styles(Json const&);
Result<Snippet> read_snippet(Json const&);
Result<AppRule> read_app_rule(Json const&);
Result<std::vector<Snippet>> read_snippets(Json const&);
Result<std::vector<AppRule>> read_app_rules(Json const&);

// Stored form: an object with the 32 keys in field order, enumerations as their stored names.
// `cloud_asr_api_key` is written as it is in the record; callers that store or send the record
// pass one whose key is already the empty text.
Json korvid_settings_to_json(KorvidSettings const&);
Json to_json(KorvidStyles const&);
Json to_json(Snippet const&);
Json to_json(AppRule const&);

}
