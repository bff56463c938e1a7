// Each described type against the JSON its record's own serializer writes: on a filled-in value
// the keys are the described ones in the described order; a value with its nullable fields empty
// still carries every required key; an optional key may be dropped and the record's reader still
// takes the object; enumerations write exactly the described stored values, in order.

#include "interface/conformance.hpp"
#include "lib/interface/description.hpp"
#include "lib/interface/types.hpp"
#include "utils/record_fields.hpp"

#include "commands/audio/audio_commands.hpp"
#include "commands/audio/permission_commands.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid/settings/korvid_settings.hpp"
#include "language_detection/policy.hpp"
#include "managers/history/history_entry.hpp"
#include "managers/model/model_info.hpp"
#include "managers/transcription/engine_init.hpp"
#include "notices/notice.hpp"
#include "settings/settings_json.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvid::interface {
namespace {

using testing::conformance_faults;
using testing::record_keys;

// Compares the JSON that the C++ serializers write with the interface description, in which
// named() looks a type up by name. conformance_faults() lists the differences and returns an empty
// list when the JSON conforms; the first test tries that checker on JSON with known faults, since
// the later tests rely on it. Records then pass through the table of record_cases(), tagged
// variants through written samples, plain enumerations through expect_values(), and the remaining
// payloads through hand-written JSON. The tests share only the description, which they read
// through const references, so they need no particular order.
TypeMap const& described() { return interface_description().types; }

// An unknown name is recorded as a failure of the running test, and the caller still gets a
// reference, built from a default TypeId. EXPECT is needed here because the ASSERT macros return
// without a value, which a function with a result does not allow.
TypeRef named(std::string_view name)
{
    auto const* type = described().find(name);
    EXPECT_NE(type, nullptr) << name;
    return TypeRef::named(type ? type->id : TypeId {});
}

// Gives the top-level keys in the order in which the object iterates. Comparing this with the
// described order only means something while Json keeps its members in the order they were written
// or parsed; a type that sorts its keys would hide the writer's order.
std::vector<std::string> keys_of(Json const& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Puts each fault on its own indented line for an assertion message. No faults give an empty
// string, so the text can be appended to a message without a check first.
std::string joined(std::vector<std::string> const& faults)
{
    std::string text;
    for (auto const& fault : faults)
        text += "\n  " + fault;
    return text;
}

// Guards the other tests: a checker that returned no faults for everything would let them pass. It
// is therefore given one conforming notice, then JSON that must be rejected.
TEST(InterfaceConformance, FindsTheFaultsItLooksFor)
{
    auto const notice = named("Notice");
    // The starting point for the cases below, each of which departs from it in one way. The null
    // `detail` is accepted here while leaving the key out is a fault, so nullable and optional are
    // separate properties in the description.
    auto const good = Json::parse(R"({"code":"PasteFailed","level":"error","source":"dictation","detail":null})");
    EXPECT_TRUE(conformance_faults(good, notice, described()).empty());
    struct Case {
        std::string_view name;
        std::string_view json;
        std::string_view fault;
    };
    // For example, the `order` case swaps `code` and `level` but keeps all four keys and their
    // values, so only a check of the order can object to it. The `value` case changes nothing but
    // the capitals of `PasteFailed`, which shows that stored values are matched with their case.
    Case const cases[] = {
        { "missing key", R"({"code":"PasteFailed","level":"error","source":"dictation"})", "required key `detail` is missing" },
        { "order", R"({"level":"error","code":"PasteFailed","source":"dictation","detail":null})", "out of the described order" },
        { "unknown key", R"({"code":"PasteFailed","level":"error","source":"dictation","detail":null,"x":1})", "`x` is not described" },
        { "value", R"({"code":"pastefailed","level":"error","source":"dictation","detail":null})", "is not a described value" },
        { "type", R"({"code":"PasteFailed","level":"error","source":"dictation","detail":5})", "is not a string" },
    };
    for (auto const& c : cases) {
        auto const faults = conformance_faults(Json::parse(c.json), notice, described());
        // One fault containing the expected words is enough. The checker may word the rest of the
        // message freely or report further faults without breaking this test.
        EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](auto const& f) { return f.find(c.fault) != std::string::npos; }))
            << c.name << joined(faults);
    }
    // A job nests a tagged object under `status`, so these lines show that the checker descends
    // into fields and applies the rules of the chosen variant.
    auto const status = named("TranscriptionJob");
    // `percent` belongs to the `running` variant and is required there, although the same object
    // with the state `queued` conforms without it.
    EXPECT_FALSE(conformance_faults(Json::parse(R"({"entry_id":1,"status":{"state":"running"}})"), status, described()).empty());
    EXPECT_FALSE(conformance_faults(Json::parse(R"({"entry_id":-1,"status":{"percent":3,"state":"running"}})"), status, described()).empty());
    // Being a number is not enough: 300 lies outside the range described for `percent`, while 42
    // in the next line is accepted with otherwise equal JSON.
    EXPECT_FALSE(conformance_faults(Json::parse(R"({"entry_id":1,"status":{"state":"running","percent":300}})"), status, described()).empty());
    EXPECT_TRUE(conformance_faults(Json::parse(R"({"entry_id":1,"status":{"state":"running","percent":42}})"), status, described()).empty());
}

