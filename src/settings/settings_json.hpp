#pragma once

// The JSON forms of the settings: the stored object (all 68 keys, API keys as ""), the user
// interface's text, the one-line debug texts for the log, the payload of "settings-changed",
// and the strict readers of a stored value with the salvage of a damaged one. Readers are
// lenient about keys (a missing key takes its missing-key default, an unknown one is skipped)
// and strict about values; their error texts are the JSON reader's.

#include "settings/app_settings.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::settings {

inline constexpr char kSettingsChangedEvent[] = "settings-changed";

// ---- Stored form and the user interface's form ----

// The stored object: all 68 keys, API keys as "". Member order carries no meaning.
Json settings_to_json(AppSettings const&);
// The user interface's text: compact, the 68 keys in declaration order, API keys as "".
std::string serialize_app_settings(AppSettings const&);
Json prompt_to_json(LLMPrompt const&);
Json provider_to_json(PostProcessProvider const&);
Json binding_to_json(ShortcutBinding const&);

// One-line texts for the log; API keys show as "[REDACTED]" or "".
std::string debug_text(AppSettings const&);
std::string debug_text(ShortcutBinding const&);
std::string debug_text(PostProcessProvider const&);
std::string debug_text(LLMPrompt const&);
std::string debug_text(KorvidSettings const&);

// The payload of "settings-changed": {"setting": key, "value": the stored form of that key}.
Result<Json> settings_changed_payload(std::string_view setting, AppSettings const&);

// ---- Reading ----

// A whole stored value: an object key by key, or an array by position.
Result<AppSettings> app_settings_from_value(Json const&);
// A stored object key by key; missing keys take their missing-key defaults.
Result<AppSettings> app_settings_from_json(Json const&);
// The same with an explicit environment for the computed defaults.
Result<AppSettings> app_settings_from_value(Json const&, SettingsEnvironment const&);

// The same, counting in `member_reads` every stored value handed to a key's reader.
Result<AppSettings> app_settings_from_value(Json const&, SettingsEnvironment const&, std::size_t* member_reads);
// Reads the stored value of one key into `settings`; a key the record does not have reads
// nothing and succeeds.
Result<void> read_stored_member(AppSettings& settings, std::string_view key, Json const& value,
    std::size_t* member_reads = nullptr);

Result<BindingMap> bindings_from_json(Json const&);
Result<std::vector<PostProcessProvider>> post_process_providers_from_json(Json const&);
Result<std::vector<LLMPrompt>> llm_prompts_from_json(Json const&);
Result<std::optional<std::string>> gpu_device_from_json(Json const&);
Result<LogLevel> log_level_from_json(Json const&);
Result<std::uint64_t> unsigned_from_json(Json const&);
Result<std::vector<std::string>> string_list_from_json(Json const&);
Result<std::map<std::string, std::string>> string_map_from_json(Json const&);

Result<ShortcutActivation> shortcut_activation_from_json(Json const&);
Result<SoundTheme> sound_theme_from_json(Json const&);
Result<OverlayPosition> overlay_position_from_json(Json const&);
Result<ModelUnloadTimeout> model_unload_timeout_from_json(Json const&);
Result<RecordingRetentionPeriod> recording_retention_period_from_json(Json const&);
Result<PasteMethod> paste_method_from_json(Json const&);
Result<ClipboardHandling> clipboard_handling_from_json(Json const&);
Result<AutoSubmitKey> auto_submit_key_from_json(Json const&);
Result<PostProcessApiFormat> api_format_from_json(Json const&);
Result<Theme> theme_from_json(Json const&);
Result<KeyboardImplementation> keyboard_implementation_from_json(Json const&);
Result<TypingTool> typing_tool_from_json(Json const&);
Result<ChineseScript> chinese_script_from_json(Json const&);
Result<TranscribeAcceleratorSetting> transcribe_accelerator_from_json(Json const&);
Result<VadBackend> vad_backend_from_json(Json const&);
Result<LanguageDetectionMode> language_detection_mode_from_json(Json const&);
Result<OverlayStyle> overlay_style_from_json(Json const&);

// Name matching for command arguments (the command layer inspects the JSON form itself).
// `member_value` is the value of a one-member object form, absent for a string.
Result<ShortcutActivation> parse_shortcut_activation(std::string_view name, Json const* member_value = nullptr);
Result<ChineseScript> parse_chinese_script(std::string_view name);
Result<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view name);
Result<LogLevel> parse_log_level(std::string_view name); // any letter case

}
