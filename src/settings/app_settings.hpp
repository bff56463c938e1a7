#pragma once

// The application settings record: the 69 keys of `AppSettings` in their fixed order, their
// types and defaults, every enumeration with its stored names, the nested records, and what
// the defaults depend on outside this module. How the record is stored and read is in
// settings/settings_json.hpp; where it is kept, in settings/settings_store.hpp.
//
// API keys never travel in the record: every key field is the empty text in what `get_settings`
// returns and in what is stored. Keys live in the credential layer.

#include "korvid/settings/korvid_settings.hpp"
#include "utils/field_list.hpp"
#include "utils/json_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::settings {

inline constexpr char kLogTarget[] = "korvid_app_lib::settings";
inline constexpr char kAppVersion[] = "0.10.2";
inline constexpr std::uint32_t kCurrentSchemaVersion = 3;
inline constexpr std::size_t kAppSettingsKeyCount = 69;

// ---- Enumerations. Values are declared in the order of their stored names. ----

enum class ShortcutActivation { Toggle, PushToTalk, HoldOrToggle };
enum class SoundTheme { Marimba, Pop, Perle, Samt, Kristall, Holz, Hauch, Tipp, Custom };
enum class OverlayPosition { Top, Bottom };
enum class LogLevel { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling { DontModify, CopyToClipboard };
enum class AutoSubmitKey { Enter, CtrlEnter, CmdEnter };
enum class PostProcessApiFormat { OpenAi, Anthropic };
enum class Theme { System, Light, Dark };
// Shell: the platform's global-shortcut service, stored as "shell".
enum class KeyboardImplementation { Shell, VeskoKeys, None };
enum class TypingTool { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class ChineseScript { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };
enum class TranscribeAcceleratorSetting { Auto, Cpu, Gpu };
enum class VadBackend { Silero, Earshot };
enum class LanguageDetectionMode { WhenNeeded, Always };
enum class OverlayStyle { None, Minimal, Live };
// Which desktop session the text output serves: detected, or forced to one (read at start).
enum class SessionOverride { Auto, X11, Wayland };

// Every enumeration of the record, for what is declared once per enumeration.
#define KORVID_SETTINGS_ENUMS(ENUM)      \
    ENUM(ShortcutActivation)             \
    ENUM(SoundTheme)                     \
    ENUM(OverlayPosition)                \
    ENUM(LogLevel)                       \
    ENUM(ModelUnloadTimeout)             \
    ENUM(RecordingRetentionPeriod)       \
    ENUM(PasteMethod)                    \
    ENUM(ClipboardHandling)              \
    ENUM(AutoSubmitKey)                  \
    ENUM(PostProcessApiFormat)           \
    ENUM(Theme)                          \
    ENUM(KeyboardImplementation)         \
    ENUM(TypingTool)                     \
    ENUM(ChineseScript)                  \
    ENUM(TranscribeAcceleratorSetting)   \
    ENUM(VadBackend)                     \
    ENUM(LanguageDetectionMode)          \
    ENUM(OverlayStyle)                   \
    ENUM(SessionOverride)

// The only names ever written ("hold_or_toggle", "days3", "shell", ...).
#define KORVID_DECLARE_STORED_NAME(E) std::string_view stored_name(E);
KORVID_SETTINGS_ENUMS(KORVID_DECLARE_STORED_NAME)
#undef KORVID_DECLARE_STORED_NAME

// ---- Records ----

struct ShortcutBinding {
    std::string id;
    std::string name;
    std::string description;
    std::string default_binding; // "ctrl+shift+space"
    std::string current_binding;

    bool operator==(ShortcutBinding const&) const = default;
};

struct PostProcessProvider {
    std::string id;
    std::string label;
    std::string base_url; // without a trailing "/"
    bool allow_base_url_edit { false };
    std::optional<std::string> models_endpoint;
    bool supports_structured_output { false };
    PostProcessApiFormat api_format { PostProcessApiFormat::OpenAi };