// One record type: its serializer's output on a filled-in value and on one whose nullable fields
// are empty, and, where the record has one, its reader.
struct RecordCase {
    // Must be the name of a record in the description, because the test asks for the fields of
    // `record()` under this name.
    std::string_view type;
    // Has to set every optional field as well, since the keys of its result are compared with the
    // full described list. The values are functions so that each one is built inside the test,
    // under the trace that names its type.
    std::function<Json()> filled;
    // nullptr skips the check of empty values, as for records that have no nullable field to
    // clear.
    std::function<Json()> emptied;
    std::function<bool(Json const&)> reads; // none: the record is only written
};

// Starts from the defaults and gives values to the settings that may be null, and also to lists
// and maps, so that the nested records in `snippets` and `app_rules` appear in the JSON and are
// checked too. A new setting whose key is dropped when empty needs a value here, or the comparison
// of keys fails.
settings::AppSettings filled_settings()
{
    auto settings = settings::get_default_settings();
    settings.selected_microphone = "USB mic";
    settings.selected_channel = 2;
    settings.clamshell_microphone = "Built-in";
    settings.selected_output_device = "Speakers";
    settings.spoken_languages = { "de", "en" };
    settings.custom_words = { "Korvid" };
    settings.post_process_api_keys["openai"] = "sk-secret";
    settings.post_process_selected_prompt_id = "default";
    settings.external_script_path = "/usr/local/bin/paste";
    // The type is spelled out because the field is an optional list: no value and an empty list
    // are different states, and emptied_settings() resets it to the former.
    settings.custom_filler_words = std::vector<std::string> { "äh" };
    settings.transcribe_gpu_device = "vulkan:0";
    settings.korvid.snippets = { { "mfg", "Mit freundlichen Grüßen" } };
    settings.korvid.app_rules = { { "slack", settings::AppCategory::Work } };
    return settings;
}

// Clears only the optional fields of the filled settings, so that a fault found in this value but
// not in the filled one comes from an empty field. A setting newly made nullable should be reset
// here too, otherwise its null form goes unchecked.
settings::AppSettings emptied_settings()
{
    auto settings = filled_settings();
    settings.selected_microphone.reset();
    settings.selected_channel.reset();
    settings.clamshell_microphone.reset();
    settings.selected_output_device.reset();
    settings.post_process_selected_prompt_id.reset();
    settings.external_script_path.reset();
    settings.custom_filler_words.reset();
    settings.transcribe_gpu_device.reset();
    // The providers come from the defaults, and their endpoint is a nullable field one level down.
    // The loop takes them by reference; with copies the reset would be lost.
    for (auto& provider : settings.post_process_providers)
        provider.models_endpoint.reset();
    return settings;
}

// The values are given by position, so they must follow the declaration order of HistoryEntry.
// Both the record table and the variant test use this entry, the latter as the payload of `added`
// and `updated`.
managers::history::HistoryEntry filled_entry()
{
    return { 7, "korvid-1700000000.wav", 1700000000, true, "Title", "text", "polished", "prompt", true, "talk.mp3", "de",
        managers::history::LanguageSource::Detected };
}

