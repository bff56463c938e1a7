#include "settings/enum_names.hpp"
#include "settings/settings_json.hpp"

#include <cmath>
#include <type_traits>

namespace korvid::settings {

namespace {

// How the two floating-point keys are written: the stored form keeps the exact value of the
// 32-bit float, the user interface's form its shortest text.
enum class FloatForm { Exact, Shortest };

Json number_or_null(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

Json f32_json(float value, FloatForm form)
{
    if (!std::isfinite(value))
        return nullptr;
    return form == FloatForm::Exact ? static_cast<double>(value) : json::from_f32(value);
}

template<typename T>
Json to_value(std::optional<T> const&);
template<typename T>
Json to_value(std::vector<T> const&);
template<typename T>
Json to_value(std::map<std::string, T> const&);

template<typename E>
    requires std::is_enum_v<E>
Json to_value(E value)
{
    return std::string(stored_name(value));
}
Json to_value(bool value) { return value; }
Json to_value(std::string const& value) { return value; }
Json to_value(std::uint16_t value) { return value; }
Json to_value(std::uint32_t value) { return value; }
Json to_value(std::uint64_t value) { return value; }
Json to_value(double value) { return number_or_null(value); }
Json to_value(ShortcutBinding const& value) { return binding_to_json(value); }
Json to_value(PostProcessProvider const& value) { return provider_to_json(value); }
Json to_value(LLMPrompt const& value) { return prompt_to_json(value); }

Json to_value(SecretMap const& keys)
{
    // The keys live in the credential store; the stored object only says which ids exist.
    auto object = Json::object();
    for (auto const& [id, key] : keys)
        object[id] = "";
    return object;
}

Json to_value(KorvidSettings const& korvid)
{
    auto without_key = korvid;
    without_key.cloud_asr_api_key.clear();
    return korvid_settings_to_json(without_key);
}

template<typename T>
Json to_value(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return to_value(*value);
}

template<typename T>
Json to_value(std::vector<T> const& items)
{
    auto array = Json::array();
    for (auto const& item : items)
        array.push_back(to_value(item));
    return array;
}

template<typename T>
Json to_value(std::map<std::string, T> const& entries)
{
    auto object = Json::object();
    for (auto const& [key, item] : entries)
        object[key] = to_value(item);
    return object;
}

Json to_json_in_declaration_order(AppSettings const& s, FloatForm float_form)
{
    Json object = Json::object();
#define KORVID_PUT(name) object[#name] = to_value(s.name)
    KORVID_PUT(settings_schema_version);
    KORVID_PUT(bindings);
    KORVID_PUT(shortcut_activation);
    KORVID_PUT(hold_threshold_ms);
    KORVID_PUT(audio_feedback);
    object["audio_feedback_volume"] = f32_json(s.audio_feedback_volume, float_form);
    KORVID_PUT(sound_theme);
    KORVID_PUT(start_hidden);
    KORVID_PUT(autostart_enabled);
    KORVID_PUT(update_checks_enabled);
    KORVID_PUT(show_whats_new_on_update);
    KORVID_PUT(whats_new_last_seen_version);
    KORVID_PUT(selected_model);
    KORVID_PUT(onboarding_completed);
    KORVID_PUT(always_on_microphone);
    KORVID_PUT(selected_microphone);
    KORVID_PUT(selected_channel);
    KORVID_PUT(clamshell_microphone);
    KORVID_PUT(selected_output_device);
    KORVID_PUT(translate_to_english);
    KORVID_PUT(selected_language);
    KORVID_PUT(spoken_languages);
    KORVID_PUT(overlay_position);
    KORVID_PUT(debug_mode);
    KORVID_PUT(log_level);
    KORVID_PUT(custom_words);
    KORVID_PUT(model_unload_timeout);
    KORVID_PUT(word_correction_threshold);
    KORVID_PUT(history_limit);
    KORVID_PUT(recording_retention_period);
    KORVID_PUT(paste_method);
    KORVID_PUT(clipboard_handling);
    KORVID_PUT(auto_submit);
    KORVID_PUT(auto_submit_key);
    KORVID_PUT(post_process_enabled);
    KORVID_PUT(post_process_provider_id);
    KORVID_PUT(post_process_providers);
    KORVID_PUT(post_process_api_keys);
    KORVID_PUT(post_process_models);
    KORVID_PUT(post_process_prompts);
    KORVID_PUT(post_process_selected_prompt_id);
    KORVID_PUT(mute_while_recording);
    KORVID_PUT(append_trailing_space);
    KORVID_PUT(app_language);
    KORVID_PUT(theme);
    KORVID_PUT(experimental_enabled);
    KORVID_PUT(lazy_stream_close);
    KORVID_PUT(airpods_mode);
    KORVID_PUT(keyboard_implementation);
    KORVID_PUT(show_tray_icon);
    KORVID_PUT(paste_delay_ms);
    KORVID_PUT(paste_delay_after_ms);
    KORVID_PUT(reliable_paste);
    KORVID_PUT(typing_tool);
    KORVID_PUT(external_script_path);
    KORVID_PUT(filler_word_removal_enabled);
    KORVID_PUT(custom_filler_words);
    KORVID_PUT(chinese_script);
    KORVID_PUT(transcribe_accelerator);
    KORVID_PUT(transcribe_gpu_device);
    KORVID_PUT(extra_recording_buffer_ms);
    KORVID_PUT(vad_enabled);
    KORVID_PUT(vad_backend);
    KORVID_PUT(long_form_chunking);
    KORVID_PUT(language_detection);
    KORVID_PUT(language_detection_window_secs);
    KORVID_PUT(overlay_style);
    KORVID_PUT(korvid);
#undef KORVID_PUT
    return object;
}

// The stored form keeps every object's members in ascending byte order of their names.
Json sorted_members(Json const& value)
{
    if (value.is_array()) {
        auto array = Json::array();
        for (auto const& element : value)
            array.push_back(sorted_members(element));
        return array;
    }
    if (!value.is_object())
        return value;
    auto object = Json::object();
    for (auto const& [name, member] : json::sorted_members(value))
        object[std::string(name)] = sorted_members(*member);
    return object;
}

}

Json binding_to_json(ShortcutBinding const& binding)
{
    return Json { { "id", binding.id }, { "name", binding.name }, { "description", binding.description },
        { "default_binding", binding.default_binding }, { "current_binding", binding.current_binding } };
}

Json provider_to_json(PostProcessProvider const& provider)
{
    Json object = Json::object();
    object["id"] = provider.id;
    object["label"] = provider.label;
    object["base_url"] = provider.base_url;
    object["allow_base_url_edit"] = provider.allow_base_url_edit;
    object["models_endpoint"] = to_value(provider.models_endpoint);
    object["supports_structured_output"] = provider.supports_structured_output;
    object["api_format"] = std::string(stored_name(provider.api_format));
    return object;
}

Json prompt_to_json(LLMPrompt const& prompt)
{
    return Json { { "id", prompt.id }, { "name", prompt.name }, { "prompt", prompt.prompt } };
}

Json settings_to_json(AppSettings const& settings)
{
    return sorted_members(to_json_in_declaration_order(settings, FloatForm::Exact));
}

std::string serialize_app_settings(AppSettings const& settings)
{
    return json::dump(to_json_in_declaration_order(settings, FloatForm::Shortest));
}

Result<Json> settings_changed_payload(std::string_view setting, AppSettings const& settings)
{
    auto const stored = settings_to_json(settings);
    auto const found = stored.find(setting);
    if (found == stored.end())
        return Error::format("unknown setting `{}`", setting);
    Json payload = Json::object();
    payload["setting"] = std::string(setting);
    payload["value"] = *found;
    return payload;
}

}