    bool operator==(PostProcessProvider const&) const = default;
};

struct LLMPrompt {
    std::string id;
    std::string name;
    std::string prompt; // "${output}" stands for the transcript

    bool operator==(LLMPrompt const&) const = default;
};

// Provider id -> API key. A type of its own so that the stored form, the user interface's form
// and the debug text can never show a value of it.
struct SecretMap : std::map<std::string, std::string> {
    using std::map<std::string, std::string>::map;
    bool operator==(SecretMap const&) const = default;
};

using BindingMap = std::map<std::string, ShortcutBinding>;
using StringMap = std::map<std::string, std::string>;

// The 69 keys, in declaration order (the order of the user interface's form and of the
// positional stored form).
struct AppSettings {
    std::uint32_t settings_schema_version { kCurrentSchemaVersion };
    BindingMap bindings;
    ShortcutActivation shortcut_activation { ShortcutActivation::HoldOrToggle };
    std::uint64_t hold_threshold_ms { 300 };
    bool audio_feedback { true };
    float audio_feedback_volume { 1.0f };
    SoundTheme sound_theme { SoundTheme::Perle };
    bool start_hidden { false };
    bool autostart_enabled { false };
    bool update_checks_enabled { true };
    bool show_whats_new_on_update { true };
    std::string whats_new_last_seen_version { kAppVersion };
    std::string selected_model;
    bool onboarding_completed { false };
    bool always_on_microphone { false };
    std::optional<std::string> selected_microphone;
    std::optional<std::uint16_t> selected_channel;
    std::optional<std::string> clamshell_microphone;
    std::optional<std::string> selected_output_device;
    bool translate_to_english { false };
    std::string selected_language { "de" };
    std::vector<std::string> spoken_languages;
    OverlayPosition overlay_position { OverlayPosition::Bottom };
    bool debug_mode { false };
    LogLevel log_level { LogLevel::Debug };
    std::vector<std::string> custom_words;
    ModelUnloadTimeout model_unload_timeout { ModelUnloadTimeout::Min5 };
    double word_correction_threshold { 0.18 };
    std::uint64_t history_limit { 500 };
    RecordingRetentionPeriod recording_retention_period { RecordingRetentionPeriod::PreserveLimit };
    PasteMethod paste_method { PasteMethod::CtrlV };
    ClipboardHandling clipboard_handling { ClipboardHandling::DontModify };
    bool auto_submit { false };
    AutoSubmitKey auto_submit_key { AutoSubmitKey::Enter };
    bool post_process_enabled { false };
    std::string post_process_provider_id { "korvid_local" };
    std::vector<PostProcessProvider> post_process_providers;
    SecretMap post_process_api_keys;
    StringMap post_process_models;
    std::vector<LLMPrompt> post_process_prompts;
    std::optional<std::string> post_process_selected_prompt_id;
    bool mute_while_recording { false };
    bool append_trailing_space { false };
    std::string app_language { "en" };
    Theme theme { Theme::System };
    bool experimental_enabled { false };
    bool lazy_stream_close { false };
    bool airpods_mode { false };
    KeyboardImplementation keyboard_implementation { KeyboardImplementation::VeskoKeys };
    bool show_tray_icon { true };
    std::uint64_t paste_delay_ms { 60 };
    std::uint64_t paste_delay_after_ms { 60 };
    bool reliable_paste { false };
    TypingTool typing_tool { TypingTool::Auto };
    std::optional<std::string> external_script_path;
    bool filler_word_removal_enabled { true };
    std::optional<std::vector<std::string>> custom_filler_words;
    ChineseScript chinese_script { ChineseScript::AsTranscribed };
    TranscribeAcceleratorSetting transcribe_accelerator { TranscribeAcceleratorSetting::Auto };
    std::optional<std::string> transcribe_gpu_device;
    std::uint64_t extra_recording_buffer_ms { 0 };
    bool vad_enabled { true };
    VadBackend vad_backend { VadBackend::Silero };
    bool long_form_chunking { true };
    LanguageDetectionMode language_detection { LanguageDetectionMode::WhenNeeded };
    std::uint32_t language_detection_window_secs { 5 };
    OverlayStyle overlay_style { OverlayStyle::Live };
    KorvidSettings korvid;
    // Read once at start; the KORVID_SESSION variable wins over it.
    SessionOverride session_override { SessionOverride::Auto };