// Leaves the source to the caller, so that the record table can build the same model twice, once
// with the second member of UrlSource set and once without it. Members not assigned here keep the
// defaults of ModelInfo.
managers::model::ModelInfo model_with(managers::model::ModelSource source)
{
    managers::model::ModelInfo info;
    info.id = "small";
    info.name = "Small";
    info.description = "d";
    info.filename = "ggml-small.bin";
    info.source = std::move(source);
    info.size_mb = 465;
    info.partial_size = 12;
    info.accuracy_score = 0.6f;
    info.speed_score = 0.75f;
    info.supported_languages = { "de", "en" };
    info.supports_language_selection = true;
    return info;
}

// Reduces a reader to whether it accepts the JSON. The values it read are dropped, so a case using
// this shows that a record can be read, not that it comes back unchanged.
template<typename T>
std::function<bool(Json const&)> reader_of()
{
    return [](Json const& json) { return from_json<T>(json).has_value(); };
}

// One row for each record, in the member order of RecordCase: name, filled value, emptied value,
// reader. A nullptr in either of the last two places turns off that part of the test. AppSettings
// is written as text and parsed again, so there the order of the keys is that of the text itself.
std::vector<RecordCase> record_cases()
{
    using namespace managers;
    namespace lang = language_detection;
    return {
        { "AppSettings", [] { return Json::parse(settings::serialize_app_settings(filled_settings())); },
            [] { return Json::parse(settings::serialize_app_settings(emptied_settings())); },
            [](Json const& json) { return settings::app_settings_from_json(json).has_value(); } },
        { "KorvidSettings", [] { return to_json(filled_settings().korvid); }, [] { return to_json(settings::KorvidSettings {}); },
            reader_of<settings::KorvidSettings>() },
        { "KorvidStyles", [] { return to_json(settings::KorvidStyles {}); }, nullptr, reader_of<settings::KorvidStyles>() },
        { "Snippet", [] { return to_json(settings::Snippet { "a", "b" }); }, nullptr, reader_of<settings::Snippet>() },
        { "AppRule", [] { return to_json(settings::AppRule { "x", settings::AppCategory::Ai }); }, nullptr,
            reader_of<settings::AppRule>() },
        { "ShortcutBinding", [] { return settings::to_json(settings::default_bindings().at(0)); }, nullptr,
            reader_of<settings::ShortcutBinding>() },
        { "PostProcessProvider",
            [] {
                // Sets `models_endpoint` and a format, while the emptied row below leaves both at
                // `{}`. The two rows together cover the provider with and without its optional
                // parts.
                settings::PostProcessProvider provider { "custom", "Custom", "https://x", true, "/models", true,
                    settings::PostProcessApiFormat::Anthropic };
                return settings::to_json(provider);
            },
            [] { return settings::to_json(settings::PostProcessProvider { "custom", "Custom", "https://x", false, {}, false, {} }); },
            reader_of<settings::PostProcessProvider>() },
        { "LLMPrompt", [] { return settings::to_json(settings::default_prompt()); }, nullptr, reader_of<settings::LLMPrompt>() },
        { "HistoryEntry", [] { return to_json(filled_entry()); },
            [] { return to_json(history::HistoryEntry { 8, "korvid-1.wav", 1, false, "", "", {}, {}, false, {}, {}, {} }); },
            nullptr },
        { "Notice",
            [] {
                // The last member is the notice's detail: `small` here and no value in the emptied
                // row, which must then still write the key `detail`, holding null.
                return to_json(notices::Notice
                    { notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, notices::NoticeSource::Model, "small" });
            },
            [] {
                return to_json(notices::Notice
                    { notices::NoticeCode::PasteFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation, {} });
            },
            nullptr },
        { "ModelInfo", [] { return to_json(model_with(model::UrlSource { "https://x/ggml-small.bin", "ab12" })); },
            [] { return to_json(model_with(model::UrlSource { "https://x/ggml-small.bin", {} })); }, nullptr },
        { "AudioDevice", [] { return to_json(std::vector<commands::audio::AudioDevice> { { "3", "USB mic", false } }).at(0); },
            nullptr, nullptr },
        { "WindowsMicrophonePermissionStatus",
            [] { return to_json(commands::audio::get_windows_microphone_permission_status()); }, nullptr, nullptr },
        { "AvailableAccelerators",
            [] {
                // Holds one GPU device, so that the list in the JSON has an element whose shape
                // can be checked as part of the whole.
                transcription::AvailableAccelerators accelerators { { "auto", "cpu", "gpu" }, { { "vulkan:0", "GPU", 8192 } } };
                return accelerators.to_json();
            },
            nullptr, nullptr },
        { "GpuDeviceOption",
            [] {
                // The device is taken out of the JSON of the whole accelerator list, so the
                // described type is checked in the form in which it is really written. The list
                // must hold at least one device for the index 0 to exist.
                transcription::AvailableAccelerators accelerators { { "cpu" }, { { "vulkan:0", "GPU", 8192 } } };
                return accelerators.to_json()["gpu_devices"][0];
            },
            nullptr, nullptr },
        { "LocalLlmStatus",
            [] {
                // Declared first so that the folder outlives the LocalLlm, which is a temporary
                // and ends with the return statement. A folder of its own keeps the status
                // independent of data already on the machine.
                korvid::testing::TempDir folder;
                korvid::local_llm::LocalLlmConfig config;
                config.data_folder = folder.path();
                return korvid::local_llm::LocalLlm(config).korvid_local_llm_status();
            },
            nullptr, nullptr },
    };
}

