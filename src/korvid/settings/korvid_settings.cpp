#include "korvid/settings/korvid_settings.hpp"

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

// Readers: filled in below once the shared typed-reading helper is in place.
namespace {
Error not_ready() { return Error("dictation profile reader not built yet"); }
}

Result<CleanupLevel> read_cleanup_level(Json const&) { return not_ready(); }
Result<ToneStyle> read_tone_style(Json const&) { return not_ready(); }
Result<AppCategory> read_app_category(Json const&) { return not_ready(); }
Result<Translucency> read_translucency(Json const&) { return not_ready(); }
Result<WindowControls> read_window_controls(Json const&) { return not_ready(); }
Result<MicEnvironment> read_mic_environment(Json const&) { return not_ready(); }
Result<KorvidStyles> read_korvid_styles(Json const&) { return not_ready(); }
Result<Snippet> read_snippet(Json const&) { return not_ready(); }
Result<AppRule> read_app_rule(Json const&) { return not_ready(); }
Result<std::vector<Snippet>> read_snippets(Json const&) { return not_ready(); }
Result<std::vector<AppRule>> read_app_rules(Json const&) { return not_ready(); }
Result<KorvidSettings> korvid_settings_from_json(Json const&) { return not_ready(); }
Result<KorvidSettings> parse_korvid_settings_arg(Json const& value) { return korvid_settings_from_json(value); }

}
