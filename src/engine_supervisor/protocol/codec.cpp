/*
 * Turns the messages and records exchanged with the engine worker into JSON and back. Writers
 * produce either an object with one member named after the variant or, for a variant without
 * payload, the bare name. Readers parse the text, look the name up in a table and pass the payload
 * to the reader of the matching record; the first error ends the read through `TRY`. The name
 * tables are tied by position to the enumerations and to the numbered cases of the message
 * readers, so they have to change together. Many records get both directions from one field list,
 * while the device selector, the families and the run options have converters written by hand.
 */
#include "engine_supervisor/protocol/codec.hpp"

#include "utils/json_read.hpp"
#include "utils/record_fields.hpp"
#include "utils/utf8.hpp"

#include <array>
#include <cstring>

namespace korvid::engine_supervisor::protocol {

namespace {

// In the tables from here down to the device types, a name stands at the position of its
// enumerator's number. Writers index them with the enumeration value and readers cast the found
// position back, so an enumerator added or moved without its name would travel under a wrong one.
constexpr std::array<std::string_view, 7> kBackendNames { "Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm" };
constexpr std::array<std::string_view, 3> kTaskNames { "Transcribe", "Translate", "Instruct" };
constexpr std::array<std::string_view, 5> kTimestampNames { "None", "Auto", "Segment", "Word", "Token" };
constexpr std::array<std::string_view, 3> kFeatureNames { "Default", "Off", "On" };
constexpr std::array<std::string_view, 3> kCommitNames { "Auto", "OnFinalize", "StablePrefix" };
constexpr std::array<std::string_view, 5> kDeviceTypeNames { "Cpu", "Gpu", "Igpu", "Accel", "Unknown" };
// Serves only the texts of unknown-variant errors, since the selector's reader compares the names
// itself. The same holds for the run family's table below.
constexpr std::array<std::string_view, 3> kSelectorNames { "Auto", "Key", "Index" };
constexpr std::array<std::string_view, 1> kRunFamilyNames { "Whisper" };
// The order follows the alternatives of `StreamFamily`, because the writer picks the name by the
// variant's index.
constexpr std::array<std::string_view, 4> kStreamFamilyNames { "ParakeetStream", "ParakeetBuffered",
    "MoonshineStreaming", "VoxtralRealtime" };
// The position is the variant number that the request readers test: Hello is 0, Feed is 4 and
// StreamReset is 6.
constexpr std::array<std::string_view, 7> kRequestNames { "Hello", "Load", "Run", "StreamBegin", "Feed", "Finalize",
    "StreamReset" };
// The response readers rely on these positions in the same way: Ok is 5, Error is 6 and
// BackendError is 7.
constexpr std::array<std::string_view, 8> kResponseNames { "Hello", "Loaded", "Transcript", "Fed", "Finalized", "Ok",
    "Error", "BackendError" };

// Records are read as objects or arrays of their values, surplus values being trailing
// characters; a short array takes the defaults of the missing fields, or (for the records whose
// every field matters) fails.
constexpr json::RecordForms kShortArrayDefaults { true, false, true };
// Used for the device, capability and loaded-model records and for the struct payloads of the
// messages.
constexpr json::RecordForms kShortArrayRefused { true, true, true };

// Floats are written as their shortest text.
constexpr auto kForm = fields::Form::Interface;

// Builds the tagged form: the name "Index" with the payload 2 gives {"Index": 2}.
Json named(std::string_view name, Json payload)
{
    Json object = Json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

// For a name that was the value itself, such as a bare string; the error is tied to that value.
// When the name was a member's key, `unknown_variant_at_name` ties the error to the key instead.
Error unknown_variant_in(Json const& value, std::string_view name, std::span<std::string_view const> names)
{
    return json::located(json::unknown_variant(name, names), value);
}

Error unknown_variant_at_name(std::string_view name, std::span<std::string_view const> names)
{
    return json::located_at_name(json::unknown_variant(name, names), name);
}

// A unit enumeration: the name as a string, or an object whose one member is the name and null.
Result<std::size_t> read_unit_enum(Json const& value, std::span<std::string_view const> names)
{
    std::string_view name;
    bool from_member = false;
    if (value.is_string()) {
        // `get_ref` refers to the string inside the document, so the view stays valid after this
        // statement; a view of the copy that `get` returns would dangle.
        name = value.get_ref<std::string const&>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        from_member = true;
        // {"Cpu": null} means the same as "Cpu", while {"Cpu": 1} is refused because the variant
        // has no payload.
        if (!value.begin().value().is_null())
            return json::invalid_type(value.begin().value(), "unit variant");
    } else {
        return json::invalid_type(value, "variant identifier");
    }
    // The result is the position in the table, so "Cuda" among the back-end names gives 5. The
    // comparison is exact, and "cuda" is unknown.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return from_member ? unknown_variant_at_name(name, names) : unknown_variant_in(value, name, names);
}

// An externally tagged value with payload: an object with exactly one member.
struct Tagged {
    // Both fields refer into the document being read, so a `Tagged` must not outlive it.
    std::string_view name;
    Json const* payload;
};

Result<Tagged> read_single_member(Json const& value, std::string_view expecting)
{
    if (!value.is_object())
        return json::invalid_type(value, expecting);
    // Viewing the object as its underlying container gives access by position in document order,
    // which the error for a second member needs.
    auto const& members = static_cast<Json::object_t::Container const&>(value.get_ref<Json::object_t const&>());
    if (members.empty())
        return json::located(Error("invalid length 0, expected a map with a single variant"), value);
    // In {"Key": "a", "Index": 1} the error is tied to "Index": the second member is the first one
    // too many, however many follow.
    if (members.size() > 1)
        return json::located_at_name(Error("expected value"), members[1].first);
    return Tagged { members.front().first, &members.front().second };
}

// The readers of the field lists with texts of their own.
Result<std::string> read_path(Json const& value)
{
    if (!value.is_string())
        return json::invalid_type(value, "path string");
    return value.get<std::string>();
}

// Float fields of responses: null is the written form of a value that is not finite.
Result<float> read_f32_or_nan(Json const& value)
{
    // An infinity that was written as null therefore comes back as this constant and not as an
    // infinity.
    if (value.is_null())
        return kNoProbability;
    return json::read_f32(value);
}

// Unlike `read_unit_enum` this leaves the error to the caller, since a message name can fail in
// more ways than being unknown.
std::optional<std::size_t> variant_index(std::string_view name, std::span<std::string_view const> names)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return std::nullopt;
}

}

// ---- The converters the field lists expand to, found by argument-dependent lookup ----

#define KORVID_PROTOCOL_ENUM(E, names)                                         \
    std::string_view stored_name(E value) { return names[std::size_t(value)]; } \
    Result<E> read_json(Json const& value, std::type_identity<E>)              \
    {                                                                          \
        return static_cast<E>(TRY(read_unit_enum(value, names)));              \
    }
// Each use makes the writer's `stored_name` and the reader for one enumeration. All readers take
// the same JSON type, so the `type_identity` argument is what selects the overload. `stored_name`
// has no range check, and the reader casts any position found in the table, so table and
// enumeration need the same length.
KORVID_PROTOCOL_ENUM(Backend, kBackendNames)
KORVID_PROTOCOL_ENUM(Task, kTaskNames)
KORVID_PROTOCOL_ENUM(TimestampKind, kTimestampNames)
KORVID_PROTOCOL_ENUM(FeatureMode, kFeatureNames)
KORVID_PROTOCOL_ENUM(CommitPolicy, kCommitNames)
KORVID_PROTOCOL_ENUM(DeviceType, kDeviceTypeNames)
#undef KORVID_PROTOCOL_ENUM

#define KORVID_PROTOCOL_RECORD(Type, LIST, forms)                                              \
    Json to_json(Type const& value) { return KORVID_WRITE_RECORD(LIST, value, kForm); }         \
    Result<Type> read_json(Json const& value, std::type_identity<Type>)                       \
    {                                                                                          \
        return KORVID_READ_RECORD_AS(Type, #Type, forms, LIST, value, Type {});                \
    }
KORVID_PROTOCOL_RECORD(WhisperRunOptions, KORVID_WHISPER_RUN_OPTIONS_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(ParakeetStreamOptions, KORVID_PARAKEET_STREAM_OPTIONS_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(ParakeetBufferedStreamOptions, KORVID_PARAKEET_BUFFERED_STREAM_OPTIONS_FIELDS,
    kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(MoonshineStreamingOptions, KORVID_MOONSHINE_STREAMING_OPTIONS_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(VoxtralRealtimeStreamOptions, KORVID_VOXTRAL_REALTIME_STREAM_OPTIONS_FIELDS,
    kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(DeviceInfo, KORVID_DEVICE_INFO_FIELDS, kShortArrayRefused)
KORVID_PROTOCOL_RECORD(Capabilities, KORVID_CAPABILITIES_FIELDS, kShortArrayRefused)
KORVID_PROTOCOL_RECORD(LoadedInfo, KORVID_LOADED_INFO_FIELDS, kShortArrayRefused)
KORVID_PROTOCOL_RECORD(Segment, KORVID_SEGMENT_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(SpeakerSegment, KORVID_SPEAKER_SEGMENT_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(Word, KORVID_WORD_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(Token, KORVID_TOKEN_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(Timings, KORVID_TIMINGS_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(Transcript, KORVID_TRANSCRIPT_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(StreamUpdate, KORVID_STREAM_UPDATE_FIELDS, kShortArrayDefaults)
KORVID_PROTOCOL_RECORD(StreamText, KORVID_STREAM_TEXT_FIELDS, kShortArrayDefaults)

// The family is written {"Whisper": {...}}, and a request's device "Auto", {"Key": "…"} or
// {"Index": n}: these keep their own code.

Json to_json(DeviceSelector const& selector)
{
    switch (selector.kind) {
    case DeviceSelector::Kind::Auto: return "Auto";
    case DeviceSelector::Kind::Key: return named("Key", selector.key);
    case DeviceSelector::Kind::Index: return named("Index", selector.index);
    }
    // Reached only by a kind outside the enumeration, which is written as the automatic choice.
    return "Auto";
}

Result<DeviceSelector> read_json(Json const& value, std::type_identity<DeviceSelector>)
{
    // A bare string is complete only for "Auto". "Key" and "Index" are known names that lack their
    // value, so they get a type error, and only other strings are reported as unknown variants.
    if (value.is_string()) {
        auto const name = value.get<std::string>();
        if (name == "Auto")
            return DeviceSelector::automatic();
        if (name == "Key" || name == "Index")
            return json::invalid_type_of("unit variant", "newtype variant", value);
        return unknown_variant_in(value, name, kSelectorNames);
    }
    auto const tagged = TRY(read_single_member(value, "enum DeviceSelector"));
    // The object form {"Auto": null} is accepted as well, but with any other payload it is
    // refused.
    if (tagged.name == "Auto") {
        if (!tagged.payload->is_null())
            return json::invalid_type(*tagged.payload, "unit variant");
        return DeviceSelector::automatic();
    }
    if (tagged.name == "Key")
        return DeviceSelector::by_key(TRY(json::read_string(*tagged.payload)));
    if (tagged.name == "Index")
        return DeviceSelector::by_index(TRY(json::read_u64(*tagged.payload, "usize")));
    return unknown_variant_at_name(tagged.name, kSelectorNames);
}

Json to_json(StreamFamily const& family)
{
    // The held alternative selects the `to_json` overload and its index selects the name, so index
    // 2 is written under "MoonshineStreaming".
    return std::visit([&](auto const& options) { return named(kStreamFamilyNames[family.index()], to_json(options)); },
        family);
}

Result<StreamFamily> read_json(Json const& value, std::type_identity<StreamFamily>)
{
    if (value.is_string()) {
        auto const name = value.get<std::string>();
        // Every family carries options, so a known name standing alone is a type error and not an
        // unknown variant.
        for (auto known : kStreamFamilyNames)
            if (known == name)
                return json::invalid_type_of("unit variant", "newtype variant", value);
        return unknown_variant_in(value, name, kStreamFamilyNames);
    }
    auto const tagged = TRY(read_single_member(value, "enum StreamFamily"));
    // Each name leads to a different record type, hence the separate branches. A new family needs
    // a branch here, an entry in the name table at its index and an alternative in the variant.
    if (tagged.name == "ParakeetStream")
        return StreamFamily(TRY(from_json<ParakeetStreamOptions>(*tagged.payload)));
    if (tagged.name == "ParakeetBuffered")
        return StreamFamily(TRY(from_json<ParakeetBufferedStreamOptions>(*tagged.payload)));
    if (tagged.name == "MoonshineStreaming")
        return StreamFamily(TRY(from_json<MoonshineStreamingOptions>(*tagged.payload)));
    if (tagged.name == "VoxtralRealtime")
        return StreamFamily(TRY(from_json<VoxtralRealtimeStreamOptions>(*tagged.payload)));
    return unknown_variant_at_name(tagged.name, kStreamFamilyNames);
}

KORVID_PROTOCOL_RECORD(StreamOptions, KORVID_STREAM_OPTIONS_FIELDS, kShortArrayDefaults)
#undef KORVID_PROTOCOL_RECORD

// The member `whisper` is the wire's `family`, written {"Whisper": {...}}, so this record keeps
// its own code.
Json to_json(RunOptions const& r)
{
    using fields::write_value;
    // The members are added in the same order as the field table of the reader below. Keep the two
    // in step, because the reader also accepts an array of bare values.
    Json o = Json::object();
    o["task"] = write_value(r.task, kForm);
    o["timestamps"] = write_value(r.timestamps, kForm);
    o["pnc"] = write_value(r.pnc, kForm);
    o["itn"] = write_value(r.itn, kForm);
    o["diarize"] = write_value(r.diarize, kForm);
    o["language"] = write_value(r.language, kForm);
    o["target_language"] = write_value(r.target_language, kForm);
    o["keep_special_tags"] = r.keep_special_tags;
    o["spec_k_drafts"] = r.spec_k_drafts;
    // Absent options are written as an explicit null, which `read_run_family` turns back into an
    // empty optional.
    o["family"] = r.whisper ? named("Whisper", to_json(*r.whisper)) : Json(nullptr);
    o["vocabulary"] = write_value(r.vocabulary, kForm);
    o["prompt"] = write_value(r.prompt, kForm);
    o["prefix"] = write_value(r.prefix, kForm);
    return o;
}

namespace {

Result<std::optional<WhisperRunOptions>> read_run_family(Json const& value)
{
    if (value.is_null())
        return std::optional<WhisperRunOptions>();
    // The name alone lacks its options and gets an error of its own. Any other string falls
    // through to `read_single_member`, which refuses it for not being an object.
    if (value.is_string() && value.get<std::string>() == "Whisper")
        return json::invalid_type_of("unit variant", "newtype variant", value);
    auto const tagged = TRY(read_single_member(value, "enum RunFamily"));
    if (tagged.name != "Whisper")
        return unknown_variant_at_name(tagged.name, kRunFamilyNames);
    return std::optional<WhisperRunOptions>(TRY(from_json<WhisperRunOptions>(*tagged.payload)));
}

}

Result<RunOptions> read_json(Json const& value, std::type_identity<RunOptions>)
{
    // The record starts with its own defaults and has to exist before the table, whose readers are
    // bound to its members. A field missing from a short array thus keeps its default.
    RunOptions r;
    json::FieldReader const fields[] = {
        { "task", json::into(r.task, from_json<Task>), false },
        { "timestamps", json::into(r.timestamps, from_json<TimestampKind>), false },
        { "pnc", json::into(r.pnc, from_json<FeatureMode>), false },
        { "itn", json::into(r.itn, from_json<FeatureMode>), false },
        { "diarize", json::into(r.diarize, from_json<FeatureMode>), false },
        { "language", json::into(r.language, from_json<std::optional<std::string>>), false },
        { "target_language", json::into(r.target_language, from_json<std::optional<std::string>>), false },
        { "keep_special_tags", json::into(r.keep_special_tags, from_json<bool>), false },
        { "spec_k_drafts", json::into(r.spec_k_drafts, from_json<std::int32_t>), false },
        { "family", json::into(r.whisper, read_run_family), false },
        { "vocabulary", json::into(r.vocabulary, from_json<std::vector<std::string>>), false },
        { "prompt", json::into(r.prompt, from_json<std::optional<std::string>>), false },
        { "prefix", json::into(r.prefix, from_json<std::optional<std::string>>), false },
    };
    TRY(json::read_record(value, "RunOptions", fields, kShortArrayDefaults));
    return r;
}

namespace {

// ---- The messages: one-key objects naming the variant, or the bare name of a unit variant ----

Result<Request> read_request_payload(std::size_t variant, Json const& payload)
{
    // The number comes from a lookup in `kRequestNames`, so it lies between 0 and 6, and the
    // default branch is left with 4 and 6.
    switch (variant) {
    case 0:
        return Request(TRY(KORVID_READ_RECORD_AS(HelloRequest, "variant Request::Hello", kShortArrayRefused,
            KORVID_HELLO_REQUEST_FIELDS, payload, HelloRequest {})));
    case 1:
        return Request(TRY(KORVID_READ_RECORD_AS(LoadRequest, "variant Request::Load", kShortArrayRefused,
            KORVID_LOAD_REQUEST_FIELDS, payload, LoadRequest {})));
    case 2:
        return Request(TRY(KORVID_READ_RECORD_AS(RunRequest, "variant Request::Run", kShortArrayRefused,
            KORVID_RUN_REQUEST_FIELDS, payload, RunRequest {})));
    case 3:
        return Request(TRY(KORVID_READ_RECORD_AS(StreamBeginRequest, "variant Request::StreamBegin",
            kShortArrayRefused, KORVID_STREAM_BEGIN_REQUEST_FIELDS, payload, StreamBeginRequest {})));
    case 5:
        return Request(TRY(KORVID_READ_RECORD_AS(FinalizeRequest, "variant Request::Finalize", kShortArrayRefused,
            KORVID_FINALIZE_REQUEST_FIELDS, payload, FinalizeRequest {})));
    default: {
        // Feed and StreamReset have no fields in the JSON: {"Feed": null} is accepted, and any
        // payload other than null is refused.
        if (!payload.is_null())
            return json::invalid_type(payload, fmt::format("unit variant Request::{}", kRequestNames[variant]));
        if (variant == 4)
            return Request(FeedRequest {});
        return Request(StreamResetRequest {});
    }
    }
}

Result<Request> read_request_value(Json const& document)
{
    if (document.is_string()) {
        auto const& name = document.get_ref<std::string const&>();
        auto const variant = variant_index(name, kRequestNames);
        if (!variant)
            return unknown_variant_in(document, name, kRequestNames);
        // Only the two variants without payload may stand as a bare string. "Load" alone is a
        // known name without its fields and ends in the type error below.
        if (*variant == 4)
            return Request(FeedRequest {});
        if (*variant == 6)
            return Request(StreamResetRequest {});
        return json::invalid_type_of("unit variant", "struct variant", document);
    }
    // The wording differs from the response reader, which reports an invalid type for the same
    // case.
    if (!document.is_object())
        return json::located(Error("expected value"), document);
    auto const tagged = TRY(read_single_member(document, "variant identifier"));
    auto const variant = variant_index(tagged.name, kRequestNames);
    if (!variant)
        return unknown_variant_at_name(tagged.name, kRequestNames);
    return read_request_payload(*variant, *tagged.payload);
}

Result<Response> read_response_payload(std::size_t variant, Json const& payload)
{
    // Three shapes of payload meet here: records with named fields for Hello, Fed and Finalized,
    // one wrapped record for Loaded and Transcript, and a plain string for the two errors. Ok
    // takes only null.
    switch (variant) {
    case 0:
        return Response(TRY(KORVID_READ_RECORD_AS(HelloResponse, "variant Response::Hello", kShortArrayRefused,
            KORVID_HELLO_RESPONSE_FIELDS, payload, HelloResponse {})));
    case 1: return Response(LoadedResponse { TRY(from_json<LoadedInfo>(payload)) });
    case 2: return Response(TranscriptResponse { TRY(from_json<Transcript>(payload)) });
    case 3:
        return Response(TRY(KORVID_READ_RECORD_AS(FedResponse, "variant Response::Fed", kShortArrayRefused,
            KORVID_FED_RESPONSE_FIELDS, payload, FedResponse {})));
    case 4:
        return Response(TRY(KORVID_READ_RECORD_AS(FinalizedResponse, "variant Response::Finalized",
            kShortArrayRefused, KORVID_FINALIZED_RESPONSE_FIELDS, payload, FinalizedResponse {})));
    case 5:
        if (!payload.is_null())
            return json::invalid_type(payload, "unit variant Response::Ok");
        return Response(OkResponse {});
    case 6: return Response(ErrorResponse { TRY(json::read_string(payload)) });
    // The caller's lookup yields 0 to 7, so only BackendError is left for this branch.
    default: return Response(BackendErrorResponse { TRY(json::read_string(payload)) });
    }
}

Result<Response> read_response_value(Json const& document)
{
    if (document.is_string()) {
        auto const& name = document.get_ref<std::string const&>();
        auto const variant = variant_index(name, kResponseNames);
        if (!variant)
            return unknown_variant_in(document, name, kResponseNames);
        if (*variant == 5)
            return Response(OkResponse {});
        // Positions 0, 3 and 4 are Hello, Fed and Finalized, which have named fields. A bare
        // "Error", at 6, is instead reported as lacking the single value of a newtype variant.
        bool const struct_variant = *variant == 0 || *variant == 3 || *variant == 4;
        return json::invalid_type_of("unit variant", struct_variant ? "struct variant" : "newtype variant", document);
    }
    if (!document.is_object())
        return json::invalid_type(document, "variant identifier");
    auto const tagged = TRY(read_single_member(document, "variant identifier"));
    auto const variant = variant_index(tagged.name, kResponseNames);
    if (!variant)
        return unknown_variant_at_name(tagged.name, kResponseNames);
    return read_response_payload(*variant, *tagged.payload);
}

}

// Wording for people, kept apart from the names used in the JSON; the final "request" serves only
// values outside the enumeration.
char const* request_label(RequestKind kind)
{
    switch (kind) {
    case RequestKind::Hello: return "hello";
    case RequestKind::Load: return "model load";
    case RequestKind::Run: return "transcription";
    case RequestKind::StreamBegin: return "stream begin";
    case RequestKind::Feed: return "stream feed";
    case RequestKind::Finalize: return "stream finalize";
    case RequestKind::StreamReset: return "stream reset";
    }
    return "request";
}

bool same_float(float a, float b)
{
    // NaN is unequal even to itself, so a plain comparison would call a record holding one
    // different from its own copy. Other values are compared exactly, without tolerance.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

std::string device_identity_key(std::string_view kind, std::optional<std::string> const& device_id, std::string_view name)
{
    // The key is the text of a JSON array, whose quoting keeps the parts apart whatever characters
    // they hold. The middle entry keeps an id from matching an equal name: kind "gpu" with id "0"
    // gives the entries "gpu", "id", "0", and without an id the name follows "name". A present id
    // wins even when it is empty, and the device name is then ignored.
    Json key = Json::array();
    key.push_back(std::string(kind));
    if (device_id) {
        key.push_back("id");
        key.push_back(*device_id);
    } else {
        key.push_back("name");
        key.push_back(std::string(name));
    }
    return json::dump(key);
}

// The tables are built from string literals, so these pointers end in a NUL and stay valid for the
// whole run. The value must be a listed enumerator, as the index is not checked.
char const* name_of(Backend value) { return kBackendNames[std::size_t(value)].data(); }
char const* name_of(TimestampKind value) { return kTimestampNames[std::size_t(value)].data(); }
char const* name_of(DeviceType value) { return kDeviceTypeNames[std::size_t(value)].data(); }

Json request_to_json(Request const& request)
{
    return std::visit(
        [](auto const& r) -> Json {
            using T = std::decay_t<decltype(r)>;
            // The closing branch stands for `StreamResetRequest`. A request type added without a
            // branch of its own would be written as "StreamReset".
            if constexpr (std::is_same_v<T, HelloRequest>)
                return named("Hello", KORVID_WRITE_RECORD(KORVID_HELLO_REQUEST_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, LoadRequest>)
                return named("Load", KORVID_WRITE_RECORD(KORVID_LOAD_REQUEST_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, RunRequest>)
                return named("Run", KORVID_WRITE_RECORD(KORVID_RUN_REQUEST_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, StreamBeginRequest>)
                return named("StreamBegin", KORVID_WRITE_RECORD(KORVID_STREAM_BEGIN_REQUEST_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, FeedRequest>)
                return "Feed";
            else if constexpr (std::is_same_v<T, FinalizeRequest>)
                return named("Finalize", KORVID_WRITE_RECORD(KORVID_FINALIZE_REQUEST_FIELDS, r, kForm));
            else
                return "StreamReset";
        },
        request);
}

Result<std::string> request_json_text(Request const& request)
{
    // JSON text has to be UTF-8, whereas a file path can hold other bytes, so the path of a load
    // request is checked before anything is written. The other requests go straight to the writer.
    if (auto const* load = std::get_if<LoadRequest>(&request); load && !utils::is_valid_utf8(load->path))
        return Error("path contains invalid UTF-8 characters");
    return json::dump(request_to_json(request));
}

Result<Request> read_request(std::string_view section)
{
    // The parsed document stays in this local until the readers are done, which keeps their views
    // and pointers into it valid. Text that does not parse returns here with the parser's error.
    auto const document = TRY(json::parse_document(section));
    return json::read_document(document, read_request_value);
}

Json device_info_to_json(DeviceInfo const& d) { return to_json(d); }
Json transcript_to_json(Transcript const& t) { return to_json(t); }

Json response_to_json(Response const& response)
{
    return std::visit(
        [](auto const& r) -> Json {
            using T = std::decay_t<decltype(r)>;
            // Here the closing branch stands for `BackendErrorResponse`. It carries a message just
            // as Error does, so the tag alone tells the receiver which of the two it got.
            if constexpr (std::is_same_v<T, HelloResponse>)
                return named("Hello", KORVID_WRITE_RECORD(KORVID_HELLO_RESPONSE_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, LoadedResponse>)
                return named("Loaded", to_json(r.info));
            else if constexpr (std::is_same_v<T, TranscriptResponse>)
                return named("Transcript", to_json(r.transcript));
            else if constexpr (std::is_same_v<T, FedResponse>)
                return named("Fed", KORVID_WRITE_RECORD(KORVID_FED_RESPONSE_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, FinalizedResponse>)
                return named("Finalized", KORVID_WRITE_RECORD(KORVID_FINALIZED_RESPONSE_FIELDS, r, kForm));
            else if constexpr (std::is_same_v<T, OkResponse>)
                return "Ok";
            else if constexpr (std::is_same_v<T, ErrorResponse>)
                return named("Error", r.message);
            else
                return named("BackendError", r.message);
        },
        response);
}

// A failed result means that the text could not be read. An error reported by the worker is a
// successful read that yields an `ErrorResponse` or `BackendErrorResponse`, so callers have to
// check for both.
Result<Response> parse_worker_response(std::string_view section)
{
    auto const document = TRY(json::parse_document(section));
    return json::read_document(document, read_response_value);
}

}