// Runs up to three checks on each row: the filled value against the full key list, the emptied
// value against the required keys, and the reader against the filled value with one optional key
// removed at a time.
TEST(InterfaceRecords, KeysOrderAndOptionalityFollowTheirDescriptions)
{
    for (auto const& c : record_cases()) {
        SCOPED_TRACE(std::string(c.type));
        auto const type = named(c.type);
        auto const filled = c.filled();
        // Stricter than conformance_faults(), which accepts a missing optional key. Comparing the
        // whole lists also notices an optional key that the writer never writes.
        EXPECT_EQ(keys_of(filled), record_keys(described(), type)) << "a filled-in value writes every described key in order";
        auto const faults = conformance_faults(filled, type, described());
        EXPECT_TRUE(faults.empty()) << joined(faults);
        if (c.emptied) {
            auto const emptied = c.emptied();
            auto const empty_faults = conformance_faults(emptied, type, described());
            EXPECT_TRUE(empty_faults.empty()) << joined(empty_faults);
            // Nullable keys that are not optional stay, holding null.
            for (auto const& field : described().at(type).record()->fields) {
                // Optional keys are left out of this check, because a writer may drop them when
                // they are empty.
                if (!field.optional) {
                    EXPECT_TRUE(emptied.contains(field.key)) << field.key;
                }
            }
        }
        if (c.reads) {
            EXPECT_TRUE(c.reads(filled)) << "the reader takes what the writer wrote";
            for (auto const& field : described().at(type).record()->fields) {
                if (!field.optional)
                    continue;
                // A fresh copy for each field, so that exactly one key is missing at a time. With
                // two optional keys `a` and `b`, the reader sees the object without `a`, then the
                // object without `b`, but not one lacking both.
                auto without = filled;
                without.erase(field.key);
                EXPECT_TRUE(c.reads(without)) << "optional `" << field.key << "` may be missing";
            }
        }
    }
}