    // The language detector's window in 16 kHz samples: the seconds clamped to 2..30.
    std::uint64_t language_detection_window_samples() const;

    bool operator==(AppSettings const&) const = default;
};

// The key names in declaration order.
std::vector<std::string_view> const& app_settings_keys();

// ---- Field lists (see utils/record_fields.hpp) ----

#define KORVID_SHORTCUT_BINDING_FIELDS(FIELD)                         \
    FIELD(id, ::korvid::from_json<std::string>, required)             \
    FIELD(name, ::korvid::from_json<std::string>, required)           \
    FIELD(description, ::korvid::from_json<std::string>, required)    \
    FIELD(default_binding, ::korvid::from_json<std::string>, required) \
    FIELD(current_binding, ::korvid::from_json<std::string>, required)

#define KORVID_POST_PROCESS_PROVIDER_FIELDS(FIELD)                                   \
    FIELD(id, ::korvid::from_json<std::string>, required)                            \
    FIELD(label, ::korvid::from_json<std::string>, required)                         \
    FIELD(base_url, ::korvid::from_json<std::string>, required)                      \
    FIELD(allow_base_url_edit, ::korvid::from_json<bool>, optional)                  \
    FIELD(models_endpoint, ::korvid::from_json<std::optional<std::string>>, optional) \
    FIELD(supports_structured_output, ::korvid::from_json<bool>, optional)           \
    FIELD(api_format, ::korvid::from_json<PostProcessApiFormat>, optional)

#define KORVID_LLM_PROMPT_FIELDS(FIELD)                      \
    FIELD(id, ::korvid::from_json<std::string>, required)    \
    FIELD(name, ::korvid::from_json<std::string>, required)  \
    FIELD(prompt, ::korvid::from_json<std::string>, required)

// Every key is optional; a missing one keeps its missing-key default. Two keys have readers of
// their own: `history_limit` reports a size ("usize") and `transcribe_gpu_device` also takes
// an old device index (as none).
#define KORVID_APP_SETTINGS_FIELDS(FIELD)                                                              \
    FIELD(settings_schema_version, ::korvid::from_json<std::uint32_t>, optional)                       \
    FIELD(bindings, ::korvid::from_json<BindingMap>, optional)                                         \
    FIELD(shortcut_activation, ::korvid::from_json<ShortcutActivation>, optional)                      \
    FIELD(hold_threshold_ms, ::korvid::from_json<std::uint64_t>, optional)                             \
    FIELD(audio_feedback, ::korvid::from_json<bool>, optional)                                         \
    FIELD(audio_feedback_volume, ::korvid::from_json<float>, optional)                                 \
    FIELD(sound_theme, ::korvid::from_json<SoundTheme>, optional)                                      \
    FIELD(start_hidden, ::korvid::from_json<bool>, optional)                                           \
    FIELD(autostart_enabled, ::korvid::from_json<bool>, optional)                                      \
    FIELD(update_checks_enabled, ::korvid::from_json<bool>, optional)                                  \
    FIELD(show_whats_new_on_update, ::korvid::from_json<bool>, optional)                               \
    FIELD(whats_new_last_seen_version, ::korvid::from_json<std::string>, optional)                     \
    FIELD(selected_model, ::korvid::from_json<std::string>, optional)                                  \
    FIELD(onboarding_completed, ::korvid::from_json<bool>, optional)                                   \
    FIELD(always_on_microphone, ::korvid::from_json<bool>, optional)                                   \
    FIELD(selected_microphone, ::korvid::from_json<std::optional<std::string>>, optional)              \
    FIELD(selected_channel, ::korvid::from_json<std::optional<std::uint16_t>>, optional)               \
    FIELD(clamshell_microphone, ::korvid::from_json<std::optional<std::string>>, optional)             \
    FIELD(selected_output_device, ::korvid::from_json<std::optional<std::string>>, optional)           \
    FIELD(translate_to_english, ::korvid::from_json<bool>, optional)                                   \
    FIELD(selected_language, ::korvid::from_json<std::string>, optional)                               \
    FIELD(spoken_languages, ::korvid::from_json<std::vector<std::string>>, optional)                   \
    FIELD(overlay_position, ::korvid::from_json<OverlayPosition>, optional)                            \
    FIELD(debug_mode, ::korvid::from_json<bool>, optional)                                             \
    FIELD(log_level, ::korvid::from_json<LogLevel>, optional)                                          \
    FIELD(custom_words, ::korvid::from_json<std::vector<std::string>>, optional)                       \
    FIELD(model_unload_timeout, ::korvid::from_json<ModelUnloadTimeout>, optional)                     \
    FIELD(word_correction_threshold, ::korvid::from_json<double>, optional)                            \
    FIELD(history_limit, ::korvid::settings::read_size, optional)                                      \
    FIELD(recording_retention_period, ::korvid::from_json<RecordingRetentionPeriod>, optional)         \
    FIELD(paste_method, ::korvid::from_json<PasteMethod>, optional)                                    \
    FIELD(clipboard_handling, ::korvid::from_json<ClipboardHandling>, optional)                        \
    FIELD(auto_submit, ::korvid::from_json<bool>, optional)                                            \
    FIELD(auto_submit_key, ::korvid::from_json<AutoSubmitKey>, optional)                               \
    FIELD(post_process_enabled, ::korvid::from_json<bool>, optional)                                   \
    FIELD(post_process_provider_id, ::korvid::from_json<std::string>, optional)                        \
    FIELD(post_process_providers, ::korvid::from_json<std::vector<PostProcessProvider>>, optional)     \
    FIELD(post_process_api_keys, ::korvid::from_json<SecretMap>, secret)                               \
    FIELD(post_process_models, ::korvid::from_json<StringMap>, optional)                               \
    FIELD(post_process_prompts, ::korvid::from_json<std::vector<LLMPrompt>>, optional)                 \
    FIELD(post_process_selected_prompt_id, ::korvid::from_json<std::optional<std::string>>, optional)  \
    FIELD(mute_while_recording, ::korvid::from_json<bool>, optional)                                   \
    FIELD(append_trailing_space, ::korvid::from_json<bool>, optional)                                  \
    FIELD(app_language, ::korvid::from_json<std::string>, optional)                                    \
    FIELD(theme, ::korvid::from_json<Theme>, optional)                                                 \
    FIELD(experimental_enabled, ::korvid::from_json<bool>, optional)                                   \
    FIELD(lazy_stream_close, ::korvid::from_json<bool>, optional)                                      \
    FIELD(airpods_mode, ::korvid::from_json<bool>, optional)                                           \
    FIELD(keyboard_implementation, ::korvid::from_json<KeyboardImplementation>, optional)              \
    FIELD(show_tray_icon, ::korvid::from_json<bool>, optional)                                         \
    FIELD(paste_delay_ms, ::korvid::from_json<std::uint64_t>, optional)                                \
    FIELD(paste_delay_after_ms, ::korvid::from_json<std::uint64_t>, optional)                          \
    FIELD(reliable_paste, ::korvid::from_json<bool>, optional)                                         \
    FIELD(typing_tool, ::korvid::from_json<TypingTool>, optional)                                      \
    FIELD(external_script_path, ::korvid::from_json<std::optional<std::string>>, optional)             \
    FIELD(filler_word_removal_enabled, ::korvid::from_json<bool>, optional)                            \
    FIELD(custom_filler_words, ::korvid::from_json<std::optional<std::vector<std::string>>>, optional) \
    FIELD(chinese_script, ::korvid::from_json<ChineseScript>, optional)                                \
    FIELD(transcribe_accelerator, ::korvid::from_json<TranscribeAcceleratorSetting>, optional)         \
    FIELD(transcribe_gpu_device, ::korvid::settings::gpu_device_from_json, optional)                   \
    FIELD(extra_recording_buffer_ms, ::korvid::from_json<std::uint64_t>, optional)                     \
    FIELD(vad_enabled, ::korvid::from_json<bool>, optional)                                            \
    FIELD(vad_backend, ::korvid::from_json<VadBackend>, optional)                                      \
    FIELD(long_form_chunking, ::korvid::from_json<bool>, optional)                                     \
    FIELD(language_detection, ::korvid::from_json<LanguageDetectionMode>, optional)                    \
    FIELD(language_detection_window_secs, ::korvid::from_json<std::uint32_t>, optional)                \
    FIELD(overlay_style, ::korvid::from_json<OverlayStyle>, optional)                                  \
    FIELD(korvid, ::korvid::from_json<KorvidSettings>, optional)                                       \
    FIELD(session_override, ::korvid::from_json<SessionOverride>, optional)

static_assert(0 KORVID_APP_SETTINGS_FIELDS(KORVID_FIELD_COUNT) == kAppSettingsKeyCount);

// ---- What the defaults depend on outside this module ----

// The user's languages and the catalog, as the defaults and the migrations see them. Tests
// build their own; the program takes `from_process()`.
struct SettingsEnvironment {
    std::vector<std::string> system_languages;         // most preferred first, e.g. "de-DE"
    std::optional<std::string> ui_language;            // first preferred UI language, if any
    std::function<bool(std::string_view)> is_catalog_language;
    // The shortcut implementation that hears keys in every window of this desktop.
    KeyboardImplementation keyboard_implementation { KeyboardImplementation::VeskoKeys };

