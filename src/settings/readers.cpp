/*
 * Turns stored JSON into settings, either as a whole record or one key at a time. A whole read
 * starts from a record of missing-key defaults, binds one reader per field to it and lets the
 * record reader run them over the value. A single-key read goes through the same field list but
 * writes into a record the caller already has. Both can count the values they try, and an error
 * leaves through the Result at the first TRY that meets it.
 */
#include "settings/enum_names.hpp"
#include "settings/settings_json.hpp"
#include "utils/record_fields.hpp"

#include <algorithm>

namespace korvid::settings {

namespace {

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

// `member_reads`, when given, counts every stored value handed to a key's reader.
std::vector<json::FieldReader> field_readers(AppSettings& record, std::size_t* member_reads)
{
    // The readers write into `record`, so it must outlive them and stay at the same address while
    // they are used.
    std::vector<json::FieldReader> fields { KORVID_APP_SETTINGS_FIELDS(KORVID_FIELD_READER) };
    if (member_reads) {
        for (auto& field : fields) {
            // The capture takes the original reader out before the wrapper is assigned over it, so
            // the wrapper calls the original and not itself. Counting comes first, which means a
            // value that fails to read is counted too. The counter is held by pointer and must
            // outlive the readers.
            field.read = [inner = std::move(field.read), member_reads](Json const& value) {
                ++*member_reads;
                return inner(value);
            };
        }
    }
    return fields;
}

// One key's reader without the others: a stored value for a key is read into the member.
Result<void> read_member(AppSettings& record, std::string_view key, Json const& value)
{
// Expands to one comparison per field, with the member's own name as the key. A failing reader
// returns before the assignment, so the member keeps its earlier value. A key that matches no
// field falls through to the plain success return and changes nothing.
#define KORVID_READ_MEMBER(member, reader, rule)            \
    if (key == #member) {                                   \
        record.member = TRY(reader(value));                 \
        return {};                                          \
    }
    KORVID_APP_SETTINGS_FIELDS(KORVID_READ_MEMBER)
#undef KORVID_READ_MEMBER
    return {};
}

bool is_app_settings_key(std::string_view key)
{
    auto const& keys = app_settings_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}

// The unused second parameter picks the overload, since functions can't be overloaded on their
// return type alone. The `E {}` argument likewise selects a name table by type; its value carries
// no meaning.
#define KORVID_DEFINE_ENUM_READER(E)                                      \
    Result<E> read_json(Json const& value, std::type_identity<E>)         \
    {                                                                     \
        return json::read_enum(value, names::accepted(E {}));             \
    }
KORVID_DEFINE_ENUM_READER(ShortcutActivation)
KORVID_DEFINE_ENUM_READER(SoundTheme)
KORVID_DEFINE_ENUM_READER(OverlayPosition)
KORVID_DEFINE_ENUM_READER(ModelUnloadTimeout)
KORVID_DEFINE_ENUM_READER(RecordingRetentionPeriod)
KORVID_DEFINE_ENUM_READER(PasteMethod)
KORVID_DEFINE_ENUM_READER(ClipboardHandling)
KORVID_DEFINE_ENUM_READER(AutoSubmitKey)
KORVID_DEFINE_ENUM_READER(PostProcessApiFormat)
KORVID_DEFINE_ENUM_READER(Theme)
KORVID_DEFINE_ENUM_READER(KeyboardImplementation)
KORVID_DEFINE_ENUM_READER(TypingTool)
KORVID_DEFINE_ENUM_READER(ChineseScript)
KORVID_DEFINE_ENUM_READER(TranscribeAcceleratorSetting)
KORVID_DEFINE_ENUM_READER(VadBackend)
KORVID_DEFINE_ENUM_READER(LanguageDetectionMode)
KORVID_DEFINE_ENUM_READER(OverlayStyle)
KORVID_DEFINE_ENUM_READER(SessionOverride)
#undef KORVID_DEFINE_ENUM_READER

Result<LogLevel> read_json(Json const& value, std::type_identity<LogLevel>)
{
    // Log levels need their own reader because they come as text in any letter case or as a
    // number.
    if (value.is_string())
        return parse_log_level(value.get_ref<std::string const&>());
    // For example, 3 gives Info, while 0 and 6 are reported as invalid values. A negative or
    // fractional number is not unsigned, so it skips the switch and ends as an invalid type.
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

Result<ShortcutBinding> read_json(Json const& value, std::type_identity<ShortcutBinding>)
{
    return KORVID_READ_RECORD(ShortcutBinding, KORVID_SHORTCUT_BINDING_FIELDS, value, ShortcutBinding {});
}

Result<PostProcessProvider> read_json(Json const& value, std::type_identity<PostProcessProvider>)
{
    return KORVID_READ_RECORD(PostProcessProvider, KORVID_POST_PROCESS_PROVIDER_FIELDS, value, PostProcessProvider {});
}

Result<LLMPrompt> read_json(Json const& value, std::type_identity<LLMPrompt>)
{
    return KORVID_READ_RECORD(LLMPrompt, KORVID_LLM_PROMPT_FIELDS, value, LLMPrompt {});
}

Result<SecretMap> read_json(Json const& value, std::type_identity<SecretMap>)
{
    // SecretMap is a type of its own, so the entries are read as a plain string map first and then
    // copied across.
    auto const map = TRY(from_json<StringMap>(value));
    return SecretMap(map.begin(), map.end());
}

Result<std::uint64_t> read_size(Json const& value)
{
    return json::read_u64(value, "usize");
}

Result<std::optional<std::string>> gpu_device_from_json(Json const& value)
{
    // A number is a device index of an older version, not a stable device identity.
    if (value.is_null() || value.is_number())
        return std::optional<std::string>();
    // The text is taken as it stands; whether such a device exists is not checked here.
    if (value.is_string())
        return std::optional<std::string>(value.get<std::string>());
    return Error("transcribe GPU device must be a string, integer, or null");
}

Result<LogLevel> parse_log_level(std::string_view name)
{
    // Lower-casing ASCII is enough: no other character lower-cases into these five names.
    std::string lowered(name);
    // Works on a copy, as the view is read-only. "WARN" becomes "warn" and then matches the entry
    // for Warn. The explicit range keeps the result independent of the process locale.
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto const& entry : names::accepted(LogLevel {})) {
        if (entry.name == lowered)
            return entry.value;
    }
    // Reached when no lowered name matched. The name is passed on as the caller spelled it, not in
    // its lowered form.
    return json::match_variant(name, names::accepted(LogLevel {}));
}

Result<ShortcutActivation> parse_shortcut_activation(std::string_view name, Json const* member_value)
{
    // The name is checked before the member value, so when both are wrong the error is about the
    // name.
    auto const value = TRY(json::match_variant(name, names::accepted(ShortcutActivation {})));
    // The call matters for its failure alone: a member value that is not acceptable for a plain
    // name rejects the whole argument.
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

// Reads one key into an existing record, leaving the other members as they are. An unknown key
// succeeds without effect and is not counted, whereas a known key counts even if its value then
// fails to read.
Result<void> read_stored_member(AppSettings& settings, std::string_view key, Json const& value, std::size_t* member_reads)
{
    if (member_reads && is_app_settings_key(key))
        ++*member_reads;
    return read_member(settings, key, value);
}

Result<AppSettings> app_settings_from_value(Json const& value, SettingsEnvironment const& environment,
    std::size_t* member_reads)
{
    // The defaults must be in place before the read, because a key the value lacks keeps what is
    // set here.
    auto settings = missing_key_defaults(environment);
    auto const fields = field_readers(settings, member_reads);
    // The readers point into `settings`, so it must not be moved before this call is done. On
    // failure the partly filled record is dropped and the caller gets just the error.
    TRY(json::read_record(value, "AppSettings", fields));
    return settings;
}

Result<AppSettings> app_settings_from_value(Json const& value, SettingsEnvironment const& environment)
{
    return app_settings_from_value(value, environment, nullptr);
}

Result<AppSettings> app_settings_from_value(Json const& value)
{
    // The environment is taken from the process again on each call; callers that need fixed
    // languages use the overload that accepts one.
    return app_settings_from_value(value, SettingsEnvironment::from_process());
}

Result<AppSettings> app_settings_from_json(Json const& value)
{
    // Narrower than the value reader, which also takes an array by position: here an array, null
    // or scalar is refused before any defaults are built.
    if (!value.is_object())
        return json::invalid_type(value, "struct AppSettings");
    return app_settings_from_value(value);
}

}