// Writes one sample for each listed variant and checks it in three steps: against the description,
// by the name it is stored under, and by the presence of its fields.
TEST(InterfaceVariants, TaggedEnumerationsFollowTheirDescriptions)
{
    using namespace managers;
    namespace status = language_detection::status;
    // `variant` is the stored name as it stands in the JSON, not the name of the C++ type.
    struct Case {
        std::string_view type;
        Json written;
        std::string_view variant;
    };
    auto const entry = filled_entry();
    // `auto_unavailable` appears three times because its reason is itself one of several
    // alternatives, and each alternative writes a different shape below the same name.
    Case const cases[] = {
        { "HistoryUpdatePayload", to_json(history::HistoryUpdatePayload { history::HistoryUpdatePayload::Added { entry } }), "added" },
        { "HistoryUpdatePayload", to_json(history::HistoryUpdatePayload { history::HistoryUpdatePayload::Updated { entry } }), "updated" },
        { "HistoryUpdatePayload", to_json(history::HistoryUpdatePayload { history::HistoryUpdatePayload::Deleted { 7 } }), "deleted" },
        { "HistoryUpdatePayload", to_json(history::HistoryUpdatePayload { history::HistoryUpdatePayload::Toggled { 7 } }), "toggled" },
        { "ModelSource", to_json(model::ModelSource { model::UrlSource { "https://x", {} } }), "Url" },
        { "ModelSource", to_json(model::ModelSource { model::HuggingFaceSource { "org/repo", "main" } }), "HuggingFace" },
        { "ModelSource", to_json(model::ModelSource { model::LocalSource {} }), "Local" },
        { "LanguageStatus", language_detection::language_status_to_json(status::Selected { "de" }), "selected" },
        { "LanguageStatus", language_detection::language_status_to_json(status::Auto {}), "auto" },
        { "LanguageStatus", language_detection::language_status_to_json(status::DetectorMissing { "en" }), "detector_missing" },
        { "LanguageStatus", language_detection::language_status_to_json(status::AutoUnavailable { "de", status::OneLanguage {} }),
            "auto_unavailable" },
        { "LanguageStatus",
            language_detection::language_status_to_json(status::AutoUnavailable { "de", status::Undetectable { { "gsw" } } }),
            "auto_unavailable" },
        { "LanguageStatus", language_detection::language_status_to_json(status::AutoUnavailable { "de", status::NoMatch {} }),
            "auto_unavailable" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.variant));
        auto const type = named(c.type);
        auto const faults = conformance_faults(c.written, type, described());
        EXPECT_TRUE(faults.empty()) << joined(faults) << "\n" << c.written.dump();
        auto const& body = *described().at(type).enumeration();
        // Where the name stands depends on the form. A bare string is the name itself; an
        // internally tagged object holds it under the tag key, as `{"state":"queued"}` would with
        // the tag `state`; otherwise it is the object's first key, as in `{"Url":{...}}`. The
        // string is tested first because a variant without fields may be written without any
        // object.
        std::string stored = c.written.is_string() ? c.written.get<std::string>()
            : body.representation == Representation::InternallyTagged ? c.written[body.tag].get<std::string>()
                                                                      : c.written.begin().key();
        EXPECT_EQ(stored, c.variant);
        // Every field of the variant is written (none of them is optional).
        for (auto const& variant : body.variants) {
            // Only the variant under test is looked at, since the fields of the others are rightly
            // absent.
            if (variant.value != c.variant)
                continue;
            // An externally tagged variant keeps its fields one level down, under its own name; in
            // the other forms they are read from the object itself. Both choices are const
            // lvalues, so this binds to the sample without copying it.
            Json const& fields = body.representation == Representation::ExternallyTagged && !variant.fields.empty()
                ? c.written[variant.value]
                : c.written;
            for (auto const& field : variant.fields)
                EXPECT_TRUE(fields.contains(field.key)) << field.key;
        }
    }
}

// The described values of an enumeration against the names its C++ values are written as, in
// declaration order; where the enumeration has a reader, it takes each described value.
template<typename E>
void expect_values(std::string_view type, int count, std::function<std::string(E)> written,
    std::function<bool(std::string const&)> reads = {})
{
    SCOPED_TRACE(std::string(type));
    auto const& variants = described().at(named(type)).enumeration()->variants;
    // ASSERT because the loop indexes `variants` up to `count`, and a shorter list would be read
    // past its end. It leaves only this helper, so the calling test goes on with the next
    // enumeration.
    ASSERT_EQ(int(variants.size()), count);
    // E(i) relies on enumerators numbered from 0 without gaps. With a count of 3 the values 0, 1
    // and 2 are written and compared with the first, second and third described variant, so a swap
    // on either side fails.
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(written(E(i)), variants[i].value) << i;
        // An empty function, the default, means that the enumeration has no reader to check.
        if (reads) {
            EXPECT_TRUE(reads(variants[i].value)) << variants[i].value;
        }
    }
}

// Wraps the stored name in a JSON string first, because the readers of settings take JSON and not
// bare text.
template<typename E>
std::function<bool(std::string const&)> reads_setting()
{
    return [](std::string const& value) { return from_json<E>(Json(value)).has_value(); };
}

