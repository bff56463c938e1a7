/*
 * Loads, repairs, migrates and stores the settings record, and keeps its API keys in the
 * credential store instead of the JSON text. A load reads the stored value, salvages it key by key
 * if the whole does not read, runs the migrations, moves plain-text keys out and writes back when
 * something changed. A write sends non-empty keys to the credential store first, then stores the
 * record with those fields blank. Both paths end in `store_record`, which carries over plain keys
 * that are not yet held durably. The helpers expect the store's lock to be held; the public
 * functions that load or change the record take it.
 */
#include "settings/settings_store.hpp"
#include "settings/settings_json.hpp"

#include "credentials/credential_store.hpp"
#include "language_detection/language_codes.hpp"
#include "portable/portable.hpp"
#include "shell/store.hpp"
#include "utils/json_read.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <unordered_set>

namespace korvid::settings {

namespace {

// Serves both as the credential name and as the member name inside the stored "korvid" object, so
// changing it loses sight of keys under either.
constexpr char kCloudAsrKeyName[] = "cloud_asr_api_key";
constexpr std::string_view kProviderKeyPrefix = "post_process_api_key:";

std::string provider_key_name(std::string_view provider_id)
{
    return fmt::format("{}{}", kProviderKeyPrefix, provider_id);
}

// The name must start with the provider prefix. The cloud name has 17 characters and the prefix
// 21, so passing it here would make `substr` throw; callers test for the cloud name first.
std::string provider_of_key_name(std::string const& name)
{
    return name.substr(kProviderKeyPrefix.size());
}

// A key is missing when the stored value is not an object, is empty, or lacks the exact name.
bool has_key(Json const& raw, std::string_view key)
{
    return raw.is_object() && raw.contains(key);
}

// The set is built once, on the first call, and holds views into the key list instead of copies.
bool is_record_key(std::string_view key)
{
    static std::unordered_set<std::string_view> const keys(app_settings_keys().begin(), app_settings_keys().end());
    return keys.contains(key);
}

// Finds a member in either stored shape: by name in an object, or by the key's place in
// `app_settings_keys()` in an array. The result points into `raw`, so it is good only while `raw`
// lives unchanged; null means the value is absent.
Json const* stored_member(Json const& raw, std::string_view key)
{
    if (raw.is_object()) {
        auto const found = raw.find(key);
        return found == raw.end() ? nullptr : &*found;
    }
    if (raw.is_array()) {
        auto const& keys = app_settings_keys();
        auto const position = std::find(keys.begin(), keys.end(), key) - keys.begin();
        if (static_cast<std::size_t>(position) < raw.size())
            return &raw[static_cast<std::size_t>(position)];
    }
    return nullptr;
}

// The plain-text API keys an older store holds: credential name -> key.
std::vector<std::pair<std::string, std::string>> plain_keys(Json const& raw)
{
    std::vector<std::pair<std::string, std::string>> keys;
    // Empty and non-string values are skipped, so each pair returned carries a real key. The pairs
    // are copies, which lets callers change the JSON while walking them.
    if (auto const* map = stored_member(raw, "post_process_api_keys"); map && map->is_object()) {
        for (auto const& [id, key] : map->items()) {
            if (key.is_string() && !key.get_ref<std::string const&>().empty())
                keys.emplace_back(provider_key_name(id), key.get<std::string>());
        }
    }
    if (auto const* korvid = stored_member(raw, "korvid"); korvid && korvid->is_object()) {
        auto const key = korvid->find(kCloudAsrKeyName);
        if (key != korvid->end() && key->is_string() && !key->get_ref<std::string const&>().empty())
            keys.emplace_back(kCloudAsrKeyName, key->get<std::string>());
    }
    return keys;
}

// Writes only where the parent object already exists and creates none. An empty `key` blanks the
// member, which is how `forget_plain_key` uses it.
void put_plain_key(Json& stored, std::string const& name, std::string const& key)
{
    if (name == kCloudAsrKeyName) {
        if (stored.contains("korvid") && stored["korvid"].is_object())
            stored["korvid"][kCloudAsrKeyName] = key;
        return;
    }
    auto const id = provider_of_key_name(name);
    if (stored.contains("post_process_api_keys") && stored["post_process_api_keys"].is_object())
        stored["post_process_api_keys"][id] = key;
}

// Only a keyring that outlives the process and holds this very key lets the store forget it.
bool durably_held(credentials::CredentialStore& credentials, std::string const& name, std::string const& key)
{
    if (!credentials.is_persistent())
        return false;
    // A failed lookup, an absent entry and a different key all count as not held, so in doubt the
    // plain text stays in the store.
    auto held = credentials.lookup(name);
    return held && *held && **held == key;
}

// The provider ids stay in the map; only their values are emptied.
void blank_keys(AppSettings& settings)
{
    for (auto& [id, key] : settings.post_process_api_keys)
        key.clear();
    settings.korvid.cloud_asr_api_key.clear();
}

// Error texts of the readers show string values; a value in the store may be a secret put in
// the wrong place, so the log gets the shape of the error without the text.
std::string without_stored_strings(std::string text)
{
    // Covers each quoted value: in `string "abc"` the opening quote sits 7 characters after the
    // match, and `abc` is replaced between the quotes. A backslash skips two characters, so an
    // escaped quote does not end the value early.
    for (std::size_t at = text.find("string \""); at != std::string::npos; at = text.find("string \"", at + 1)) {
        auto const open = at + 7;
        auto close = open + 1;
        while (close < text.size() && text[close] != '"')
            close += text[close] == '\\' ? 2 : 1;
        if (close >= text.size())
            break;
        text.replace(open + 1, close - open - 1, log::kRedacted);
    }
    constexpr std::string_view variant = "unknown variant `";
    // The end is searched from the back, so a stored name that itself contains the closing phrase
    // is still covered in full.
    if (auto const at = text.find(variant); at != std::string::npos) {
        auto const start = at + variant.size();
        auto const end = text.rfind("`, expected ");
        if (end != std::string::npos && end >= start)
            text.replace(start, end - start, log::kRedacted);
    }
    return text;
}

// Whether the record brings a key of its own for this credential.
bool replaced_by_record(AppSettings const& settings, std::string const& name)
{
    if (name == kCloudAsrKeyName)
        return !settings.korvid.cloud_asr_api_key.empty();
    auto const found = settings.post_process_api_keys.find(provider_of_key_name(name));
    return found != settings.post_process_api_keys.end() && !found->second.empty();
}

// Puts the record in the store; a plain key that could not be moved into the keyring stays
// where it was instead of being lost.
void store_record(SettingsStore& store, AppSettings const& settings, std::optional<Json> const& previous)
{
    // The JSON form has API keys as "", so a plain key in the previous text would vanish here
    // unless it is put back below.
    auto stored = settings_to_json(settings);
    if (previous) {
        for (auto const& [name, key] : plain_keys(*previous)) {
            // An old plain key is dropped when the record brings a new one for the same credential
            // or the keyring verifiably holds it.
            if (!replaced_by_record(settings, name) && !durably_held(store.credentials(), name, key))
                put_plain_key(stored, name, key);
        }
    }
    store.key_value_store().set(kSettingsKey, std::move(stored));
}

// Returns whether a key left the store's text.
bool move_plain_keys(SettingsStore& store, Json const& raw)
{
    // A key counts as moved only after it has been read back from a persistent store. The caller
    // then writes the record again, and `store_record` leaves the plain text out. A key that fails
    // is logged and the others are still tried.
    bool moved = false;
    for (auto const& [name, key] : plain_keys(raw)) {
        if (auto stored = store.credentials().store(name, key); stored.is_error()) {
            log::warn(kLogTarget, "Could not move an API key into the credential store: {}", stored.error().message());
            continue;
        }
        if (durably_held(store.credentials(), name, key))
            moved = true;
    }
    return moved;
}

std::vector<std::string> derive_spoken_languages(AppSettings const& settings, Json const& raw,
    SettingsEnvironment const& environment)
{
    // Candidates are listed by how strongly they point to the user: the chosen language, Chinese
    // if a script was picked, the interface language, then the system's languages.
    std::vector<std::string> candidates;
    if (settings.selected_language != "auto")
        candidates.push_back(settings.selected_language);
    // A stored script choice hints at Chinese only when the selected language does not already
    // imply a script.
    if (!chinese_script_for_language(settings.selected_language) && has_key(raw, "chinese_script")) {
        auto const& script = raw["chinese_script"];
        if (script.is_string() && script.get_ref<std::string const&>() != "as_transcribed")
            candidates.push_back("zh");
    }
    candidates.push_back(settings.app_language);
    candidates.insert(candidates.end(), environment.system_languages.begin(), environment.system_languages.end());

    std::vector<std::string> collected;
    // At most three distinct catalogue languages are taken, and English is added if absent. Codes
    // de, de, fr give de, fr, en; codes de, fr, es, it give de, fr, es, en, so the result can hold
    // four. Without a catalogue test no candidate passes and the result is just en.
    for (auto const& candidate : candidates) {
        if (collected.size() == 3)
            break;
        auto code = language_detection::normalize_language_code(candidate);
        bool const catalog = environment.is_catalog_language && environment.is_catalog_language(code);
        if (!catalog || std::find(collected.begin(), collected.end(), code) != collected.end())
            continue;
        collected.push_back(std::move(code));
    }
    if (std::find(collected.begin(), collected.end(), "en") == collected.end())
        collected.push_back("en");
    return collected;
}

// Stamping the version along with the reset keeps the schema step from running again on the next
// load.
void reset_gpu_device(AppSettings& settings)
{
    settings.transcribe_gpu_device.reset();
    settings.settings_schema_version = kCurrentSchemaVersion;
}

// Returns whether any step applied.
bool apply_settings_migrations(AppSettings& settings, Json const& raw, SettingsEnvironment const& environment)
{
    // The steps look at `raw` because reading has already filled missing keys with defaults, so
    // `settings` cannot tell absent from stored. Their order matters: onboarding decides whether
    // languages are derived, the languages steer the script choice, and the accelerator check
    // needs the device after its reset. A written-back record has all keys, so the missing-key
    // steps do not repeat.
    bool applied = false;

    // A record from before this key counts as onboarded if a model had been selected.
    if (!has_key(raw, "onboarding_completed")) {
        settings.onboarding_completed = !settings.selected_model.empty();
        applied = true;
    }
    if (!has_key(raw, "whats_new_last_seen_version")) {
        settings.whats_new_last_seen_version.clear();
        applied = true;
    }
    // The old boolean applies only while the newer key is absent: true becomes `PushToTalk` and
    // false `Toggle`.
    if (raw.is_object() && !raw.empty() && !raw.contains("shortcut_activation") && raw.contains("push_to_talk")
        && raw["push_to_talk"].is_boolean()) {
        settings.shortcut_activation
            = raw["push_to_talk"].get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
        applied = true;
    }
    // The derived list has at least English in it, so this runs once for an empty list and then
    // rests.
    if (settings.onboarding_completed && settings.spoken_languages.empty()) {
        settings.spoken_languages = derive_spoken_languages(settings, raw, environment);
        applied = true;
    }
    // Splits an older language tag in two: "zh-Hans" becomes language "zh" with the simplified
    // script, "zh-Hant" becomes "zh" with the Taiwan form.
    if (!has_key(raw, "chinese_script")) {
        if (settings.selected_language == "zh-Hans") {
            settings.chinese_script = ChineseScript::Simplified;
            settings.selected_language = "zh";
        } else if (settings.selected_language == "zh-Hant") {
            settings.chinese_script = ChineseScript::TraditionalTw;
            settings.selected_language = "zh";
        } else {
            settings.chinese_script = ChineseScript::AsTranscribed;
        }
        applied = true;
    }
    // The stored name "traditional" does not say which regional form is meant. Spoken Cantonese
    // ("yue") selects Hong Kong; otherwise the first system language with a traditional script
    // decides, and Taiwan is the fallback.
    if (has_key(raw, "chinese_script") && raw["chinese_script"] == "traditional") {
        auto const& spoken = settings.spoken_languages;
        if (std::find(spoken.begin(), spoken.end(), "yue") != spoken.end()) {
            settings.chinese_script = ChineseScript::TraditionalHk;
        } else {
            settings.chinese_script = ChineseScript::TraditionalTw;
            for (auto const& tag : environment.system_languages) {
                auto const script = chinese_script_for_language(tag);
                if (script == ChineseScript::TraditionalTw || script == ChineseScript::TraditionalHk) {
                    settings.chinese_script = *script;
                    break;
                }
            }
        }
        applied = true;
    }

    // Schema: versions before 3 held a process-local device index, which is no stable identity.
    if (!raw.is_object() || raw.empty()) {
        reset_gpu_device(settings);
        applied = true;
    } else {
        auto const version = raw.find("settings_schema_version");
        // A version stored as text, a negative number or a fraction counts as missing and is
        // handled like version 0.
        bool const has_version = version != raw.end() && version->is_number_unsigned();
        auto const number = has_version ? version->get<std::uint64_t>() : 0;
        if (has_version && number == 1) {
            reset_gpu_device(settings);
            applied = true;
        } else if (has_version && number == 2) {
            // Version 2 keeps its device as read; only the number is raised.
            settings.settings_schema_version = kCurrentSchemaVersion;
            applied = true;
        } else if (!has_version || number == 0) {
            // With no version or version 0, a device index above 0 also sets the accelerator to
            // automatic, since the device it named is being cleared. Index 2, for example, ends as
            // `Auto`, no device and the current version.
            auto const device = raw.find("transcribe_gpu_device");
            if (device != raw.end() && device->is_number_unsigned() && device->get<std::uint64_t>() > 0)
                settings.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
            reset_gpu_device(settings);
            applied = true;
        }
    }
    // Must come after the schema step, which may have just cleared the device. A GPU choice
    // without a device to go with it falls back to automatic.
    if (settings.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !settings.transcribe_gpu_device) {
        settings.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
        applied = true;
    }

    // The older position value "none" meant a hidden overlay, so it becomes the style `None`;
    // anything else, or no position at all, becomes `Live`.
    if (!has_key(raw, "overlay_style")) {
        auto const position = raw.is_object() ? raw.find("overlay_position") : raw.end();
        bool const was_none = raw.is_object() && position != raw.end() && *position == "none";
        settings.overlay_style = was_none ? OverlayStyle::None : OverlayStyle::Live;
        applied = true;
    }
    return applied;
}

// Only ids that are absent are added, so a binding the user has changed keeps its stored form.
bool add_missing_bindings(AppSettings& settings, SettingsEnvironment const& environment)
{
    bool added = false;
    for (auto const& [id, binding] : get_default_settings(environment).bindings) {
        if (settings.bindings.contains(id))
            continue;
        log::debug(kLogTarget, "Adding missing binding: {}", id);
        settings.bindings.emplace(id, binding);
        added = true;
    }
    return added;
}

// The caller holds the lock, because a load may also write. Nothing is cached, so each call reads
// the stored value afresh.
AppSettings load_locked(SettingsStore& store)
{
    auto& environment = store.environment();
    auto raw = store.key_value_store().get(kSettingsKey);
    AppSettings settings;
    if (!raw) {
        settings = get_default_settings(environment);
        store_record(store, settings, std::nullopt);
    } else {
        bool write_back = false;
        if (auto read = app_settings_from_value(*raw, environment)) {
            settings = std::move(read).value();
        } else {
            write_back = true;
            log::warn(kLogTarget, "Failed to parse stored settings ({}); salvaging valid fields",
                without_stored_strings(read.error().message()));
            settings = salvage_settings(*raw, environment);
        }
        // `|=` evaluates its right side even when the flag is already true. Joining these calls
        // with `||` would skip the later steps after a salvage.
        write_back |= apply_settings_migrations(settings, *raw, environment);
        write_back |= add_missing_bindings(settings, environment);
        write_back |= move_plain_keys(store, *raw);
        // Must precede `store_record`. The record still has the plain keys read from `raw`; left
        // in place, they would pass for new keys of the record, and one that could not be moved to
        // the keyring would be dropped from the text and lost.
        blank_keys(settings);
        if (write_back)
            store_record(store, settings, raw);
    }
    // The stored value is fetched again because the branch above may have replaced it, and the
    // plain keys it still holds have to be carried over.
    if (migrate_post_process_providers(settings))
        store_record(store, settings, store.key_value_store().get(kSettingsKey));
    return settings;
}

void write_locked(SettingsStore& store, AppSettings const& settings)
{
    auto store_key = [&](std::string const& name, std::string const& key) {
        // An empty key means "not part of this record", not "remove it". Loaded records come with
        // blank keys, so writing one back leaves the held keys alone; `set_key` is the way to
        // remove one.
        if (key.empty())
            return;
        if (auto stored = store.credentials().store(name, key); stored.is_error())
            log::warn(kLogTarget, "Could not keep an API key in the credential store: {}", stored.error().message());
    };
    for (auto const& [id, key] : settings.post_process_api_keys)
        store_key(provider_key_name(id), key);
    store_key(kCloudAsrKeyName, settings.korvid.cloud_asr_api_key);
    store_record(store, settings, store.key_value_store().get(kSettingsKey));
}

// Blanks a plain key for `name` that the stored text may still hold.
void forget_plain_key(SettingsStore& store, std::string const& name)
{
    auto raw = store.key_value_store().get(kSettingsKey);
    if (!raw || !raw->is_object())
        return;
    for (auto const& [plain_name, key] : plain_keys(*raw)) {
        if (plain_name != name)
            continue;
        // Returns straight after the write, as `*raw` has been moved from. `name` and the pairs
        // are separate strings, so blanking the member does not disturb them.
        put_plain_key(*raw, name, "");
        store.key_value_store().set(kSettingsKey, std::move(*raw));
        return;
    }
}

Result<void> set_key(SettingsStore& store, std::string const& name, std::string_view key)
{
    std::lock_guard guard(store.lock());
    // The credential store goes first and an error ends the call, so the plain text is still there
    // if the change fails. After a removal the plain copy has to go too, or `read_key` would find
    // the old key again.
    if (key.empty())
        TRY(store.credentials().remove(name));
    else
        TRY(store.credentials().store(name, key));
    forget_plain_key(store, name);
    return {};
}

Result<std::optional<std::string>> read_key(SettingsStore& store, std::string const& name)
{
    std::lock_guard guard(store.lock());
    // A lookup that fails is returned as an error; the plain text is consulted only when the
    // lookup succeeds and finds nothing.
    auto held = TRY(store.credentials().lookup(name));
    if (held)
        return held;
    // A key that could not be moved out of an older store's text is still usable.
    if (auto raw = store.key_value_store().get(kSettingsKey)) {
        for (auto& [plain_name, key] : plain_keys(*raw)) {
            if (plain_name == name)
                return std::optional<std::string>(std::move(key));
        }
    }
    return std::optional<std::string>();
}

// Searches the same two places in the same order as `read_key`, but asks the credential store only
// whether an entry exists.
Result<bool> holds_key(SettingsStore& store, std::string const& name)
{
    std::lock_guard guard(store.lock());
    if (TRY(store.credentials().holds(name)))
        return true;
    if (auto raw = store.key_value_store().get(kSettingsKey)) {
        for (auto const& [plain_name, key] : plain_keys(*raw)) {
            if (plain_name == name)
                return true;
        }
    }
    return false;
}

}

AppSettings salvage_settings(Json const& raw, SettingsEnvironment const& environment, SalvageWork* work)
{
    // This includes a positional array: once it has failed to read as a whole, none of its
    // elements are recovered.
    if (!raw.is_object()) {
        log::warn(kLogTarget, "Stored settings are not a JSON object; falling back to defaults");
        return get_default_settings(environment);
    }
    // Starting from the complete default object means a key that is skipped below simply keeps its
    // default.
    auto merged = settings_to_json(get_default_settings(environment));
    if (!merged.is_object()) {
        log::error(kLogTarget, "default settings serialize to a JSON object");
        std::abort();
    }
    // The merged object stays readable after every kept key, and the record reads key by key
    // with no key depending on another; so a key is kept exactly when its own value reads, and
    // the whole record need not be read again for each key.
    SalvageWork local;
    auto& counted = work ? *work : local;
    // Takes the trial readings and is then thrown away; only whether each one succeeds matters.
    AppSettings scratch;
    for (auto const& [name, value] : json::sorted_members(raw)) {
        // Unknown keys are dropped by the reading anyway; merging them would make every later
        // member lookup walk past them, quadratic in their number.
        if (!is_record_key(name))
            continue;
        std::string const key(name);
        // With three stored members, one unknown and one invalid, two values are read here and one
        // is merged.
        if (!read_stored_member(scratch, key, *value, &counted.member_reads)) {
            log::warn(kLogTarget, "Dropping invalid settings field '{}', keeping its default", key);
            continue;
        }
        merged[key] = *value;
    }
    // Reading the merged object as a whole builds the result, and its reads are added to the same
    // count.
    auto reassembled = app_settings_from_value(merged, environment, &counted.member_reads);
    if (reassembled)
        return std::move(reassembled).value();
    log::warn(kLogTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults",
        without_stored_strings(reassembled.error().message()));
    return get_default_settings(environment);
}

// The members are initialised in the order the class declares them, so `m_file_path` must stay
// declared before `m_store`, which is opened from it.
SettingsStore::SettingsStore(std::filesystem::path data_folder, std::shared_ptr<credentials::CredentialStore> credentials,
    SettingsEnvironment environment, std::chrono::milliseconds save_delay)
    : m_file_path(std::move(data_folder) / kStoreFileName)
    , m_store(shell::KeyValueStore::open(m_file_path, save_delay))
    , m_credentials(std::move(credentials))
    , m_environment(std::move(environment))
{
}

// A destructor has no way to return the error, so a failed last write is only logged.
SettingsStore::~SettingsStore()
{
    if (auto flushed = flush(); flushed.is_error())
        log::warn(kLogTarget, "Could not save the settings: {}", flushed.error().message());
}

Result<void> SettingsStore::flush()
{
    // A change that cannot reach the file is not kept either: what the pages show, and what the
    // run goes on with, is then what the next start reads.
    auto flushed = m_store->flush();
    if (flushed.is_error())
        m_store->discard_unsaved();
    return flushed;
}

Result<std::unique_ptr<SettingsStore>> open_app_settings_store(std::shared_ptr<credentials::CredentialStore> credentials)
{
    auto folder = portable::app_data_dir();
    if (folder.is_error()) {
        // The cause goes to the log alone, since the caller receives a fixed text.
        log::error(kLogTarget, "No application data folder: {}", folder.error().message());
        return Error(kFailedToInitializeStore);
    }
    return std::make_unique<SettingsStore>(std::move(folder).value(), std::move(credentials));
}

AppSettings get_settings(SettingsStore& store)
{
    std::lock_guard guard(store.lock());
    return load_locked(store);
}

void write_settings(SettingsStore& store, AppSettings const& settings)
{
    std::lock_guard guard(store.lock());
    write_locked(store, settings);
}

AppSettings update_settings(SettingsStore& store, std::function<void(AppSettings&)> const& change)
{
    // The lock is held through load, change and write. It is recursive, so `change` may call back
    // into the store on the same thread, but a record written from inside it is overwritten by the
    // outer write, which started from the earlier load.
    std::lock_guard guard(store.lock());
    auto settings = load_locked(store);
    change(settings);
    write_locked(store, settings);
    // A key set by `change` has been handed to the credential store by now, so the returned record
    // does not carry it.
    blank_keys(settings);
    return settings;
}

void complete_onboarding(SettingsStore& store)
{
    // The load inside runs its migrations before this change, so an empty list of spoken languages
    // is filled in by the next load.
    update_settings(store, [](AppSettings& settings) { settings.onboarding_completed = true; });
}

Result<void> set_post_process_api_key(SettingsStore& store, std::string_view provider_id, std::string_view key)
{
    return set_key(store, provider_key_name(provider_id), key);
}

Result<std::optional<std::string>> post_process_api_key(SettingsStore& store, std::string_view provider_id)
{
    return read_key(store, provider_key_name(provider_id));
}

Result<void> set_cloud_asr_api_key(SettingsStore& store, std::string_view key)
{
    return set_key(store, kCloudAsrKeyName, key);
}

Result<std::optional<std::string>> cloud_asr_api_key(SettingsStore& store)
{
    return read_key(store, kCloudAsrKeyName);
}

Result<bool> holds_post_process_api_key(SettingsStore& store, std::string_view provider_id)
{
    return holds_key(store, provider_key_name(provider_id));
}

Result<bool> holds_cloud_asr_api_key(SettingsStore& store) { return holds_key(store, kCloudAsrKeyName); }

std::optional<std::filesystem::path> settings_file_set_aside(SettingsStore& store)
{
    return store.key_value_store().set_aside_path();
}

std::optional<std::string> settings_file_not_used(SettingsStore& store)
{
    // An empty refusal text means the file is in use and becomes none; otherwise the caller gets
    // its own copy of the text.
    auto const& refusal = store.key_value_store().refusal();
    return refusal.empty() ? std::nullopt : std::optional(refusal);
}

}
