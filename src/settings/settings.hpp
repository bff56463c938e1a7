#pragma once

// The application settings: the one record every subsystem reads through `get_settings` and
// changes through `write_settings` (or, for a read-change-write that must not race another,
// `update_settings`). Nothing keeps a record between two uses; the store is the only truth.
//
// API keys never travel in the record: every key field is the empty text in what `get_settings`
// returns and in what is stored. Keys live in the credential layer; a request reads its key
// right before it is sent (`post_process_api_key`), and the commands that set a key call
// `set_post_process_api_key` / `set_cloud_asr_api_key`.

#include "korvid/settings/korvid_settings.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::credentials {
class CredentialStore;
}
namespace korvid::shell {
class KeyValueStore;
}

namespace korvid::settings {

inline constexpr char kLogTarget[] = "korvid_app_lib::settings";
inline constexpr char kStoreFileName[] = "settings_store.json";
inline constexpr char kSettingsKey[] = "settings";
inline constexpr char kAppVersion[] = "0.10.2";
inline constexpr std::uint32_t kCurrentSchemaVersion = 3;
inline constexpr std::size_t kAppSettingsKeyCount = 68;
inline constexpr std::chrono::milliseconds kStoreSaveDelay { 100 };
inline constexpr char kSettingsChangedEvent[] = "settings-changed";
inline constexpr char kFailedToInitializeStore[] = "Failed to initialize store";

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

// The only names ever written ("hold_or_toggle", "days3", "shell", ...).
std::string_view stored_name(ShortcutActivation);
std::string_view stored_name(SoundTheme);
std::string_view stored_name(OverlayPosition);
std::string_view stored_name(LogLevel);
std::string_view stored_name(ModelUnloadTimeout);
std::string_view stored_name(RecordingRetentionPeriod);
std::string_view stored_name(PasteMethod);
std::string_view stored_name(ClipboardHandling);
std::string_view stored_name(AutoSubmitKey);
std::string_view stored_name(PostProcessApiFormat);
std::string_view stored_name(Theme);
std::string_view stored_name(KeyboardImplementation);
std::string_view stored_name(TypingTool);
std::string_view stored_name(ChineseScript);
std::string_view stored_name(TranscribeAcceleratorSetting);
std::string_view stored_name(VadBackend);
std::string_view stored_name(LanguageDetectionMode);
std::string_view stored_name(OverlayStyle);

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

// The 68 keys, in declaration order (the order of the user interface's form and of the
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
    std::map<std::string, std::string> post_process_models;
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

    // The language detector's window in 16 kHz samples: the seconds clamped to 2..30.
    std::uint64_t language_detection_window_samples() const;

    bool operator==(AppSettings const&) const = default;
};

// The key names in declaration order.
std::vector<std::string_view> const& app_settings_keys();

// ---- What the defaults depend on outside this module ----

// The user's languages and the catalog, as the defaults and the migrations see them. Tests
// build their own; the program takes `from_process()`.
struct SettingsEnvironment {
    std::vector<std::string> system_languages;         // most preferred first, e.g. "de-DE"
    std::optional<std::string> ui_language;            // first preferred UI language, if any
    std::function<bool(std::string_view)> is_catalog_language;

    static SettingsEnvironment from_process();
};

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

// ---- The store ----

// One per process (tests make their own on a temporary folder). It owns the key-value store
// of "settings_store.json" in `data_folder` (written 100 ms after the last change and when the
// store is destroyed or flushed), the lock that serialises every load and read-change-write,
// and the credential store that holds the API keys.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path data_folder, std::shared_ptr<credentials::CredentialStore> credentials,
        SettingsEnvironment environment = SettingsEnvironment::from_process(),
        std::chrono::milliseconds save_delay = kStoreSaveDelay);
    ~SettingsStore(); // writes a pending change
    SettingsStore(SettingsStore const&) = delete;
    SettingsStore& operator=(SettingsStore const&) = delete;

    std::filesystem::path const& file_path() const { return m_file_path; }
    shell::KeyValueStore& key_value_store() { return *m_store; }
    credentials::CredentialStore& credentials() { return *m_credentials; }
    SettingsEnvironment const& environment() const { return m_environment; }
    std::recursive_mutex& lock() { return m_lock; }

    // Writes a pending change now (the write at exit).
    Result<void> flush();

private:
    std::filesystem::path m_file_path;
    std::shared_ptr<shell::KeyValueStore> m_store;
    std::shared_ptr<credentials::CredentialStore> m_credentials;
    SettingsEnvironment m_environment;
    std::recursive_mutex m_lock;
};

// The program's store: in the portable data folder, else in the application data folder.
// Fails with "Failed to initialize store" when no data folder can be determined; the caller
// ends the program with that text.
Result<std::unique_ptr<SettingsStore>> open_app_settings_store(std::shared_ptr<credentials::CredentialStore>);

// Loads with salvage, migrations and write-back of repairs. Never fails.
AppSettings get_settings(SettingsStore&);
// Stores the whole record; non-empty API keys move to the credential store.
void write_settings(SettingsStore&, AppSettings const&);
// get, change, write under the store's lock, so concurrent changes of different keys all
// survive. Returns the record as written.
AppSettings update_settings(SettingsStore&, std::function<void(AppSettings&)> const& change);

// `complete_onboarding`: sets `onboarding_completed` and stores the record.
void complete_onboarding(SettingsStore&);

// API keys. An empty key removes the stored one.
Result<void> set_post_process_api_key(SettingsStore&, std::string_view provider_id, std::string_view key);
Result<std::optional<std::string>> post_process_api_key(SettingsStore&, std::string_view provider_id);
Result<void> set_cloud_asr_api_key(SettingsStore&, std::string_view key);
Result<std::optional<std::string>> cloud_asr_api_key(SettingsStore&);

}