// The one argument E gives both the C++ type and, through #E, the described name, so the two must
// be spelled alike. KORVID_SETTING_VALUES(Theme, 3) checks settings::Theme against the described
// type `Theme`. An enumeration with differing names, or outside `settings`, has to call
// expect_values() directly.
#define KORVID_SETTING_VALUES(E, count) \
    expect_values<settings::E>(#E, count, [](settings::E v) { return std::string(settings::stored_name(v)); }, reads_setting<settings::E>())

// The counts are kept by hand. Adding a value to an enumeration means raising its count here
// together with the description; changing the description alone fails on the size.
TEST(InterfaceEnumerations, StoredValuesAreTheDescribedOnesInOrder)
{
    KORVID_SETTING_VALUES(ShortcutActivation, 3);
    KORVID_SETTING_VALUES(SoundTheme, 9);
    KORVID_SETTING_VALUES(OverlayPosition, 2);
    KORVID_SETTING_VALUES(LogLevel, 5);
    KORVID_SETTING_VALUES(ModelUnloadTimeout, 8);
    KORVID_SETTING_VALUES(RecordingRetentionPeriod, 5);
    KORVID_SETTING_VALUES(PasteMethod, 6);
    KORVID_SETTING_VALUES(ClipboardHandling, 2);
    KORVID_SETTING_VALUES(AutoSubmitKey, 3);
    KORVID_SETTING_VALUES(PostProcessApiFormat, 2);
    KORVID_SETTING_VALUES(Theme, 3);
    KORVID_SETTING_VALUES(KeyboardImplementation, 3);
    KORVID_SETTING_VALUES(TypingTool, 6);
    KORVID_SETTING_VALUES(ChineseScript, 4);
    KORVID_SETTING_VALUES(TranscribeAcceleratorSetting, 3);
    KORVID_SETTING_VALUES(VadBackend, 2);
    KORVID_SETTING_VALUES(LanguageDetectionMode, 2);
    KORVID_SETTING_VALUES(OverlayStyle, 3);
    KORVID_SETTING_VALUES(CleanupLevel, 3);
    KORVID_SETTING_VALUES(ToneStyle, 4);
    KORVID_SETTING_VALUES(AppCategory, 8);
    KORVID_SETTING_VALUES(Translucency, 4);
    KORVID_SETTING_VALUES(WindowControls, 2);
    KORVID_SETTING_VALUES(MicEnvironment, 6);

    using namespace notices;
    // The count comes from the last code, as the codes start at 0: a last code numbered 11 would
    // give 12 values. New codes are covered without an edit here as long as kLastNoticeCode
    // follows the end of the enumeration.
    expect_values<NoticeCode>("NoticeCode", int(kLastNoticeCode) + 1, [](NoticeCode v) { return std::string(stored_name(v)); },
        [](std::string const& value) { return notice_code_from_name(value).has_value(); });
    // No reader is passed, so only the written names and their order are compared.
    expect_values<NoticeLevel>("NoticeLevel", 2, [](NoticeLevel v) { return std::string(stored_name(v)); });
    expect_values<NoticeSource>("NoticeSource", 4, [](NoticeSource v) { return std::string(stored_name(v)); },
        [](std::string const& value) { return notice_source_from_name(value).has_value(); });
    expect_values<managers::history::LanguageSource>("LanguageSource", 4,
        [](managers::history::LanguageSource v) { return std::string(managers::history::stored_name(v)); },
        [](std::string const& value) { return managers::history::parse_language_source(value).has_value(); });
    // A second C++ enumeration checked against the same described type as the one above. The two
    // must keep equal names in equal order, and a value added to one has to be added to the other.
    expect_values<language_detection::LanguageSource>("LanguageSource", 4,
        [](language_detection::LanguageSource v) { return std::string(language_detection::language_source_name(v)); });
    expect_values<commands::audio::PermissionAccess>("PermissionAccess", 3,
        [](commands::audio::PermissionAccess v) { return std::string(commands::audio::permission_access_name(v)); });
}

// Keeps reading wider than writing: settings stored under an older name still load, while the
// description lists only names that are written today. Listing an alias as well would also break
// the counts in the test above.
TEST(InterfaceEnumerations, OlderAliasesAreReadButNotDescribed)
{
    auto values = [](std::string_view type) {
        std::vector<std::string> out;
        for (auto const& variant : described().at(named(type)).enumeration()->variants)
            out.push_back(variant.value);
        return out;
    };
    struct Case {
        std::string_view type;
        std::string alias;
        std::function<bool(Json const&)> reads;
    };
    // The alias `none` is accepted for OverlayPosition although only two positions are described,
    // so the reader has to map it to some existing value.
    Case const cases[] = {
        { "ChineseScript", "traditional", [](Json const& j) { return from_json<settings::ChineseScript>(j).has_value(); } },
        { "OverlayPosition", "none", [](Json const& j) { return from_json<settings::OverlayPosition>(j).has_value(); } },
        { "MicEnvironment", "quiet", [](Json const& j) { return from_json<settings::MicEnvironment>(j).has_value(); } },
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(c.reads(Json(c.alias))) << c.type << " " << c.alias;
        auto const described_values = values(c.type);
        EXPECT_EQ(std::find(described_values.begin(), described_values.end(), c.alias), described_values.end())
            << c.type << " " << c.alias;
    }
}

}
}

