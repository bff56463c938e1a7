#include "settings/enum_names.hpp"
#include "settings/settings_json.hpp"

namespace korvid::settings {

namespace {

template<typename E>
Result<E> read_named(Json const& value)
{
    return json::read_enum(value, names::accepted(E {}));
}

Result<ShortcutBinding> binding_from_json(Json const& value)
{
    ShortcutBinding binding;
    auto string = [](Json const& v) { return json::read_string(v); };
    json::FieldReader const fields[] = {
        { "id", json::into(binding.id, string) },
        { "name", json::into(binding.name, string) },
        { "description", json::into(binding.description, string) },
        { "default_binding", json::into(binding.default_binding, string) },
        { "current_binding", json::into(binding.current_binding, string) },
    };
    TRY(json::read_record(value, "ShortcutBinding", fields));
    return binding;
}

Result<PostProcessProvider> provider_from_json(Json const& value)
{
    PostProcessProvider provider;
    auto string = [](Json const& v) { return json::read_string(v); };
    auto boolean = [](Json const& v) { return json::read_bool(v); };
    json::FieldReader const fields[] = {
        { "id", json::into(provider.id, string) },
        { "label", json::into(provider.label, string) },
        { "base_url", json::into(provider.base_url, string) },
        { "allow_base_url_edit", json::into(provider.allow_base_url_edit, boolean), false },
        { "models_endpoint", json::into(provider.models_endpoint, json::read_optional_string), false },
        { "supports_structured_output", json::into(provider.supports_structured_output, boolean), false },
        { "api_format", json::into(provider.api_format, api_format_from_json), false },
    };
    TRY(json::read_record(value, "PostProcessProvider", fields));
    return provider;
}

Result<LLMPrompt> prompt_from_json(Json const& value)
{
    LLMPrompt prompt;
    auto string = [](Json const& v) { return json::read_string(v); };
    json::FieldReader const fields[] = {
        { "id", json::into(prompt.id, string) },
        { "name", json::into(prompt.name, string) },
        { "prompt", json::into(prompt.prompt, string) },
    };
    TRY(json::read_record(value, "LLMPrompt", fields));
    return prompt;
}

Result<std::optional<std::vector<std::string>>> filler_words_from_json(Json const& value)
{
    return json::read_optional<std::vector<std::string>>(value, string_list_from_json);
}

// The values a key takes when a stored object lacks it: the defaults, except three keys whose
// absence means an older store (the loader adds the bindings, and the migrations decide the
// script; sounds stay off for stores that never had the switch).
AppSettings missing_key_defaults(SettingsEnvironment const& environment)
{
    auto settings = get_default_settings(environment);
    settings.bindings.clear();
    settings.audio_feedback = false;
    settings.chinese_script = ChineseScript::AsTranscribed;
    return settings;
}

std::vector<json::FieldReader> field_readers_of(AppSettings& s);
std::vector<json::FieldReader> field_readers(AppSettings& s, std::size_t* member_reads = nullptr);

}

Result<void> read_stored_member(AppSettings& settings, std::string_view key, Json const& value, std::size_t* member_reads)
{
    for (auto const& field : field_readers(settings, member_reads)) {
        if (field.name == key)
            return field.read(value);
    }
    return {};
}

Result<AppSettings> app_settings_from_value(Json const& value, SettingsEnvironment const& environment,
    std::size_t* member_reads)
{
    auto settings = missing_key_defaults(environment);
    auto const fields = field_readers(settings, member_reads);
    TRY(json::read_record(value, "AppSettings", fields));
    return settings;
}

namespace {

// `member_reads`, when given, counts every stored value handed to a member's reader.
std::vector<json::FieldReader> field_readers(AppSettings& s, std::size_t* member_reads)
{
    auto fields = field_readers_of(s);
    if (member_reads) {
        for (auto& field : fields) {
            field.read = [inner = std::move(field.read), member_reads](Json const& value) {
                ++*member_reads;
                return inner(value);
            };
        }
    }
    return fields;
}

std::vector<json::FieldReader> field_readers_of(AppSettings& s)
{
    auto boolean = [](Json const& v) { return json::read_bool(v); };
    auto string = [](Json const& v) { return json::read_string(v); };
    auto optional_string = [](Json const& v) { return json::read_optional_string(v); };
    auto u32 = [](Json const& v) { return json::read_u32(v); };
    auto u64 = [](Json const& v) { return unsigned_from_json(v); };
    using json::into;
#define KORVID_FIELD(name, reader) json::FieldReader { #name, into(s.name, reader), false }
    return {
        KORVID_FIELD(settings_schema_version, u32),
        KORVID_FIELD(bindings, bindings_from_json),
        KORVID_FIELD(shortcut_activation, shortcut_activation_from_json),
        KORVID_FIELD(hold_threshold_ms, u64),
        KORVID_FIELD(audio_feedback, boolean),
        KORVID_FIELD(audio_feedback_volume, json::read_f32),
        KORVID_FIELD(sound_theme, sound_theme_from_json),
        KORVID_FIELD(start_hidden, boolean),
        KORVID_FIELD(autostart_enabled, boolean),
        KORVID_FIELD(update_checks_enabled, boolean),
        KORVID_FIELD(show_whats_new_on_update, boolean),
        KORVID_FIELD(whats_new_last_seen_version, string),
        KORVID_FIELD(selected_model, string),
        KORVID_FIELD(onboarding_completed, boolean),
        KORVID_FIELD(always_on_microphone, boolean),
        KORVID_FIELD(selected_microphone, optional_string),
        KORVID_FIELD(selected_channel, [](Json const& v) { return json::read_optional<std::uint16_t>(v, json::read_u16); }),
        KORVID_FIELD(clamshell_microphone, optional_string),
        KORVID_FIELD(selected_output_device, optional_string),
        KORVID_FIELD(translate_to_english, boolean),
        KORVID_FIELD(selected_language, string),
        KORVID_FIELD(spoken_languages, string_list_from_json),
        KORVID_FIELD(overlay_position, overlay_position_from_json),
        KORVID_FIELD(debug_mode, boolean),
        KORVID_FIELD(log_level, log_level_from_json),
        KORVID_FIELD(custom_words, string_list_from_json),
        KORVID_FIELD(model_unload_timeout, model_unload_timeout_from_json),
        KORVID_FIELD(word_correction_threshold, json::read_f64),
        KORVID_FIELD(history_limit, [](Json const& v) { return json::read_u64(v, "usize"); }),
        KORVID_FIELD(recording_retention_period, recording_retention_period_from_json),
        KORVID_FIELD(paste_method, paste_method_from_json),
        KORVID_FIELD(clipboard_handling, clipboard_handling_from_json),
        KORVID_FIELD(auto_submit, boolean),
        KORVID_FIELD(auto_submit_key, auto_submit_key_from_json),
        KORVID_FIELD(post_process_enabled, boolean),
        KORVID_FIELD(post_process_provider_id, string),
        KORVID_FIELD(post_process_providers, post_process_providers_from_json),
        json::FieldReader { "post_process_api_keys", [&s](Json const& v) -> Result<void> {
                               auto map = TRY(string_map_from_json(v));
                               s.post_process_api_keys = SecretMap(map.begin(), map.end());
                               return {};
                           },
            false },
        KORVID_FIELD(post_process_models, string_map_from_json),
        KORVID_FIELD(post_process_prompts, llm_prompts_from_json),
        KORVID_FIELD(post_process_selected_prompt_id, optional_string),
        KORVID_FIELD(mute_while_recording, boolean),
        KORVID_FIELD(append_trailing_space, boolean),
        KORVID_FIELD(app_language, string),
        KORVID_FIELD(theme, theme_from_json),
        KORVID_FIELD(experimental_enabled, boolean),
        KORVID_FIELD(lazy_stream_close, boolean),
        KORVID_FIELD(airpods_mode, boolean),
        KORVID_FIELD(keyboard_implementation, keyboard_implementation_from_json),
        KORVID_FIELD(show_tray_icon, boolean),
        KORVID_FIELD(paste_delay_ms, u64),
        KORVID_FIELD(paste_delay_after_ms, u64),
        KORVID_FIELD(reliable_paste, boolean),
        KORVID_FIELD(typing_tool, typing_tool_from_json),
        KORVID_FIELD(external_script_path, optional_string),
        KORVID_FIELD(filler_word_removal_enabled, boolean),
        KORVID_FIELD(custom_filler_words, filler_words_from_json),
        KORVID_FIELD(chinese_script, chinese_script_from_json),
        KORVID_FIELD(transcribe_accelerator, transcribe_accelerator_from_json),
        KORVID_FIELD(transcribe_gpu_device, gpu_device_from_json),
        KORVID_FIELD(extra_recording_buffer_ms, u64),
        KORVID_FIELD(vad_enabled, boolean),
        KORVID_FIELD(vad_backend, vad_backend_from_json),
        KORVID_FIELD(long_form_chunking, boolean),
        KORVID_FIELD(language_detection, language_detection_mode_from_json),
        KORVID_FIELD(language_detection_window_secs, u32),
        KORVID_FIELD(overlay_style, overlay_style_from_json),
        KORVID_FIELD(korvid, korvid_settings_from_json),
    };
#undef KORVID_FIELD
}

}

Result<BindingMap> bindings_from_json(Json const& value)
{
    return json::read_map<ShortcutBinding>(value, binding_from_json);
}

Result<std::vector<PostProcessProvider>> post_process_providers_from_json(Json const& value)
{
    return json::read_list<PostProcessProvider>(value, provider_from_json);
}

Result<std::vector<LLMPrompt>> llm_prompts_from_json(Json const& value)
{
    return json::read_list<LLMPrompt>(value, prompt_from_json);
}

Result<std::optional<std::string>> gpu_device_from_json(Json const& value)
{
    // A number is a device index of an older version, not a stable device identity.
    if (value.is_null() || value.is_number())
        return std::optional<std::string>();
    if (value.is_string())
        return std::optional<std::string>(value.get<std::string>());
    return Error("transcribe GPU device must be a string, integer, or null");
}

Result<LogLevel> parse_log_level(std::string_view name)
{
    // Lower-casing ASCII is enough: no other character lower-cases into these five names.
    std::string lowered(name);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto const& entry : names::accepted(LogLevel {})) {
        if (entry.name == lowered)
            return entry.value;
    }
    return json::match_variant(name, names::accepted(LogLevel {}));
}

