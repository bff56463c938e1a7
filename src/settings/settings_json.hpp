#pragma once

// The JSON forms of the settings: the stored object (all 69 keys, API keys as ""), the user
// interface's text, the one-line debug texts for the log, and the strict readers of a stored
// value with the salvage of a damaged one. Readers are lenient about keys (a missing key takes its missing-key default, an unknown one is skipped)
// and strict about values; their error texts are the JSON reader's.

#include "settings/app_settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvid::settings {

// ---- Stored form and the user interface's form ----

// The stored object: all 69 keys, API keys as "". Member order carries no meaning.
Json settings_to_json(AppSettings const&);
// The user interface's text: compact, the 69 keys in declaration order, API keys as "".
std::string serialize_app_settings(AppSettings const&);

// The nested records (`to_json`) and their reading (`from_json<T>`); every field is required
// except those of a provider after `base_url`.
Json to_json(ShortcutBinding const&);
Json to_json(PostProcessProvider const&);
Json to_json(LLMPrompt const&);
Result<ShortcutBinding> read_json(Json const&, std::type_identity<ShortcutBinding>);
Result<PostProcessProvider> read_json(Json const&, std::type_identity<PostProcessProvider>);
Result<LLMPrompt> read_json(Json const&, std::type_identity<LLMPrompt>);
// A map of provider id -> key, read as a map of texts.
Result<SecretMap> read_json(Json const&, std::type_identity<SecretMap>);

// The enumerations (`from_json<E>`): a stored name or an older alias, as "name" or
// {"name": null}. `LogLevel` also takes the numbers 1 (trace) to 5 (error) and any letter case.
#define KORVID_DECLARE_ENUM_READER(E) Result<E> read_json(Json const&, std::type_identity<E>);
KORVID_SETTINGS_ENUMS(KORVID_DECLARE_ENUM_READER)
#undef KORVID_DECLARE_ENUM_READER

// The readers of two keys that differ from their type's reader: a size ("usize" in errors), and
// the GPU device, which also takes an old device index and reads it as none.
Result<std::uint64_t> read_size(Json const&);
Result<std::optional<std::string>> gpu_device_from_json(Json const&);

// One-line texts for the log; API keys show as "[REDACTED]" or "".
std::string debug_text(AppSettings const&);
std::string debug_text(ShortcutBinding const&);
std::string debug_text(PostProcessProvider const&);
std::string debug_text(LLMPrompt const&);
std::string debug_text(KorvidSettings const&);
std::string debug_text(KorvidStyles const&);
std::string debug_text(Snippet const&);
std::string debug_text(AppRule const&);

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

// Name matching for command arguments (the command layer inspects the JSON form itself).
// `member_value` is the value of a one-member object form, absent for a string.
Result<ShortcutActivation> parse_shortcut_activation(std::string_view name, Json const* member_value = nullptr);
Result<ChineseScript> parse_chinese_script(std::string_view name);
Result<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view name);
Result<LogLevel> parse_log_level(std::string_view name); // any letter case

}