namespace korvid::interface {
namespace {

// Types whose records the code does not have yet, against the wire forms the front end receives.
TEST(InterfaceWireForms, PayloadsWithoutARecordInTheCodeYet)
{
    // `conforms` is the expected verdict, so that accepted and rejected JSON can share one table.
    struct Case {
        std::string_view type;
        std::string_view json;
        bool conforms;
    };
    // The JSON is typed by hand, so these rows check the description alone and would not notice a
    // change in a C++ writer. The rejected rows mark its edges: a status given as a bare string, a
    // phase with a capital letter, and a NoticesChanged without `raised`, which may be null but
    // not absent.
    Case const cases[] = {
        { "TranscriptionJob", R"({"entry_id":3,"status":{"state":"queued"}})", true },
        { "TranscriptionJob", R"({"entry_id":3,"status":{"state":"running","percent":42}})", true },
        { "TranscriptionJob", R"({"entry_id":3,"status":{"state":"failed","error":"x"}})", true },
        { "TranscriptionJob", R"({"entry_id":3,"status":"finished"})", false },
        { "StreamPhaseEvent", R"({"phase":"working","kind":"polishing"})", true },
        { "StreamPhaseEvent", R"({"phase":"listening"})", true },
        { "StreamPhaseEvent", R"({"phase":"Working"})", false },
        { "StreamTextEvent", R"({"committed":"Hallo","tentative":" Welt"})", true },
        { "RecordingStateEvent", R"({"phase":"locked"})", true },
        { "TranscriptionCompleteEvent", R"({"outcome":"silent","audio_seconds":1.5,"wait_seconds":0.25})", true },
        { "NoticesChanged",
            R"({"notices":[{"code":"PasteFailed","level":"error","source":"dictation","detail":null}],"raised":null})", true },
        { "NoticesChanged", R"({"notices":[]})", false },
        { "BindingResponse", R"({"success":false,"binding":null,"error":"Binding with id 'x' not found in defaults"})", true },
        { "ImplementationChangeResult", R"({"success":true,"reset_bindings":[]})", true },
        { "ModelLoadStatus", R"({"is_loaded":false,"current_model":null})", true },
        { "PaginatedHistory", R"({"entries":[],"has_more":false})", true },
        { "KorvidTodayStats", R"({"dictations":2,"words":17,"avg_total_ms":null,"recent_words":[9,8]})", true },
        { "SecureInputStatus",
            R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
            R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})",
            true },
        { "CustomSounds", R"({"start":true,"stop":false})", true },
        { "KorvidWindowInfo", R"({"custom_title_bar":true,"supports_translucency":false,"transparency_effects":true})", true },
        { "TrainingInfo", R"({"dir":"/d/training","samples":3,"minutes":1.5,"reviewed":1})", true },
    };
    for (auto const& c : cases) {
        auto const faults = conformance_faults(Json::parse(c.json), named(c.type), described());
        // Comparing the two truth values covers both directions: a fault in a row marked true
        // fails, and so does a row marked false in which nothing is found.
        EXPECT_EQ(faults.empty(), c.conforms) << c.type << " " << c.json << joined(faults);
    }
}

}
}