Result<LogLevel> log_level_from_json(Json const& value)
{
    if (value.is_string())
        return parse_log_level(value.get_ref<std::string const&>());
    if (value.is_number_unsigned()) {
        switch (value.get<std::uint64_t>()) {
        case 1: return LogLevel::Trace;
        case 2: return LogLevel::Debug;
        case 3: return LogLevel::Info;
        case 4: return LogLevel::Warn;
        case 5: return LogLevel::Error;
        default: return json::invalid_value(value, "1-5");
        }
    }
    return json::invalid_type(value, "a string or integer representing log level");
}

Result<std::uint64_t> unsigned_from_json(Json const& value)
{
    return json::read_u64(value);
}

Result<std::vector<std::string>> string_list_from_json(Json const& value)
{
    return json::read_string_list(value);
}

Result<std::map<std::string, std::string>> string_map_from_json(Json const& value)
{
    return json::read_string_map(value);
}

Result<ShortcutActivation> shortcut_activation_from_json(Json const& v) { return read_named<ShortcutActivation>(v); }
Result<SoundTheme> sound_theme_from_json(Json const& v) { return read_named<SoundTheme>(v); }
Result<OverlayPosition> overlay_position_from_json(Json const& v) { return read_named<OverlayPosition>(v); }
Result<ModelUnloadTimeout> model_unload_timeout_from_json(Json const& v) { return read_named<ModelUnloadTimeout>(v); }
Result<RecordingRetentionPeriod> recording_retention_period_from_json(Json const& v)
{
    return read_named<RecordingRetentionPeriod>(v);
}
Result<PasteMethod> paste_method_from_json(Json const& v) { return read_named<PasteMethod>(v); }
Result<ClipboardHandling> clipboard_handling_from_json(Json const& v) { return read_named<ClipboardHandling>(v); }
Result<AutoSubmitKey> auto_submit_key_from_json(Json const& v) { return read_named<AutoSubmitKey>(v); }
Result<PostProcessApiFormat> api_format_from_json(Json const& v) { return read_named<PostProcessApiFormat>(v); }
Result<Theme> theme_from_json(Json const& v) { return read_named<Theme>(v); }
Result<KeyboardImplementation> keyboard_implementation_from_json(Json const& v)
{
    return read_named<KeyboardImplementation>(v);
}
Result<TypingTool> typing_tool_from_json(Json const& v) { return read_named<TypingTool>(v); }
Result<ChineseScript> chinese_script_from_json(Json const& v) { return read_named<ChineseScript>(v); }
Result<TranscribeAcceleratorSetting> transcribe_accelerator_from_json(Json const& v)
{
    return read_named<TranscribeAcceleratorSetting>(v);
}
Result<VadBackend> vad_backend_from_json(Json const& v) { return read_named<VadBackend>(v); }
Result<LanguageDetectionMode> language_detection_mode_from_json(Json const& v)
{
    return read_named<LanguageDetectionMode>(v);
}
Result<OverlayStyle> overlay_style_from_json(Json const& v) { return read_named<OverlayStyle>(v); }

Result<ShortcutActivation> parse_shortcut_activation(std::string_view name, Json const* member_value)
{
    auto const value = TRY(json::match_variant(name, names::accepted(ShortcutActivation {})));
    TRY(json::check_unit(member_value));
    return value;
}

Result<ChineseScript> parse_chinese_script(std::string_view name)
{
    return json::match_variant(name, names::accepted(ChineseScript {}));
}

Result<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view name)
{
    return json::match_variant(name, names::accepted(ModelUnloadTimeout {}));
}

Result<AppSettings> app_settings_from_value(Json const& value, SettingsEnvironment const& environment)
{
    return app_settings_from_value(value, environment, nullptr);
}

Result<AppSettings> app_settings_from_value(Json const& value)
{
    return app_settings_from_value(value, SettingsEnvironment::from_process());
}

Result<AppSettings> app_settings_from_json(Json const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "struct AppSettings");
    return app_settings_from_value(value);
}

}
