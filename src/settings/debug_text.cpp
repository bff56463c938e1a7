#include "settings/enum_names.hpp"
#include "settings/settings_json.hpp"

#include "utils/debug_text.hpp"
#include "utils/logging.hpp"

#include <cmath>
#include <type_traits>

namespace korvid::settings {

namespace {

using utils::debug_quoted;
using RecordText = utils::DebugRecord;

std::string floating(double value) { return utils::debug_float(value); }

// A float always shows a fractional part ("1.0", "0.18").
template<typename T>
std::string show(std::optional<T> const&);
template<typename T>
std::string show(std::vector<T> const&);
template<typename T>
std::string show(std::map<std::string, T> const&);

template<typename E>
    requires std::is_enum_v<E>
std::string show(E value)
{
    return names::variant_name(stored_name(value));
}
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(std::string const& value) { return debug_quoted(value); }
std::string show(std::uint8_t value) { return fmt::format("{}", static_cast<unsigned>(value)); }
std::string show(std::uint16_t value) { return fmt::format("{}", value); }
std::string show(std::uint32_t value) { return fmt::format("{}", value); }
std::string show(std::uint64_t value) { return fmt::format("{}", value); }
std::string show(float value) { return floating(json::from_f32(value)); }
std::string show(double value) { return floating(value); }
std::string show(ShortcutBinding const& value) { return debug_text(value); }
std::string show(PostProcessProvider const& value) { return debug_text(value); }
std::string show(LLMPrompt const& value) { return debug_text(value); }
std::string show(KorvidSettings const& value) { return debug_text(value); }

// Whether a key exists is useful in a log; the key itself never is.
std::string masked(std::string const& secret)
{
    return debug_quoted(secret.empty() ? "" : log::kRedacted);
}

std::string show(SecretMap const& keys)
{
    std::string out = "{";
    bool first = true;
    for (auto const& [id, key] : keys) {
        out += first ? "" : ", ";
        first = false;
        out += debug_quoted(id) + ": " + masked(key);
    }
    return out + "}";
}

std::string show(KorvidStyles const& styles)
{
    return fmt::format("KorvidStyles {{ personal: {}, work: {}, email: {}, other: {} }}", show(styles.personal),
        show(styles.work), show(styles.email), show(styles.other));
}

std::string show(Snippet const& snippet)
{
    return fmt::format("Snippet {{ trigger: {}, expansion: {} }}", show(snippet.trigger), show(snippet.expansion));
}

std::string show(AppRule const& rule)
{
    return fmt::format("AppRule {{ pattern: {}, category: {} }}", show(rule.pattern), show(rule.category));
}

template<typename T>
std::string show(std::optional<T> const& value)
{
    return value ? "Some(" + show(*value) + ")" : "None";
}

template<typename T>
std::string show(std::vector<T> const& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + show(items[i]);
    return out + "]";
}

template<typename T>
std::string show(std::map<std::string, T> const& entries)
{
    std::string out = "{";
    bool first = true;
    for (auto const& [key, item] : entries) {
        out += first ? "" : ", ";
        first = false;
        out += debug_quoted(key) + ": " + show(item);
    }
    return out + "}";
}

}

std::string debug_text(ShortcutBinding const& b)
{
    return RecordText("ShortcutBinding")
        .field("id", show(b.id))
        .field("name", show(b.name))
        .field("description", show(b.description))
        .field("default_binding", show(b.default_binding))
        .field("current_binding", show(b.current_binding))
        .finish();
}

std::string debug_text(PostProcessProvider const& p)
{
    return RecordText("PostProcessProvider")
        .field("id", show(p.id))
        .field("label", show(p.label))
        .field("base_url", show(p.base_url))
        .field("allow_base_url_edit", show(p.allow_base_url_edit))
        .field("models_endpoint", show(p.models_endpoint))
        .field("supports_structured_output", show(p.supports_structured_output))
        .field("api_format", show(p.api_format))
        .finish();
}

std::string debug_text(LLMPrompt const& p)
{
    return RecordText("LLMPrompt").field("id", show(p.id)).field("name", show(p.name)).field("prompt", show(p.prompt)).finish();
}

std::string debug_text(KorvidSettings const& k)
{
    RecordText text("KorvidSettings");
#define KORVID_SHOW(name) text.field(#name, show(k.name))
    KORVID_SHOW(enabled);
    KORVID_SHOW(cleanup_level);
    KORVID_SHOW(styles);
    KORVID_SHOW(dictionary);
    KORVID_SHOW(snippets);
    KORVID_SHOW(app_rules);
    KORVID_SHOW(llm_in_terminal);
    KORVID_SHOW(send_app_context);
    KORVID_SHOW(send_previous_dictation);
    KORVID_SHOW(min_words_for_llm);
    KORVID_SHOW(command_mode_enabled);
    KORVID_SHOW(latency_log);
    KORVID_SHOW(collect_training_data);
    KORVID_SHOW(user_name);
    KORVID_SHOW(paste_into_start_field);
    KORVID_SHOW(return_after_paste);
    KORVID_SHOW(accent);
    KORVID_SHOW(translucency);
    KORVID_SHOW(transparency);
    KORVID_SHOW(detail_color);
    KORVID_SHOW(accent_strength);
    KORVID_SHOW(pill_style);
    KORVID_SHOW(cloud_asr_enabled);
    KORVID_SHOW(cloud_asr_base_url);
    text.field("cloud_asr_api_key", masked(k.cloud_asr_api_key));
    KORVID_SHOW(cloud_asr_model);
    KORVID_SHOW(window_controls);
    KORVID_SHOW(mic_environment);
    KORVID_SHOW(mic_sensitivity);
    KORVID_SHOW(noise_filter_strength);
    KORVID_SHOW(voice_focus);
    KORVID_SHOW(pill_size);
#undef KORVID_SHOW
    return text.finish();
}

std::string debug_text(AppSettings const& s)
{
    RecordText text("AppSettings");
#define KORVID_SHOW(name) text.field(#name, show(s.name))
    KORVID_SHOW(settings_schema_version);
    KORVID_SHOW(bindings);
    KORVID_SHOW(shortcut_activation);
    KORVID_SHOW(hold_threshold_ms);
    KORVID_SHOW(audio_feedback);
    KORVID_SHOW(audio_feedback_volume);
    KORVID_SHOW(sound_theme);
    KORVID_SHOW(start_hidden);
    KORVID_SHOW(autostart_enabled);
    KORVID_SHOW(update_checks_enabled);
    KORVID_SHOW(show_whats_new_on_update);
    KORVID_SHOW(whats_new_last_seen_version);
    KORVID_SHOW(selected_model);
    KORVID_SHOW(onboarding_completed);
    KORVID_SHOW(always_on_microphone);
    KORVID_SHOW(selected_microphone);
    KORVID_SHOW(selected_channel);
    KORVID_SHOW(clamshell_microphone);
    KORVID_SHOW(selected_output_device);
    KORVID_SHOW(translate_to_english);
    KORVID_SHOW(selected_language);
    KORVID_SHOW(spoken_languages);
    KORVID_SHOW(overlay_position);
    KORVID_SHOW(debug_mode);
    KORVID_SHOW(log_level);
    KORVID_SHOW(custom_words);
    KORVID_SHOW(model_unload_timeout);
    KORVID_SHOW(word_correction_threshold);
    KORVID_SHOW(history_limit);
    KORVID_SHOW(recording_retention_period);
    KORVID_SHOW(paste_method);
    KORVID_SHOW(clipboard_handling);
    KORVID_SHOW(auto_submit);
    KORVID_SHOW(auto_submit_key);
    KORVID_SHOW(post_process_enabled);
    KORVID_SHOW(post_process_provider_id);
    KORVID_SHOW(post_process_providers);
    KORVID_SHOW(post_process_api_keys);
    KORVID_SHOW(post_process_models);
    KORVID_SHOW(post_process_prompts);
    KORVID_SHOW(post_process_selected_prompt_id);
    KORVID_SHOW(mute_while_recording);
    KORVID_SHOW(append_trailing_space);
    KORVID_SHOW(app_language);
    KORVID_SHOW(theme);
    KORVID_SHOW(experimental_enabled);
    KORVID_SHOW(lazy_stream_close);
    KORVID_SHOW(airpods_mode);
    KORVID_SHOW(keyboard_implementation);
    KORVID_SHOW(show_tray_icon);
    KORVID_SHOW(paste_delay_ms);
    KORVID_SHOW(paste_delay_after_ms);
    KORVID_SHOW(reliable_paste);
    KORVID_SHOW(typing_tool);
    KORVID_SHOW(external_script_path);
    KORVID_SHOW(filler_word_removal_enabled);
    KORVID_SHOW(custom_filler_words);
    KORVID_SHOW(chinese_script);
    KORVID_SHOW(transcribe_accelerator);
    KORVID_SHOW(transcribe_gpu_device);
    KORVID_SHOW(extra_recording_buffer_ms);
    KORVID_SHOW(vad_enabled);
    KORVID_SHOW(vad_backend);
    KORVID_SHOW(long_form_chunking);
    KORVID_SHOW(language_detection);
    KORVID_SHOW(language_detection_window_secs);
    KORVID_SHOW(overlay_style);
    KORVID_SHOW(korvid);
#undef KORVID_SHOW
    return text.finish();
}

}
