#include "engine_supervisor/protocol/codec.hpp"

#include "utils/json_read.hpp"
#include "utils/utf8.hpp"

#include <array>
#include <cstring>

namespace korvid::engine_supervisor::protocol {


namespace {

constexpr std::array<std::string_view, 7> kBackendNames { "Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm" };
constexpr std::array<std::string_view, 3> kTaskNames { "Transcribe", "Translate", "Instruct" };
constexpr std::array<std::string_view, 5> kTimestampNames { "None", "Auto", "Segment", "Word", "Token" };
constexpr std::array<std::string_view, 3> kFeatureNames { "Default", "Off", "On" };
constexpr std::array<std::string_view, 3> kCommitNames { "Auto", "OnFinalize", "StablePrefix" };
constexpr std::array<std::string_view, 5> kDeviceTypeNames { "Cpu", "Gpu", "Igpu", "Accel", "Unknown" };
constexpr std::array<std::string_view, 3> kSelectorNames { "Auto", "Key", "Index" };
constexpr std::array<std::string_view, 1> kRunFamilyNames { "Whisper" };
constexpr std::array<std::string_view, 4> kStreamFamilyNames { "ParakeetStream", "ParakeetBuffered",
    "MoonshineStreaming", "VoxtralRealtime" };
constexpr std::array<std::string_view, 7> kRequestNames { "Hello", "Load", "Run", "StreamBegin", "Feed", "Finalize",
    "StreamReset" };
constexpr std::array<std::string_view, 8> kResponseNames { "Hello", "Loaded", "Transcript", "Fed", "Finalized", "Ok",
    "Error", "BackendError" };

// ---- writing ----

Json f32_json(float value)
{
    if (!std::isfinite(value))
        return nullptr;
    return json::from_f32(value);
}

template<typename T>
Json optional_json(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    if constexpr (std::is_same_v<T, float>)
        return f32_json(*value);
    else
        return Json(*value);
}

Json named(std::string_view name, Json payload)
{
    Json object = Json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

Json whisper_json(WhisperRunOptions const& w)
{
    Json o = Json::object();
    o["initial_prompt"] = optional_json(w.initial_prompt);
    o["condition_on_prev_tokens"] = optional_json(w.condition_on_prev_tokens);
    o["temperature"] = optional_json(w.temperature);
    o["temperature_inc"] = optional_json(w.temperature_inc);
    o["compression_ratio_thold"] = optional_json(w.compression_ratio_thold);
    o["logprob_thold"] = optional_json(w.logprob_thold);
    o["no_speech_thold"] = optional_json(w.no_speech_thold);
    o["max_prev_context_tokens"] = optional_json(w.max_prev_context_tokens);
    o["seed"] = optional_json(w.seed);
    o["max_initial_timestamp"] = optional_json(w.max_initial_timestamp);
    return o;
}

Json run_options_json(RunOptions const& r)
{
    Json o = Json::object();
    o["task"] = kTaskNames[std::size_t(r.task)];
    o["timestamps"] = kTimestampNames[std::size_t(r.timestamps)];
    o["pnc"] = kFeatureNames[std::size_t(r.pnc)];
    o["itn"] = kFeatureNames[std::size_t(r.itn)];
    o["diarize"] = kFeatureNames[std::size_t(r.diarize)];
    o["language"] = optional_json(r.language);
    o["target_language"] = optional_json(r.target_language);
    o["keep_special_tags"] = r.keep_special_tags;
    o["spec_k_drafts"] = r.spec_k_drafts;
    o["family"] = r.whisper ? named("Whisper", whisper_json(*r.whisper)) : Json(nullptr);
    o["vocabulary"] = r.vocabulary;
    o["prompt"] = optional_json(r.prompt);
    o["prefix"] = optional_json(r.prefix);
    return o;
}

Json stream_family_json(StreamFamily const& family)
{
    return std::visit(
        [&](auto const& options) -> Json {
            using T = std::decay_t<decltype(options)>;
            Json o = Json::object();
            if constexpr (std::is_same_v<T, ParakeetStreamOptions>) {
                o["att_context_right"] = optional_json(options.att_context_right);
            } else if constexpr (std::is_same_v<T, ParakeetBufferedStreamOptions>) {
                o["left_ms"] = optional_json(options.left_ms);
                o["chunk_ms"] = optional_json(options.chunk_ms);
                o["right_ms"] = optional_json(options.right_ms);
            } else if constexpr (std::is_same_v<T, MoonshineStreamingOptions>) {
                o["min_decode_interval_ms"] = optional_json(options.min_decode_interval_ms);
            } else {
                o["num_delay_tokens"] = optional_json(options.num_delay_tokens);
                o["min_decode_interval_ms"] = optional_json(options.min_decode_interval_ms);
            }
            return named(kStreamFamilyNames[family.index()], std::move(o));
        },
        family);
}

Json stream_options_json(StreamOptions const& s)
{
    Json o = Json::object();
    o["commit_policy"] = kCommitNames[std::size_t(s.commit_policy)];
    o["stable_prefix_agreement_n"] = s.stable_prefix_agreement_n;
    o["family"] = s.family ? stream_family_json(*s.family) : Json(nullptr);
    return o;
}

Json selector_json(DeviceSelector const& selector)
{
    switch (selector.kind) {
    case DeviceSelector::Kind::Auto: return "Auto";
    case DeviceSelector::Kind::Key: return named("Key", selector.key);
    case DeviceSelector::Kind::Index: return named("Index", selector.index);
    }
    return "Auto";
}

// ---- reading ----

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
        name = value.get_ref<std::string const&>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        from_member = true;
        if (!value.begin().value().is_null())
            return json::invalid_type(value.begin().value(), "unit variant");
    } else {
        return json::invalid_type(value, "variant identifier");
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return from_member ? unknown_variant_at_name(name, names) : unknown_variant_in(value, name, names);
}

template<typename E, std::size_t N>
Result<E> read_enum(Json const& value, std::array<std::string_view, N> const& names)
{
    return static_cast<E>(TRY(read_unit_enum(value, names)));
}

// How a record's array form treats missing trailing values: defaults, or an error.
enum class ShortArray { Defaults, Refused };

// A record from an object or from an array of its values in field order; surplus values are
// trailing characters. `expecting` names it in messages ("struct RunOptions").
Result<void> read_protocol_record(Json const& value, std::string_view expecting,
    std::span<json::FieldReader const> fields, ShortArray short_array)
{
    json::RecordForms const forms { true, short_array == ShortArray::Refused, true };
    auto const name = expecting.starts_with("struct ") ? expecting.substr(7) : expecting;
    return json::read_record(value, name, fields, forms);
}

// An externally tagged value with payload: an object with exactly one member.
struct Tagged {
    std::string_view name;
    Json const* payload;
};

Result<Tagged> read_single_member(Json const& value, std::string_view expecting)
{
    if (!value.is_object())
        return json::invalid_type(value, expecting);
    auto const& members = static_cast<Json::object_t::Container const&>(value.get_ref<Json::object_t const&>());
    if (members.empty())
        return json::located(Error("invalid length 0, expected a map with a single variant"), value);
    if (members.size() > 1)
        return json::located_at_name(Error("expected value"), members[1].first);
    return Tagged { members.front().first, &members.front().second };
}

Result<std::string> read_string_as(Json const& value, std::string_view expected)
{
    if (!value.is_string())
        return json::invalid_type(value, expected);
    return value.get<std::string>();
}

template<typename T, typename Reader>
std::function<Result<void>(Json const&)> into(T& target, Reader reader)
{
    return [&target, reader](Json const& value) -> Result<void> {
        target = TRY(reader(value));
        return {};
    };
}

template<typename T, typename Reader>
std::function<Result<void>(Json const&)> into_optional(std::optional<T>& target, Reader reader)
{
    return [&target, reader](Json const& value) -> Result<void> {
        if (value.is_null()) {
            target.reset();
            return {};
        }
        target = TRY(reader(value));
        return {};
    };
}

// Float fields of responses: null is the written form of a value that is not finite.
std::function<Result<void>(Json const&)> into_f32(float& target)
{
    return [&target](Json const& value) -> Result<void> {
        target = value.is_null() ? kNoProbability : TRY(json::read_f32(value));
        return {};
    };
}

Result<std::string> read_any_string(Json const& value) { return json::read_string(value); }

Result<WhisperRunOptions> read_whisper(Json const& value)
{
    WhisperRunOptions w;
    json::FieldReader const fields[] = {
        { "initial_prompt", into_optional(w.initial_prompt, read_any_string), false },
        { "condition_on_prev_tokens", into_optional(w.condition_on_prev_tokens, json::read_bool), false },
        { "temperature", into_optional(w.temperature, json::read_f32), false },
        { "temperature_inc", into_optional(w.temperature_inc, json::read_f32), false },
        { "compression_ratio_thold", into_optional(w.compression_ratio_thold, json::read_f32), false },
        { "logprob_thold", into_optional(w.logprob_thold, json::read_f32), false },
        { "no_speech_thold", into_optional(w.no_speech_thold, json::read_f32), false },
        { "max_prev_context_tokens", into_optional(w.max_prev_context_tokens, json::read_i32), false },
        { "seed", into_optional(w.seed, json::read_u32), false },
        { "max_initial_timestamp", into_optional(w.max_initial_timestamp, json::read_f32), false },
    };
    TRY(read_protocol_record(value, "struct WhisperRunOptions", fields, ShortArray::Defaults));
    return w;
}

Result<WhisperRunOptions> read_run_family(Json const& value)
{
    if (value.is_string() && value.get<std::string>() == "Whisper")
        return json::invalid_type_of("unit variant", "newtype variant", value);
    auto const tagged = TRY(read_single_member(value, "enum RunFamily"));
    if (tagged.name != "Whisper")
        return unknown_variant_at_name(tagged.name, kRunFamilyNames);
    return read_whisper(*tagged.payload);
}

Result<RunOptions> read_run_options(Json const& value)
{
    RunOptions r;
    json::FieldReader const fields[] = {
        { "task", into(r.task, [](Json const& v) { return read_enum<Task>(v, kTaskNames); }), false },
        { "timestamps", into(r.timestamps, [](Json const& v) { return read_enum<TimestampKind>(v, kTimestampNames); }), false },
        { "pnc", into(r.pnc, [](Json const& v) { return read_enum<FeatureMode>(v, kFeatureNames); }), false },
        { "itn", into(r.itn, [](Json const& v) { return read_enum<FeatureMode>(v, kFeatureNames); }), false },
        { "diarize", into(r.diarize, [](Json const& v) { return read_enum<FeatureMode>(v, kFeatureNames); }), false },
        { "language", into_optional(r.language, read_any_string), false },
        { "target_language", into_optional(r.target_language, read_any_string), false },
        { "keep_special_tags", into(r.keep_special_tags, json::read_bool), false },
        { "spec_k_drafts", into(r.spec_k_drafts, json::read_i32), false },
        { "family", into_optional(r.whisper, read_run_family), false },
        { "vocabulary", into(r.vocabulary, json::read_string_list), false },
        { "prompt", into_optional(r.prompt, read_any_string), false },
        { "prefix", into_optional(r.prefix, read_any_string), false },
    };
    TRY(read_protocol_record(value, "struct RunOptions", fields, ShortArray::Defaults));
    return r;
}

template<typename T>
Result<T> read_family_record(Json const& value, std::string_view expecting)
{
    T record;
    std::vector<json::FieldReader> fields;
    if constexpr (std::is_same_v<T, ParakeetStreamOptions>) {
        fields.push_back({ "att_context_right", into_optional(record.att_context_right, json::read_i32), false });
    } else if constexpr (std::is_same_v<T, ParakeetBufferedStreamOptions>) {
        fields.push_back({ "left_ms", into_optional(record.left_ms, json::read_i32), false });
        fields.push_back({ "chunk_ms", into_optional(record.chunk_ms, json::read_i32), false });
        fields.push_back({ "right_ms", into_optional(record.right_ms, json::read_i32), false });
    } else if constexpr (std::is_same_v<T, MoonshineStreamingOptions>) {
        fields.push_back({ "min_decode_interval_ms", into_optional(record.min_decode_interval_ms, json::read_i32), false });
    } else {
        fields.push_back({ "num_delay_tokens", into_optional(record.num_delay_tokens, json::read_i32), false });
        fields.push_back({ "min_decode_interval_ms", into_optional(record.min_decode_interval_ms, json::read_i32), false });
    }
    TRY(read_protocol_record(value, expecting, fields, ShortArray::Defaults));
    return record;
}

Result<StreamFamily> read_stream_family(Json const& value)
{
    if (value.is_string()) {
        auto const name = value.get<std::string>();
        for (auto known : kStreamFamilyNames)
            if (known == name)
                return json::invalid_type_of("unit variant", "newtype variant", value);
        return unknown_variant_in(value, name, kStreamFamilyNames);
    }
    auto const tagged = TRY(read_single_member(value, "enum StreamFamily"));
    if (tagged.name == "ParakeetStream")
        return StreamFamily(TRY(read_family_record<ParakeetStreamOptions>(*tagged.payload, "struct ParakeetStreamOptions")));
    if (tagged.name == "ParakeetBuffered")
        return StreamFamily(TRY(read_family_record<ParakeetBufferedStreamOptions>(*tagged.payload,
            "struct ParakeetBufferedStreamOptions")));
    if (tagged.name == "MoonshineStreaming")
        return StreamFamily(TRY(read_family_record<MoonshineStreamingOptions>(*tagged.payload,
            "struct MoonshineStreamingOptions")));
    if (tagged.name == "VoxtralRealtime")
        return StreamFamily(TRY(read_family_record<VoxtralRealtimeStreamOptions>(*tagged.payload,
            "struct VoxtralRealtimeStreamOptions")));
    return unknown_variant_at_name(tagged.name, kStreamFamilyNames);
}

Result<StreamOptions> read_stream_options(Json const& value)
{
    StreamOptions s;
    json::FieldReader const fields[] = {
        { "commit_policy", into(s.commit_policy, [](Json const& v) { return read_enum<CommitPolicy>(v, kCommitNames); }), false },
        { "stable_prefix_agreement_n", into(s.stable_prefix_agreement_n, json::read_u32), false },
        { "family", into_optional(s.family, read_stream_family), false },
    };
    TRY(read_protocol_record(value, "struct StreamOptions", fields, ShortArray::Defaults));
    return s;
}

Result<DeviceSelector> read_selector(Json const& value)
{
    if (value.is_string()) {
        auto const name = value.get<std::string>();
        if (name == "Auto")
            return DeviceSelector::automatic();
        if (name == "Key" || name == "Index")
            return json::invalid_type_of("unit variant", "newtype variant", value);
        return unknown_variant_in(value, name, kSelectorNames);
    }
    auto const tagged = TRY(read_single_member(value, "enum DeviceSelector"));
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

Result<Request> read_request_payload(std::size_t variant, Json const& payload)
{
    auto expecting = fmt::format("struct variant Request::{}", kRequestNames[variant]);
    switch (variant) {
    case 0: {
        HelloRequest r;
        json::FieldReader const fields[] = { { "list_devices", into(r.list_devices, json::read_bool), true } };
        TRY(read_protocol_record(payload, expecting, fields, ShortArray::Refused));
        return Request(r);
    }
    case 1: {
        LoadRequest r;
        json::FieldReader const fields[] = {
            { "path", into(r.path, [](Json const& v) { return read_string_as(v, "path string"); }), true },
            { "backend", into(r.backend, [](Json const& v) { return read_enum<Backend>(v, kBackendNames); }), true },
            { "device", into(r.device, read_selector), true },
        };
        TRY(read_protocol_record(payload, expecting, fields, ShortArray::Refused));
        return Request(std::move(r));
    }
    case 2: {
        RunRequest r;
        json::FieldReader const fields[] = { { "options", into(r.options, read_run_options), true } };
        TRY(read_protocol_record(payload, expecting, fields, ShortArray::Refused));
        return Request(std::move(r));
    }
    case 3: {
        StreamBeginRequest r;
        json::FieldReader const fields[] = {
            { "run", into(r.run, read_run_options), true },
            { "stream", into(r.stream, read_stream_options), true },
        };
        TRY(read_protocol_record(payload, expecting, fields, ShortArray::Refused));
        return Request(std::move(r));
    }
    case 5: {
        FinalizeRequest r;
        json::FieldReader const fields[] = { { "want_language", into(r.want_language, json::read_bool), true } };
        TRY(read_protocol_record(payload, expecting, fields, ShortArray::Refused));
        return Request(r);
    }
    default: {
        if (!payload.is_null())
            return json::invalid_type(payload, fmt::format("unit variant Request::{}", kRequestNames[variant]));
        if (variant == 4)
            return Request(FeedRequest {});
        return Request(StreamResetRequest {});
    }
    }
}

std::optional<std::size_t> variant_index(std::string_view name, std::span<std::string_view const> names)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return std::nullopt;
}

Result<Request> read_request_value(Json const& document)
{
    if (document.is_string()) {
        auto const& name = document.get_ref<std::string const&>();
        auto const variant = variant_index(name, kRequestNames);
        if (!variant)
            return unknown_variant_in(document, name, kRequestNames);
        if (*variant == 4)
            return Request(FeedRequest {});
        if (*variant == 6)
            return Request(StreamResetRequest {});
        return json::invalid_type_of("unit variant", "struct variant", document);
    }
    if (!document.is_object())
        return json::located(Error("expected value"), document);
    auto const tagged = TRY(read_single_member(document, "variant identifier"));
    auto const variant = variant_index(tagged.name, kRequestNames);
    if (!variant)
        return unknown_variant_at_name(tagged.name, kRequestNames);
    return read_request_payload(*variant, *tagged.payload);
}

Result<Response> read_response_payload(std::size_t variant, Json const& payload);

Result<Response> read_response_value(Json const& document)
{
    if (document.is_string()) {
        auto const& name = document.get_ref<std::string const&>();
        auto const variant = variant_index(name, kResponseNames);
        if (!variant)
            return unknown_variant_in(document, name, kResponseNames);
        if (*variant == 5)
            return Response(OkResponse {});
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

// ---- responses: records ----

Result<DeviceInfo> read_device_info(Json const& value)
{
    DeviceInfo d;
    json::FieldReader const fields[] = {
        { "name", into(d.name, read_any_string), true },
        { "description", into(d.description, read_any_string), true },
        { "kind", into(d.kind, read_any_string), true },
        { "device_type", into(d.device_type, [](Json const& v) { return read_enum<DeviceType>(v, kDeviceTypeNames); }), true },
        { "device_id", into_optional(d.device_id, read_any_string), false },
        { "memory_total", into(d.memory_total, [](Json const& v) { return json::read_u64(v); }), true },
        { "index", into_optional(d.index, [](Json const& v) { return json::read_u64(v); }), false },
        { "key", into(d.key, read_any_string), true },
    };
    TRY(read_protocol_record(value, "struct DeviceInfo", fields, ShortArray::Refused));
    return d;
}

Result<Capabilities> read_capabilities(Json const& value)
{
    Capabilities c;
    json::FieldReader const fields[] = {
        { "native_sample_rate", into(c.native_sample_rate, json::read_i32), true },
        { "languages", into(c.languages, json::read_string_list), true },
        { "translate_target_languages", into(c.translate_target_languages, json::read_string_list), true },
        { "max_timestamp_kind",
            into(c.max_timestamp_kind, [](Json const& v) { return read_enum<TimestampKind>(v, kTimestampNames); }), true },
        { "supports_language_detect", into(c.supports_language_detect, json::read_bool), true },
        { "supports_translate", into(c.supports_translate, json::read_bool), true },
        { "supports_streaming", into(c.supports_streaming, json::read_bool), true },
        { "supports_spec_decode", into(c.supports_spec_decode, json::read_bool), true },
        { "max_audio_ms", into(c.max_audio_ms, json::read_i64), true },
    };
    TRY(read_protocol_record(value, "struct Capabilities", fields, ShortArray::Refused));
    return c;
}

Result<LoadedInfo> read_loaded_info(Json const& value)
{
    LoadedInfo l;
    json::FieldReader const fields[] = {
        { "arch", into(l.arch, read_any_string), true },
        { "variant", into(l.variant, read_any_string), true },
        { "backend", into(l.backend, read_any_string), true },
        { "device", into(l.device, read_any_string), true },
        { "on_gpu", into(l.on_gpu, json::read_bool), true },
        { "capabilities", into(l.capabilities, read_capabilities), true },
        { "supports_initial_prompt", into(l.supports_initial_prompt, json::read_bool), true },
        { "supports_long_form", into(l.supports_long_form, json::read_bool), true },
        { "supports_vocabulary", into(l.supports_vocabulary, json::read_bool), true },
    };
    TRY(read_protocol_record(value, "struct LoadedInfo", fields, ShortArray::Refused));
    return l;
}

Result<Segment> read_segment(Json const& value)
{
    Segment s;
    json::FieldReader const fields[] = {
        { "t0_ms", into(s.t0_ms, json::read_i64), false },
        { "t1_ms", into(s.t1_ms, json::read_i64), false },
        { "first_word", into(s.first_word, json::read_i32), false },
        { "n_words", into(s.n_words, json::read_i32), false },
        { "first_token", into(s.first_token, json::read_i32), false },
        { "n_tokens", into(s.n_tokens, json::read_i32), false },
        { "text", into(s.text, read_any_string), false },
        { "speaker_id", into(s.speaker_id, json::read_i32), false },
    };
    TRY(read_protocol_record(value, "struct Segment", fields, ShortArray::Defaults));
    return s;
}

Result<SpeakerSegment> read_speaker_segment(Json const& value)
{
    SpeakerSegment s;
    json::FieldReader const fields[] = {
        { "t0_ms", into(s.t0_ms, json::read_i64), false },
        { "t1_ms", into(s.t1_ms, json::read_i64), false },
        { "speaker_id", into(s.speaker_id, json::read_i32), false },
        { "p", into_f32(s.p), false },
    };
    TRY(read_protocol_record(value, "struct SpeakerSegment", fields, ShortArray::Defaults));
    return s;
}

Result<Word> read_word(Json const& value)
{
    Word w;
    json::FieldReader const fields[] = {
        { "t0_ms", into(w.t0_ms, json::read_i64), false },
        { "t1_ms", into(w.t1_ms, json::read_i64), false },
        { "seg_index", into(w.seg_index, json::read_i32), false },
        { "first_token", into(w.first_token, json::read_i32), false },
        { "n_tokens", into(w.n_tokens, json::read_i32), false },
        { "text", into(w.text, read_any_string), false },
    };
    TRY(read_protocol_record(value, "struct Word", fields, ShortArray::Defaults));
    return w;
}

Result<Token> read_token(Json const& value)
{
    Token t;
    json::FieldReader const fields[] = {
        { "id", into(t.id, json::read_i32), false },
        { "p", into_f32(t.p), false },
        { "t0_ms", into(t.t0_ms, json::read_i64), false },
        { "t1_ms", into(t.t1_ms, json::read_i64), false },
        { "seg_index", into(t.seg_index, json::read_i32), false },
        { "word_index", into(t.word_index, json::read_i32), false },
        { "text", into(t.text, read_any_string), false },
    };
    TRY(read_protocol_record(value, "struct Token", fields, ShortArray::Defaults));
    return t;
}

Result<Timings> read_timings(Json const& value)
{
    Timings t;
    json::FieldReader const fields[] = {
        { "load_ms", into_f32(t.load_ms), false },
        { "mel_ms", into_f32(t.mel_ms), false },
        { "encode_ms", into_f32(t.encode_ms), false },
        { "decode_ms", into_f32(t.decode_ms), false },
    };
    TRY(read_protocol_record(value, "struct Timings", fields, ShortArray::Defaults));
    return t;
}

template<typename T>
std::function<Result<std::vector<T>>(Json const&)> list_of(Result<T> (*reader)(Json const&))
{
    return [reader](Json const& value) -> Result<std::vector<T>> {
        if (!value.is_array())
            return json::invalid_type(value, "a sequence");
        std::vector<T> list;
        list.reserve(value.size());
        for (auto const& item : value)
            list.push_back(TRY(reader(item)));
        return list;
    };
}

Result<Transcript> read_transcript(Json const& value)
{
    Transcript t;
    json::FieldReader const fields[] = {
        { "text", into(t.text, read_any_string), false },
        { "raw_text", into(t.raw_text, read_any_string), false },
        { "language", into_optional(t.language, read_any_string), false },
        { "timestamp_kind",
            into(t.timestamp_kind, [](Json const& v) { return read_enum<TimestampKind>(v, kTimestampNames); }), false },
        { "segments", into(t.segments, list_of(read_segment)), false },
        { "speaker_segments", into(t.speaker_segments, list_of(read_speaker_segment)), false },
        { "words", into(t.words, list_of(read_word)), false },
        { "tokens", into(t.tokens, list_of(read_token)), false },
        { "timings", into(t.timings, read_timings), false },
    };
    TRY(read_protocol_record(value, "struct Transcript", fields, ShortArray::Defaults));
    return t;
}

Result<StreamUpdate> read_stream_update(Json const& value)
{
    StreamUpdate u;
    json::FieldReader const fields[] = {
        { "result_changed", into(u.result_changed, json::read_bool), false },
        { "is_final", into(u.is_final, json::read_bool), false },
        { "revision", into(u.revision, json::read_i32), false },
        { "input_received_ms", into(u.input_received_ms, json::read_i64), false },
        { "audio_committed_ms", into(u.audio_committed_ms, json::read_i64), false },
        { "buffered_ms", into(u.buffered_ms, json::read_i64), false },
        { "committed_changed", into(u.committed_changed, json::read_bool), false },
        { "tentative_changed", into(u.tentative_changed, json::read_bool), false },
    };
    TRY(read_protocol_record(value, "struct StreamUpdate", fields, ShortArray::Defaults));
    return u;
}

Result<StreamText> read_stream_text(Json const& value)
{
    StreamText t;
    json::FieldReader const fields[] = {
        { "full", into(t.full, read_any_string), false },
        { "committed", into(t.committed, read_any_string), false },
        { "tentative", into(t.tentative, read_any_string), false },
    };
    TRY(read_protocol_record(value, "struct StreamText", fields, ShortArray::Defaults));
    return t;
}

Result<Response> read_response_payload(std::size_t variant, Json const& payload)
{
    switch (variant) {
    case 0: {
        HelloResponse r;
        json::FieldReader const fields[] = { { "devices", into_optional(r.devices, list_of(read_device_info)), false } };
        TRY(read_protocol_record(payload, "struct variant Response::Hello", fields, ShortArray::Refused));
        return Response(std::move(r));
    }
    case 1: return Response(LoadedResponse { TRY(read_loaded_info(payload)) });
    case 2: return Response(TranscriptResponse { TRY(read_transcript(payload)) });
    case 3: {
        FedResponse r;
        json::FieldReader const fields[] = {
            { "update", into(r.update, read_stream_update), true },
            { "text", into_optional(r.text, read_stream_text), false },
        };
        TRY(read_protocol_record(payload, "struct variant Response::Fed", fields, ShortArray::Refused));
        return Response(std::move(r));
    }
    case 4: {
        FinalizedResponse r;
        json::FieldReader const fields[] = {
            { "update", into(r.update, read_stream_update), true },
            { "text", into(r.text, read_stream_text), true },
            { "language", into_optional(r.language, read_any_string), false },
        };
        TRY(read_protocol_record(payload, "struct variant Response::Finalized", fields, ShortArray::Refused));
        return Response(std::move(r));
    }
    case 5:
        if (!payload.is_null())
            return json::invalid_type(payload, "unit variant Response::Ok");
        return Response(OkResponse {});
    case 6: return Response(ErrorResponse { TRY(read_any_string(payload)) });
    default: return Response(BackendErrorResponse { TRY(read_any_string(payload)) });
    }
}

Json segment_json(Segment const& s)
{
    Json o = Json::object();
    o["t0_ms"] = s.t0_ms;
    o["t1_ms"] = s.t1_ms;
    o["first_word"] = s.first_word;
    o["n_words"] = s.n_words;
    o["first_token"] = s.first_token;
    o["n_tokens"] = s.n_tokens;
    o["text"] = s.text;
    o["speaker_id"] = s.speaker_id;
    return o;
}

Json stream_update_json(StreamUpdate const& u)
{
    Json o = Json::object();
    o["result_changed"] = u.result_changed;
    o["is_final"] = u.is_final;
    o["revision"] = u.revision;
    o["input_received_ms"] = u.input_received_ms;
    o["audio_committed_ms"] = u.audio_committed_ms;
    o["buffered_ms"] = u.buffered_ms;
    o["committed_changed"] = u.committed_changed;
    o["tentative_changed"] = u.tentative_changed;
    return o;
}

Json stream_text_json(StreamText const& t)
{
    Json o = Json::object();
    o["full"] = t.full;
    o["committed"] = t.committed;
    o["tentative"] = t.tentative;
    return o;
}

Json loaded_info_json(LoadedInfo const& l)
{
    Json o = Json::object();
    o["arch"] = l.arch;
    o["variant"] = l.variant;
    o["backend"] = l.backend;
    o["device"] = l.device;
    o["on_gpu"] = l.on_gpu;
    o["capabilities"] = capabilities_to_json(l.capabilities);
    o["supports_initial_prompt"] = l.supports_initial_prompt;
    o["supports_long_form"] = l.supports_long_form;
    o["supports_vocabulary"] = l.supports_vocabulary;
    return o;
}

}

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
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

std::string device_identity_key(std::string_view kind, std::optional<std::string> const& device_id, std::string_view name)
{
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

char const* name_of(Backend value) { return kBackendNames[std::size_t(value)].data(); }
char const* name_of(TimestampKind value) { return kTimestampNames[std::size_t(value)].data(); }
char const* name_of(DeviceType value) { return kDeviceTypeNames[std::size_t(value)].data(); }
char const* response_name(Response const& response) { return kResponseNames[response.index()].data(); }

Json request_to_json(Request const& request)
{
    return std::visit(
        [](auto const& r) -> Json {
            using T = std::decay_t<decltype(r)>;
            Json o = Json::object();
            if constexpr (std::is_same_v<T, HelloRequest>) {
                o["list_devices"] = r.list_devices;
                return named("Hello", std::move(o));
            } else if constexpr (std::is_same_v<T, LoadRequest>) {
                o["path"] = r.path;
                o["backend"] = kBackendNames[std::size_t(r.backend)];
                o["device"] = selector_json(r.device);
                return named("Load", std::move(o));
            } else if constexpr (std::is_same_v<T, RunRequest>) {
                o["options"] = run_options_json(r.options);
                return named("Run", std::move(o));
            } else if constexpr (std::is_same_v<T, StreamBeginRequest>) {
                o["run"] = run_options_json(r.run);
                o["stream"] = stream_options_json(r.stream);
                return named("StreamBegin", std::move(o));
            } else if constexpr (std::is_same_v<T, FeedRequest>) {
                return "Feed";
            } else if constexpr (std::is_same_v<T, FinalizeRequest>) {
                o["want_language"] = r.want_language;
                return named("Finalize", std::move(o));
            } else {
                return "StreamReset";
            }
        },
        request);
}

Result<std::string> request_json_text(Request const& request)
{
    if (auto const* load = std::get_if<LoadRequest>(&request); load && !utils::is_valid_utf8(load->path))
        return Error("path contains invalid UTF-8 characters");
    return json::dump(request_to_json(request));
}

Result<Request> read_request(std::string_view section)
{
    auto const document = TRY(json::parse_document(section));
    return json::read_document(document, read_request_value);
}

Json device_info_to_json(DeviceInfo const& d)
{
    Json o = Json::object();
    o["name"] = d.name;
    o["description"] = d.description;
    o["kind"] = d.kind;
    o["device_type"] = kDeviceTypeNames[std::size_t(d.device_type)];
    o["device_id"] = optional_json(d.device_id);
    o["memory_total"] = d.memory_total;
    o["index"] = optional_json(d.index);
    o["key"] = d.key;
    return o;
}

Json capabilities_to_json(Capabilities const& c)
{
    Json o = Json::object();
    o["native_sample_rate"] = c.native_sample_rate;
    o["languages"] = c.languages;
    o["translate_target_languages"] = c.translate_target_languages;
    o["max_timestamp_kind"] = kTimestampNames[std::size_t(c.max_timestamp_kind)];
    o["supports_language_detect"] = c.supports_language_detect;
    o["supports_translate"] = c.supports_translate;
    o["supports_streaming"] = c.supports_streaming;
    o["supports_spec_decode"] = c.supports_spec_decode;
    o["max_audio_ms"] = c.max_audio_ms;
    return o;
}

Json transcript_to_json(Transcript const& t)
{
    Json o = Json::object();
    o["text"] = t.text;
    o["raw_text"] = t.raw_text;
    o["language"] = optional_json(t.language);
    o["timestamp_kind"] = kTimestampNames[std::size_t(t.timestamp_kind)];
    Json segments = Json::array();
    for (auto const& s : t.segments)
        segments.push_back(segment_json(s));
    o["segments"] = std::move(segments);
    Json speakers = Json::array();
    for (auto const& s : t.speaker_segments) {
        Json item = Json::object();
        item["t0_ms"] = s.t0_ms;
        item["t1_ms"] = s.t1_ms;
        item["speaker_id"] = s.speaker_id;
        item["p"] = f32_json(s.p);
        speakers.push_back(std::move(item));
    }
    o["speaker_segments"] = std::move(speakers);
    Json words = Json::array();
    for (auto const& w : t.words) {
        Json item = Json::object();
        item["t0_ms"] = w.t0_ms;
        item["t1_ms"] = w.t1_ms;
        item["seg_index"] = w.seg_index;
        item["first_token"] = w.first_token;
        item["n_tokens"] = w.n_tokens;
        item["text"] = w.text;
        words.push_back(std::move(item));
    }
    o["words"] = std::move(words);
    Json tokens = Json::array();
    for (auto const& k : t.tokens) {
        Json item = Json::object();
        item["id"] = k.id;
        item["p"] = f32_json(k.p);
        item["t0_ms"] = k.t0_ms;
        item["t1_ms"] = k.t1_ms;
        item["seg_index"] = k.seg_index;
        item["word_index"] = k.word_index;
        item["text"] = k.text;
        tokens.push_back(std::move(item));
    }
    o["tokens"] = std::move(tokens);
    Json timings = Json::object();
    timings["load_ms"] = f32_json(t.timings.load_ms);
    timings["mel_ms"] = f32_json(t.timings.mel_ms);
    timings["encode_ms"] = f32_json(t.timings.encode_ms);
    timings["decode_ms"] = f32_json(t.timings.decode_ms);
    o["timings"] = std::move(timings);
    return o;
}

Json response_to_json(Response const& response)
{
    return std::visit(
        [](auto const& r) -> Json {
            using T = std::decay_t<decltype(r)>;
            Json o = Json::object();
            if constexpr (std::is_same_v<T, HelloResponse>) {
                if (r.devices) {
                    Json list = Json::array();
                    for (auto const& d : *r.devices)
                        list.push_back(device_info_to_json(d));
                    o["devices"] = std::move(list);
                } else {
                    o["devices"] = nullptr;
                }
                return named("Hello", std::move(o));
            } else if constexpr (std::is_same_v<T, LoadedResponse>) {
                return named("Loaded", loaded_info_json(r.info));
            } else if constexpr (std::is_same_v<T, TranscriptResponse>) {
                return named("Transcript", transcript_to_json(r.transcript));
            } else if constexpr (std::is_same_v<T, FedResponse>) {
                o["update"] = stream_update_json(r.update);
                o["text"] = r.text ? stream_text_json(*r.text) : Json(nullptr);
                return named("Fed", std::move(o));
            } else if constexpr (std::is_same_v<T, FinalizedResponse>) {
                o["update"] = stream_update_json(r.update);
                o["text"] = stream_text_json(r.text);
                o["language"] = optional_json(r.language);
                return named("Finalized", std::move(o));
            } else if constexpr (std::is_same_v<T, OkResponse>) {
                return "Ok";
            } else if constexpr (std::is_same_v<T, ErrorResponse>) {
                return named("Error", r.message);
            } else {
                return named("BackendError", r.message);
            }
        },
        response);
}

Result<Response> parse_worker_response(std::string_view section)
{
    auto const document = TRY(json::parse_document(section));
    return json::read_document(document, read_response_value);
}

}