    static SettingsEnvironment from_process();
};

// On a Wayland session of KDE Plasma or GNOME the key hook hears only the windows of Xwayland;
// the desktop's own global-shortcut service (its portal) hears every window. Elsewhere the key
// hook. The arguments are XDG_SESSION_TYPE, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP.
KeyboardImplementation desktop_keyboard_implementation(std::optional<std::string_view> session_type,
    std::optional<std::string_view> wayland_display, std::optional<std::string_view> current_desktop);

// ---- Defaults ----

AppSettings get_default_settings();
AppSettings get_default_settings(SettingsEnvironment const&);

std::vector<ShortcutBinding> default_bindings(); // the four built-ins, in order
LLMPrompt default_prompt();
std::string default_app_language(SettingsEnvironment const&);
std::string default_model_for_provider(std::string_view provider_id);

std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();

// Brings the providers and their two maps in line with the built-in list; true when changed.
bool migrate_post_process_providers(AppSettings&);

// ---- Languages ----

// The script a locale tag implies ("zh-TW" -> TraditionalTw), or none for non-Chinese tags.
std::optional<ChineseScript> chinese_script_for_language(std::string_view tag);

// Whether the code is a language of the built-in catalog's speech models (exact comparison).
bool is_catalog_language(std::string_view code);
// The catalog's models as `is_catalog_language` needs them.
struct CatalogModelLanguages {
    std::string role; // "asr" for speech recognition
    std::vector<std::string> languages;
};
// Replaces the built-in catalog as the source of the set (tests); the set is built from it on
// the next `is_catalog_language`. An empty source is the built-in catalog again.
void set_catalog_models_source(std::function<std::vector<CatalogModelLanguages>()>);

}
