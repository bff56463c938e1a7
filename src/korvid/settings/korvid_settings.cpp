#include "korvid/settings/korvid_settings.hpp"

#include "utils/json_read.hpp"

#include <iterator>
#include <span>

namespace korvid::settings {

std::string_view stored_name(CleanupLevel value)
{
    switch (value) {
    case CleanupLevel::None: return "none";
    case CleanupLevel::Light: return "light";
    case CleanupLevel::Medium: return "medium";
    }
    return "light";
}

std::string_view stored_name(ToneStyle value)
{
    switch (value) {
    case ToneStyle::Formal: return "formal";
    case ToneStyle::Casual: return "casual";
    case ToneStyle::VeryCasual: return "very_casual";
    case ToneStyle::Excited: return "excited";
    }
    return "formal";
}

std::string_view stored_name(AppCategory value)
{
    switch (value) {
    case AppCategory::Terminal: return "terminal";
    case AppCategory::Code: return "code";
    case AppCategory::Ai: return "ai";
    case AppCategory::Email: return "email";
    case AppCategory::Work: return "work";
    case AppCategory::Personal: return "personal";
    case AppCategory::Document: return "document";
    case AppCategory::Other: return "other";
    }
    return "other";
}

std::string_view stored_name(Translucency value)
{
    switch (value) {
    case Translucency::Off: return "off";
    case Translucency::Mica: return "mica";
    case Translucency::Acrylic: return "acrylic";
    case Translucency::Clear: return "clear";
    }
    return "mica";
}

std::string_view stored_name(WindowControls value)
{
    switch (value) {
    case WindowControls::Mac: return "mac";
    case WindowControls::Windows: return "windows";
    }
    return "windows";
}

std::string_view stored_name(MicEnvironment value)
{
    switch (value) {
    case MicEnvironment::Home: return "home";
    case MicEnvironment::Normal: return "normal";
    case MicEnvironment::Office: return "office";
    case MicEnvironment::School: return "school";
    case MicEnvironment::Cafe: return "cafe";
    case MicEnvironment::Custom: return "custom";
    }
    return "normal";
}

KorvidSettings default_korvid_settings()
{
    return KorvidSettings {};
}

Json to_json(KorvidStyles const& styles)
{
    Json out = Json::object();
    out["personal"] = stored_name(styles.personal);
    out["work"] = stored_name(styles.work);
    out["email"] = stored_name(styles.email);
    out["other"] = stored_name(styles.other);
    return out;
}

Json to_json(Snippet const& snippet)
{
    Json out = Json::object();
    out["trigger"] = snippet.trigger;
    out["expansion"] = snippet.expansion;
    return out;
}

Json to_json(AppRule const& rule)
{
    Json out = Json::object();
    out["pattern"] = rule.pattern;
    out["category"] = stored_name(rule.category);
    return out;
}

Json korvid_settings_to_json(KorvidSettings const& s)
{
    Json snippets = Json::array();
    for (auto const& snippet : s.snippets)
        snippets.push_back(to_json(snippet));
    Json app_rules = Json::array();
    for (auto const& rule : s.app_rules)
        app_rules.push_back(to_json(rule));

    Json out = Json::object();
    out["enabled"] = s.enabled;
    out["cleanup_level"] = stored_name(s.cleanup_level);
    out["styles"] = to_json(s.styles);
    out["dictionary"] = s.dictionary;
    out["snippets"] = std::move(snippets);
    out["app_rules"] = std::move(app_rules);
    out["llm_in_terminal"] = s.llm_in_terminal;
    out["send_app_context"] = s.send_app_context;
    out["send_previous_dictation"] = s.send_previous_dictation;
    out["min_words_for_llm"] = s.min_words_for_llm;
    out["command_mode_enabled"] = s.command_mode_enabled;
    out["latency_log"] = s.latency_log;
    out["collect_training_data"] = s.collect_training_data;
    out["user_name"] = s.user_name;
    out["paste_into_start_field"] = s.paste_into_start_field;
    out["return_after_paste"] = s.return_after_paste;
    out["accent"] = s.accent;
    out["translucency"] = stored_name(s.translucency);
    out["transparency"] = s.transparency;
    out["detail_color"] = s.detail_color;
    out["accent_strength"] = s.accent_strength;
    out["pill_style"] = s.pill_style;
    out["cloud_asr_enabled"] = s.cloud_asr_enabled;
    out["cloud_asr_base_url"] = s.cloud_asr_base_url;
    out["cloud_asr_api_key"] = s.cloud_asr_api_key;
    out["cloud_asr_model"] = s.cloud_asr_model;
    out["window_controls"] = stored_name(s.window_controls);
    out["mic_environment"] = stored_name(s.mic_environment);
    out["mic_sensitivity"] = s.mic_sensitivity;
    out["noise_filter_strength"] = s.noise_filter_strength;
    out["voice_focus"] = s.voice_focus;
    out["pill_size"] = s.pill_size;
    return out;
}

namespace {

using json::VariantName;

// The accepted names in the order the unknown-variant text lists them; an older name stands
// beside the value it reads as, the two names of one value in byte order.
constexpr VariantName<CleanupLevel> cleanup_level_names[] = {
    { "none", CleanupLevel::None },
    { "light", CleanupLevel::Light },
    { "medium", CleanupLevel::Medium },
};
constexpr VariantName<ToneStyle> tone_style_names[] = {
    { "formal", ToneStyle::Formal },
    { "casual", ToneStyle::Casual },
    { "very_casual", ToneStyle::VeryCasual },
    { "excited", ToneStyle::Excited },
};
constexpr VariantName<AppCategory> app_category_names[] = {
    { "terminal", AppCategory::Terminal },
    { "code", AppCategory::Code },
    { "ai", AppCategory::Ai },
    { "email", AppCategory::Email },
    { "work", AppCategory::Work },
    { "personal", AppCategory::Personal },
    { "document", AppCategory::Document },
    { "other", AppCategory::Other },
};
constexpr VariantName<Translucency> translucency_names[] = {
    { "off", Translucency::Off },
    { "mica", Translucency::Mica },
    { "acrylic", Translucency::Acrylic },
    { "clear", Translucency::Clear },
};
constexpr VariantName<WindowControls> window_controls_names[] = {
    { "mac", WindowControls::Mac },
    { "windows", WindowControls::Windows },
};
constexpr VariantName<MicEnvironment> mic_environment_names[] = {
    { "home", MicEnvironment::Home },
    { "quiet", MicEnvironment::Home },
    { "normal", MicEnvironment::Normal },
    { "office", MicEnvironment::Office },
    { "noisy", MicEnvironment::School },
    { "school", MicEnvironment::School },
    { "cafe", MicEnvironment::Cafe },
    { "custom", MicEnvironment::Custom },
};

template<typename E, std::size_t N>
Result<E> read_enum(Json const& value, VariantName<E> const (&names)[N])
{
    return json::read_enum<E>(value, std::span<VariantName<E> const>(names));
}

}

Result<CleanupLevel> read_cleanup_level(Json const& value) { return read_enum(value, cleanup_level_names); }
Result<ToneStyle> read_tone_style(Json const& value) { return read_enum(value, tone_style_names); }
Result<AppCategory> read_app_category(Json const& value) { return read_enum(value, app_category_names); }
Result<Translucency> read_translucency(Json const& value) { return read_enum(value, translucency_names); }
Result<WindowControls> read_window_controls(Json const& value) { return read_enum(value, window_controls_names); }
Result<MicEnvironment> read_mic_environment(Json const& value) { return read_enum(value, mic_environment_names); }

Result<KorvidStyles> read_korvid_styles(Json const& value)
{
    KorvidStyles styles;
    json::FieldReader const fields[] = {
        { "personal", json::into(styles.personal, read_tone_style) },
        { "work", json::into(styles.work, read_tone_style) },
        { "email", json::into(styles.email, read_tone_style) },
        { "other", json::into(styles.other, read_tone_style) },
    };
    TRY(json::read_record(value, "KorvidStyles", fields));
    return styles;
}

Result<Snippet> read_snippet(Json const& value)
{
    Snippet snippet;
    json::FieldReader const fields[] = {
        { "trigger", json::into(snippet.trigger, json::read_string) },
        { "expansion", json::into(snippet.expansion, json::read_string) },
    };
    TRY(json::read_record(value, "Snippet", fields));
    return snippet;
}

Result<AppRule> read_app_rule(Json const& value)
{
    AppRule rule;
    json::FieldReader const fields[] = {
        { "pattern", json::into(rule.pattern, json::read_string) },
        { "category", json::into(rule.category, read_app_category) },
    };
    TRY(json::read_record(value, "AppRule", fields));
    return rule;
}

Result<std::vector<Snippet>> read_snippets(Json const& value)
{
    return json::read_list<Snippet>(value, read_snippet);
}

Result<std::vector<AppRule>> read_app_rules(Json const& value)
{
    return json::read_list<AppRule>(value, read_app_rule);
}

Result<KorvidSettings> korvid_settings_from_json(Json const& value)
{
    // Every field is optional: the record starts as the defaults, and an absent field (or the
    // tail of a short array) keeps its default.
    KorvidSettings s = default_korvid_settings();
    auto field = [](std::string_view name, auto& target, auto reader) {
        return json::FieldReader { name, json::into(target, reader), false };
    };
    json::FieldReader const fields[] = {
        field("enabled", s.enabled, json::read_bool),
        field("cleanup_level", s.cleanup_level, read_cleanup_level),
        field("styles", s.styles, read_korvid_styles),
        field("dictionary", s.dictionary, json::read_string),
        field("snippets", s.snippets, read_snippets),
        field("app_rules", s.app_rules, read_app_rules),
        field("llm_in_terminal", s.llm_in_terminal, json::read_bool),
        field("send_app_context", s.send_app_context, json::read_bool),
        field("send_previous_dictation", s.send_previous_dictation, json::read_bool),
        field("min_words_for_llm", s.min_words_for_llm, json::read_u32),
        field("command_mode_enabled", s.command_mode_enabled, json::read_bool),
        field("latency_log", s.latency_log, json::read_bool),
        field("collect_training_data", s.collect_training_data, json::read_bool),
        field("user_name", s.user_name, json::read_string),
        field("paste_into_start_field", s.paste_into_start_field, json::read_bool),
        field("return_after_paste", s.return_after_paste, json::read_bool),
        field("accent", s.accent, json::read_string),
        field("translucency", s.translucency, read_translucency),
        field("transparency", s.transparency, json::read_u8),
        field("detail_color", s.detail_color, json::read_string),
        field("accent_strength", s.accent_strength, json::read_u8),
        field("pill_style", s.pill_style, json::read_string),
        field("cloud_asr_enabled", s.cloud_asr_enabled, json::read_bool),
        field("cloud_asr_base_url", s.cloud_asr_base_url, json::read_string),
        field("cloud_asr_api_key", s.cloud_asr_api_key, json::read_string),
        field("cloud_asr_model", s.cloud_asr_model, json::read_string),
        field("window_controls", s.window_controls, read_window_controls),
        field("mic_environment", s.mic_environment, read_mic_environment),
        field("mic_sensitivity", s.mic_sensitivity, json::read_u8),
        field("noise_filter_strength", s.noise_filter_strength, json::read_u8),
        field("voice_focus", s.voice_focus, json::read_u8),
        field("pill_size", s.pill_size, json::read_u16),
    };
    static_assert(std::size(fields) == korvid_settings_field_count);
    TRY(json::read_record(value, "KorvidSettings", fields));
    return s;
}

// The reader only inspects its argument, so the command's value is read the same way.
Result<KorvidSettings> parse_korvid_settings_arg(Json const& value)
{
    return korvid_settings_from_json(value);
}

}
