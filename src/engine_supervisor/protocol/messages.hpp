/*
 * Defines the two variants that the rest of the protocol code passes around, Request and Response,
 * where the active alternative alone says which message it is. The FIELD lists are plain macros
 * that expand where the codec or the debug text uses them, each entry giving a member, its reader
 * and whether it is required or optional. Each list follows its struct's member order, which
 * matters because records may also arrive as arrays of values. A member added to a struct but not
 * to its list would be missing from the JSON. Equality is memberwise, with NaN treated as equal to
 * itself in the response records.
 */
#pragma once

// The messages of the worker protocol: requests from the supervisor, responses from the worker,
// and every record they carry. Plain values that own their strings and lists.
//
// A record with a plain wire shape names its fields once in a list (utils/record_fields.hpp),
// from which the codec derives its reader and writer and, for responses, its debug text. The
// readers an entry names are `from_json<T>` or, for a text of its own, the codec's `read_path`
// and `read_f32_or_nan` (null reads as "not a number").

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid::engine_supervisor::protocol {

// ---- Requests -------------------------------------------------------------------------------

enum class Backend { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
enum class Task { Transcribe, Translate, Instruct };
// Serves both directions: RunOptions asks for a kind, while Capabilities and Transcript report
// one. A new value therefore also needs a text in name_of, which the debug rendering uses.
enum class TimestampKind { None, Auto, Segment, Word, Token };
// Three states rather than a bool, so that a request can leave a feature at its default instead of
// forcing it off.
enum class FeatureMode { Default, Off, On };
enum class CommitPolicy { Auto, OnFinalize, StablePrefix };

// Selects a device in one of three ways, with kind saying which of key and index counts. Equality
// compares all three members, so the unused ones must keep their empty or zero value; the
// factories below see to that. It has no field list, so a new member has to be added to its codec
// by hand.
struct DeviceSelector {
    enum class Kind { Auto, Key, Index } kind { Kind::Auto };
    std::string key;
    std::uint64_t index { 0 };

    static DeviceSelector automatic() { return {}; }
    static DeviceSelector by_key(std::string key) { return { Kind::Key, std::move(key), 0 }; }
    // by_index(2) gives { Index, "", 2 }. by_index(0) differs from automatic() in kind alone, so
    // code must look at kind and not test index for zero.
    static DeviceSelector by_index(std::uint64_t index) { return { Kind::Index, {}, index }; }
    bool operator==(DeviceSelector const&) const = default;
};

// Absent fields leave the engine's default in place.
struct WhisperRunOptions {
    // A prompt set to the empty string is not the same as no prompt, here and in the other
    // optional strings. Test has_value(), not emptiness.
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_inc;
    std::optional<float> compression_ratio_thold;
    std::optional<float> logprob_thold;
    std::optional<float> no_speech_thold;
    std::optional<std::int32_t> max_prev_context_tokens;
    std::optional<std::uint32_t> seed;
    std::optional<float> max_initial_timestamp;
    // The floats here compare with the ordinary ==, so a record holding NaN is not equal to
    // itself, unlike the response records that go through same_float.
    bool operator==(WhisperRunOptions const&) const = default;
};
// Every entry is optional and reads into a std::optional, so both a missing member and a null
// leave the field unset.
#define KORVID_WHISPER_RUN_OPTIONS_FIELDS(FIELD)                                               \
    FIELD(initial_prompt, ::korvid::from_json<std::optional<std::string>>, optional)           \
    FIELD(condition_on_prev_tokens, ::korvid::from_json<std::optional<bool>>, optional)        \
    FIELD(temperature, ::korvid::from_json<std::optional<float>>, optional)                    \
    FIELD(temperature_inc, ::korvid::from_json<std::optional<float>>, optional)                \
    FIELD(compression_ratio_thold, ::korvid::from_json<std::optional<float>>, optional)        \
    FIELD(logprob_thold, ::korvid::from_json<std::optional<float>>, optional)                  \
    FIELD(no_speech_thold, ::korvid::from_json<std::optional<float>>, optional)                \
    FIELD(max_prev_context_tokens, ::korvid::from_json<std::optional<std::int32_t>>, optional) \
    FIELD(seed, ::korvid::from_json<std::optional<std::uint32_t>>, optional)                   \
    FIELD(max_initial_timestamp, ::korvid::from_json<std::optional<float>>, optional)

// Holds the options shared by a one-shot run and a stream. There is no field list because the
// member whisper travels under the name `family`, which a list built from member names could not
// express. A field added here must be added by hand to the codec's reader and writer.
struct RunOptions {
    Task task { Task::Transcribe };
    // Auto is the default here, while Capabilities starts at None, so a default request and
    // default capabilities do not hold the same kind.
    TimestampKind timestamps { TimestampKind::Auto };
    FeatureMode pnc { FeatureMode::Default };
    FeatureMode itn { FeatureMode::Default };
    FeatureMode diarize { FeatureMode::Default };
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    bool keep_special_tags { false };
    std::int32_t spec_k_drafts { -1 };
    // Unset means that no family options were given. A set but empty WhisperRunOptions is a
    // different value and compares unequal to it.
    std::optional<WhisperRunOptions> whisper; // the `family` field: its only variant
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    bool operator==(RunOptions const&) const = default;
};

// One of the four alternatives of StreamFamily. As the first of them, it is what a
// default-constructed StreamFamily holds.
struct ParakeetStreamOptions {
    std::optional<std::int32_t> att_context_right;
    bool operator==(ParakeetStreamOptions const&) const = default;
};
#define KORVID_PARAKEET_STREAM_OPTIONS_FIELDS(FIELD)                                     \
    FIELD(att_context_right, ::korvid::from_json<std::optional<std::int32_t>>, optional)

// Separate from ParakeetStreamOptions although both belong to StreamFamily: the two share no
// field, and the variant lets a request carry only one of them.
struct ParakeetBufferedStreamOptions {
    std::optional<std::int32_t> left_ms;
    std::optional<std::int32_t> chunk_ms;
    std::optional<std::int32_t> right_ms;
    bool operator==(ParakeetBufferedStreamOptions const&) const = default;
};
#define KORVID_PARAKEET_BUFFERED_STREAM_OPTIONS_FIELDS(FIELD)                   \
    FIELD(left_ms, ::korvid::from_json<std::optional<std::int32_t>>, optional)  \
    FIELD(chunk_ms, ::korvid::from_json<std::optional<std::int32_t>>, optional) \
    FIELD(right_ms, ::korvid::from_json<std::optional<std::int32_t>>, optional)

struct MoonshineStreamingOptions {
    std::optional<std::int32_t> min_decode_interval_ms;
    bool operator==(MoonshineStreamingOptions const&) const = default;
};
#define KORVID_MOONSHINE_STREAMING_OPTIONS_FIELDS(FIELD)                                      \
    FIELD(min_decode_interval_ms, ::korvid::from_json<std::optional<std::int32_t>>, optional)

// Has min_decode_interval_ms in common with MoonshineStreamingOptions, so that field name alone
// cannot tell the two families apart. Code must go by the variant's alternative.
struct VoxtralRealtimeStreamOptions {
    std::optional<std::int32_t> num_delay_tokens;
    std::optional<std::int32_t> min_decode_interval_ms;
    bool operator==(VoxtralRealtimeStreamOptions const&) const = default;
};
#define KORVID_VOXTRAL_REALTIME_STREAM_OPTIONS_FIELDS(FIELD)                                  \
    FIELD(num_delay_tokens, ::korvid::from_json<std::optional<std::int32_t>>, optional)       \
    FIELD(min_decode_interval_ms, ::korvid::from_json<std::optional<std::int32_t>>, optional)

using StreamFamily = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions, MoonshineStreamingOptions,
    VoxtralRealtimeStreamOptions>;

struct StreamOptions {
    CommitPolicy commit_policy { CommitPolicy::Auto };
    std::uint32_t stable_prefix_agreement_n { 0 };
    // Unset means no family was chosen, which differs from a chosen family whose fields are all
    // unset, such as ParakeetStreamOptions{}.
    std::optional<StreamFamily> family;
    bool operator==(StreamOptions const&) const = default;
};
// All three are optional, so an empty object reads as a default StreamOptions: Auto, 0 and no
// family.
#define KORVID_STREAM_OPTIONS_FIELDS(FIELD)                                        \
    FIELD(commit_policy, ::korvid::from_json<CommitPolicy>, optional)              \
    FIELD(stable_prefix_agreement_n, ::korvid::from_json<std::uint32_t>, optional) \
    FIELD(family, ::korvid::from_json<std::optional<StreamFamily>>, optional)

// As the first alternative, this is what a default-constructed Request holds, so an unfilled
// request looks like a hello without a device list.
struct HelloRequest {
    bool list_devices { false };
    bool operator==(HelloRequest const&) const = default;
};
#define KORVID_HELLO_REQUEST_FIELDS(FIELD)                   \
    FIELD(list_devices, ::korvid::from_json<bool>, required)

struct LoadRequest {
    std::string path;
    Backend backend { Backend::Auto };
    DeviceSelector device;
    bool operator==(LoadRequest const&) const = default;
};
// The path has a reader of its own instead of the plain string one. read_path is written without a
// namespace, so it must be visible wherever this list is expanded.
#define KORVID_LOAD_REQUEST_FIELDS(FIELD)                        \
    FIELD(path, read_path, required)                             \
    FIELD(backend, ::korvid::from_json<Backend>, required)       \
    FIELD(device, ::korvid::from_json<DeviceSelector>, required)

// Carries options only. The samples have no place in the JSON; they are handed to
// encode_request_frame beside the request and travel in the frame's audio section.
struct RunRequest {
    RunOptions options;
    bool operator==(RunRequest const&) const = default;
};
#define KORVID_RUN_REQUEST_FIELDS(FIELD)                      \
    FIELD(options, ::korvid::from_json<RunOptions>, required)

// Joins the options of an ordinary run with those that only a stream has, so a field added to
// RunOptions reaches streams as well.
struct StreamBeginRequest {
    RunOptions run;
    StreamOptions stream;
    bool operator==(StreamBeginRequest const&) const = default;
};
#define KORVID_STREAM_BEGIN_REQUEST_FIELDS(FIELD)               \
    FIELD(run, ::korvid::from_json<RunOptions>, required)       \
    FIELD(stream, ::korvid::from_json<StreamOptions>, required)

// Has no members and so no field list. Its equality still has to be declared, because comparing
// two Request values needs it for every alternative.
struct FeedRequest {
    bool operator==(FeedRequest const&) const = default;
};
struct FinalizeRequest {
    bool want_language { false };
    bool operator==(FinalizeRequest const&) const = default;
};
#define KORVID_FINALIZE_REQUEST_FIELDS(FIELD)                 \
    FIELD(want_language, ::korvid::from_json<bool>, required)

struct StreamResetRequest {
    bool operator==(StreamResetRequest const&) const = default;
};

using Request = std::variant<HelloRequest, LoadRequest, RunRequest, StreamBeginRequest, FeedRequest, FinalizeRequest,
    StreamResetRequest>;

// The order must match the alternatives of Request exactly, because kind_of turns the variant's
// index straight into this enum. A kind inserted in one place but not in the other would still
// compile and give wrong kinds from there on.
enum class RequestKind { Hello, Load, Run, StreamBegin, Feed, Finalize, StreamReset };
// A RunRequest has index 2 and so becomes RequestKind::Run. The cast checks nothing; a variant
// left valueless by an exception would give a value that names no kind.
inline RequestKind kind_of(Request const& request) { return static_cast<RequestKind>(request.index()); }

// How a request is named in log lines and hang reports: "hello", "model load", ...
char const* request_label(RequestKind);

// ---- Responses ------------------------------------------------------------------------------

enum class DeviceType { Cpu, Gpu, Igpu, Accel, Unknown };

// Describes one device as the worker reports it. kind is free text and device_type an enum, and
// the two are separate members that nothing here keeps in step.
struct DeviceInfo {
    std::string name;
    std::string description;
    std::string kind;
    DeviceType device_type { DeviceType::Unknown };
    // May be absent, in which case the identity key is built from the name instead, as the forms
    // given for device_identity_key show.
    std::optional<std::string> device_id;
    std::uint64_t memory_total { 0 };
    // Optional, while DeviceSelector::by_index takes a plain number, so it must be checked for a
    // value first. An absent index is not index 0.
    std::optional<std::uint64_t> index;
    std::string key;
    bool operator==(DeviceInfo const&) const = default;
};
// Only device_id and index are optional, matching the two std::optional members. A device without,
// say, a key is refused, so the default Unknown for device_type serves records built in code.
#define KORVID_DEVICE_INFO_FIELDS(FIELD)                                        \
    FIELD(name, ::korvid::from_json<std::string>, required)                     \
    FIELD(description, ::korvid::from_json<std::string>, required)              \
    FIELD(kind, ::korvid::from_json<std::string>, required)                     \
    FIELD(device_type, ::korvid::from_json<DeviceType>, required)               \
    FIELD(device_id, ::korvid::from_json<std::optional<std::string>>, optional) \
    FIELD(memory_total, ::korvid::from_json<std::uint64_t>, required)           \
    FIELD(index, ::korvid::from_json<std::optional<std::uint64_t>>, optional)   \
    FIELD(key, ::korvid::from_json<std::string>, required)

// The identity text of a device, stable across worker processes: ["kind","id","…"] or
// ["kind","name","…"].
std::string device_identity_key(std::string_view kind, std::optional<std::string> const& device_id,
    std::string_view name);

// Describes what a loaded model can do and travels inside LoadedInfo. All its fields are required,
// so the false and zero defaults here never stand in for something the worker left out.
struct Capabilities {
    std::int32_t native_sample_rate { 0 };
    std::vector<std::string> languages;
    std::vector<std::string> translate_target_languages;
    // The enum runs None, Auto, Segment, Word, Token, so a comparison by value would rank Auto
    // above None and below Segment. Handle Auto on its own before comparing a requested kind with
    // this one.
    TimestampKind max_timestamp_kind { TimestampKind::None };
    bool supports_language_detect { false };
    bool supports_translate { false };
    bool supports_streaming { false };
    bool supports_spec_decode { false };
    std::int64_t max_audio_ms { 0 };
    bool operator==(Capabilities const&) const = default;
};
#define KORVID_CAPABILITIES_FIELDS(FIELD)                                                      \
    FIELD(native_sample_rate, ::korvid::from_json<std::int32_t>, required)                     \
    FIELD(languages, ::korvid::from_json<std::vector<std::string>>, required)                  \
    FIELD(translate_target_languages, ::korvid::from_json<std::vector<std::string>>, required) \
    FIELD(max_timestamp_kind, ::korvid::from_json<TimestampKind>, required)                    \
    FIELD(supports_language_detect, ::korvid::from_json<bool>, required)                       \
    FIELD(supports_translate, ::korvid::from_json<bool>, required)                             \
    FIELD(supports_streaming, ::korvid::from_json<bool>, required)                             \
    FIELD(supports_spec_decode, ::korvid::from_json<bool>, required)                           \
    FIELD(max_audio_ms, ::korvid::from_json<std::int64_t>, required)

// Answers a load request. The strings and flags stand beside the nested Capabilities object, so a
// reader has to look for support flags in both places.
struct LoadedInfo {
    std::string arch;
    std::string variant;
    // Plain text, not the Backend enum that LoadRequest uses, so the two cannot be compared
    // without a conversion such as name_of.
    std::string backend;
    std::string device;
    bool on_gpu { false };
    Capabilities capabilities;
    bool supports_initial_prompt { false };
    bool supports_long_form { false };
    bool supports_vocabulary { false };
    bool operator==(LoadedInfo const&) const = default;
};
#define KORVID_LOADED_INFO_FIELDS(FIELD)                                \
    FIELD(arch, ::korvid::from_json<std::string>, required)             \
    FIELD(variant, ::korvid::from_json<std::string>, required)          \
    FIELD(backend, ::korvid::from_json<std::string>, required)          \
    FIELD(device, ::korvid::from_json<std::string>, required)           \
    FIELD(on_gpu, ::korvid::from_json<bool>, required)                  \
    FIELD(capabilities, ::korvid::from_json<Capabilities>, required)    \
    FIELD(supports_initial_prompt, ::korvid::from_json<bool>, required) \
    FIELD(supports_long_form, ::korvid::from_json<bool>, required)      \
    FIELD(supports_vocabulary, ::korvid::from_json<bool>, required)

// Marks a probability that was not given. NaN never equals anything, so p == kNoProbability is
// always false; test with std::isnan. The mark survives the trip through JSON, where it is written
// as null.
inline constexpr float kNoProbability = std::numeric_limits<float>::quiet_NaN();

// Floats compare bitwise-equal for NaN so that records holding "no probability" compare equal.
bool same_float(float, float);

// Holds only integers and text, so the compiler's equality is enough here, unlike in
// SpeakerSegment and Token.
struct Segment {
    std::int64_t t0_ms { 0 };
    std::int64_t t1_ms { 0 };
    // These positions and counts are signed, while a vector's size() is not. In a mixed comparison
    // -1 turns into a huge number, so check for negative values before using them as indexes.
    std::int32_t first_word { 0 };
    std::int32_t n_words { 0 };
    std::int32_t first_token { 0 };
    std::int32_t n_tokens { 0 };
    std::string text;
    std::int32_t speaker_id { 0 };
    bool operator==(Segment const&) const = default;
};
// Every field is optional, so an empty object reads as a default Segment with zeros and an empty
// text.
#define KORVID_SEGMENT_FIELDS(FIELD)                                \
    FIELD(t0_ms, ::korvid::from_json<std::int64_t>, optional)       \
    FIELD(t1_ms, ::korvid::from_json<std::int64_t>, optional)       \
    FIELD(first_word, ::korvid::from_json<std::int32_t>, optional)  \
    FIELD(n_words, ::korvid::from_json<std::int32_t>, optional)     \
    FIELD(first_token, ::korvid::from_json<std::int32_t>, optional) \
    FIELD(n_tokens, ::korvid::from_json<std::int32_t>, optional)    \
    FIELD(text, ::korvid::from_json<std::string>, optional)         \
    FIELD(speaker_id, ::korvid::from_json<std::int32_t>, optional)

struct SpeakerSegment {
    std::int64_t t0_ms { 0 };
    std::int64_t t1_ms { 0 };
    std::int32_t speaker_id { 0 };
    float p { kNoProbability };
    // Written out because the compiler's version would compare p with ==, and then two default
    // records, both holding NaN, would differ. A member added to the struct must also be added
    // here, or differences in it go unnoticed.
    bool operator==(SpeakerSegment const& other) const
    {
        return t0_ms == other.t0_ms && t1_ms == other.t1_ms && speaker_id == other.speaker_id && same_float(p, other.p);
    }
};
// p must keep read_f32_or_nan, since an unknown probability arrives as null and has to become NaN
// again.
#define KORVID_SPEAKER_SEGMENT_FIELDS(FIELD)                       \
    FIELD(t0_ms, ::korvid::from_json<std::int64_t>, optional)      \
    FIELD(t1_ms, ::korvid::from_json<std::int64_t>, optional)      \
    FIELD(speaker_id, ::korvid::from_json<std::int32_t>, optional) \
    FIELD(p, read_f32_or_nan, optional)

// Unlike Token it has no probability, so it can keep the compiler's equality.
struct Word {
    std::int64_t t0_ms { 0 };
    std::int64_t t1_ms { 0 };
    std::int32_t seg_index { 0 };
    std::int32_t first_token { 0 };
    std::int32_t n_tokens { 0 };
    std::string text;
    bool operator==(Word const&) const = default;
};
#define KORVID_WORD_FIELDS(FIELD)                                   \
    FIELD(t0_ms, ::korvid::from_json<std::int64_t>, optional)       \
    FIELD(t1_ms, ::korvid::from_json<std::int64_t>, optional)       \
    FIELD(seg_index, ::korvid::from_json<std::int32_t>, optional)   \
    FIELD(first_token, ::korvid::from_json<std::int32_t>, optional) \
    FIELD(n_tokens, ::korvid::from_json<std::int32_t>, optional)    \
    FIELD(text, ::korvid::from_json<std::string>, optional)

// Members stand in wire order, with p second. Moving one here means moving it in the list below
// too, and that changes the meaning of tokens sent as arrays.
struct Token {
    std::int32_t id { 0 };
    float p { kNoProbability };
    std::int64_t t0_ms { 0 };
    std::int64_t t1_ms { 0 };
    std::int32_t seg_index { 0 };
    std::int32_t word_index { 0 };
    std::string text;
    // Compares p through same_float for the same reason as SpeakerSegment, and must likewise name
    // each member. The vector of tokens in Transcript relies on this operator.
    bool operator==(Token const& other) const
    {
        return id == other.id && same_float(p, other.p) && t0_ms == other.t0_ms && t1_ms == other.t1_ms
            && seg_index == other.seg_index && word_index == other.word_index && text == other.text;
    }
};
#define KORVID_TOKEN_FIELDS(FIELD)                                 \
    FIELD(id, ::korvid::from_json<std::int32_t>, optional)         \
    FIELD(p, read_f32_or_nan, optional)                            \
    FIELD(t0_ms, ::korvid::from_json<std::int64_t>, optional)      \
    FIELD(t1_ms, ::korvid::from_json<std::int64_t>, optional)      \
    FIELD(seg_index, ::korvid::from_json<std::int32_t>, optional)  \
    FIELD(word_index, ::korvid::from_json<std::int32_t>, optional) \
    FIELD(text, ::korvid::from_json<std::string>, optional)

// Starts at zero and not at NaN, so a timing left out of the JSON reads as 0, while one sent as
// null reads as NaN. Code that adds timings up must expect NaN, which would spoil the whole sum.
struct Timings {
    float load_ms { 0 };
    float mel_ms { 0 };
    float encode_ms { 0 };
    float decode_ms { 0 };
    bool operator==(Timings const& other) const
    {
        return same_float(load_ms, other.load_ms) && same_float(mel_ms, other.mel_ms)
            && same_float(encode_ms, other.encode_ms) && same_float(decode_ms, other.decode_ms);
    }
};
#define KORVID_TIMINGS_FIELDS(FIELD)            \
    FIELD(load_ms, read_f32_or_nan, optional)   \
    FIELD(mel_ms, read_f32_or_nan, optional)    \
    FIELD(encode_ms, read_f32_or_nan, optional) \
    FIELD(decode_ms, read_f32_or_nan, optional)

// The compiler's equality works here although NaN may occur deeper down, because vectors and
// members are compared with their own operators, and those of SpeakerSegment, Token and Timings
// allow for it. A float placed directly in this struct would lose that.
struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language;
    TimestampKind timestamp_kind { TimestampKind::Auto };
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    Timings timings;
    bool operator==(Transcript const&) const = default;
};
// All fields are optional, so an empty object is a valid transcript: empty texts, no language,
// kind Auto, empty lists and zero timings. A reader cannot tell this from a worker that sent those
// values.
#define KORVID_TRANSCRIPT_FIELDS(FIELD)                                                 \
    FIELD(text, ::korvid::from_json<std::string>, optional)                             \
    FIELD(raw_text, ::korvid::from_json<std::string>, optional)                         \
    FIELD(language, ::korvid::from_json<std::optional<std::string>>, optional)          \
    FIELD(timestamp_kind, ::korvid::from_json<TimestampKind>, optional)                 \
    FIELD(segments, ::korvid::from_json<std::vector<Segment>>, optional)                \
    FIELD(speaker_segments, ::korvid::from_json<std::vector<SpeakerSegment>>, optional) \
    FIELD(words, ::korvid::from_json<std::vector<Word>>, optional)                      \
    FIELD(tokens, ::korvid::from_json<std::vector<Token>>, optional)                    \
    FIELD(timings, ::korvid::from_json<Timings>, optional)

// Reports the state of a stream after a feed or at its end, and is part of both FedResponse and
// FinalizedResponse. It carries flags and counters only; the text travels beside it.
struct StreamUpdate {
    bool result_changed { false };
    bool is_final { false };
    std::int32_t revision { 0 };
    std::int64_t input_received_ms { 0 };
    std::int64_t audio_committed_ms { 0 };
    std::int64_t buffered_ms { 0 };
    bool committed_changed { false };
    bool tentative_changed { false };
    bool operator==(StreamUpdate const&) const = default;
};
#define KORVID_STREAM_UPDATE_FIELDS(FIELD)                                 \
    FIELD(result_changed, ::korvid::from_json<bool>, optional)             \
    FIELD(is_final, ::korvid::from_json<bool>, optional)                   \
    FIELD(revision, ::korvid::from_json<std::int32_t>, optional)           \
    FIELD(input_received_ms, ::korvid::from_json<std::int64_t>, optional)  \
    FIELD(audio_committed_ms, ::korvid::from_json<std::int64_t>, optional) \
    FIELD(buffered_ms, ::korvid::from_json<std::int64_t>, optional)        \
    FIELD(committed_changed, ::korvid::from_json<bool>, optional)          \
    FIELD(tentative_changed, ::korvid::from_json<bool>, optional)

// Nothing in this record ties full to the other two strings, so code that changes one has to keep
// the rest in step itself.
struct StreamText {
    std::string full;
    std::string committed;
    std::string tentative;
    bool operator==(StreamText const&) const = default;
};
#define KORVID_STREAM_TEXT_FIELDS(FIELD)                         \
    FIELD(full, ::korvid::from_json<std::string>, optional)      \
    FIELD(committed, ::korvid::from_json<std::string>, optional) \
    FIELD(tentative, ::korvid::from_json<std::string>, optional)

struct HelloResponse {
    // Absent and empty are different answers: no value is written as null, while an empty list
    // says that no device was found.
    std::optional<std::vector<DeviceInfo>> devices;
    bool operator==(HelloResponse const&) const = default;
};
// Being optional, a missing devices member reads just like null, as no list at all.
#define KORVID_HELLO_RESPONSE_FIELDS(FIELD)                                               \
    FIELD(devices, ::korvid::from_json<std::optional<std::vector<DeviceInfo>>>, optional)

// Wraps a single record and has no field list of its own; the debug text shows it as Loaded(...)
// around the LoadedInfo. TranscriptResponse below is built the same way.
struct LoadedResponse {
    LoadedInfo info;
    bool operator==(LoadedResponse const&) const = default;
};
struct TranscriptResponse {
    Transcript transcript;
    bool operator==(TranscriptResponse const&) const = default;
};
struct FedResponse {
    StreamUpdate update;
    // Unset when the response brings no text, so check it before use. An unset text does not mean
    // that the stream's text is empty.
    std::optional<StreamText> text;
    bool operator==(FedResponse const&) const = default;
};
#define KORVID_FED_RESPONSE_FIELDS(FIELD)                                 \
    FIELD(update, ::korvid::from_json<StreamUpdate>, required)            \
    FIELD(text, ::korvid::from_json<std::optional<StreamText>>, optional)

// Differs from FedResponse in that the text is always there: a final response without one is
// refused on reading.
struct FinalizedResponse {
    StreamUpdate update;
    StreamText text;
    std::optional<std::string> language;
    bool operator==(FinalizedResponse const&) const = default;
};
// Only language may be missing or null; update and text are required, even though each field
// inside those two is optional.
#define KORVID_FINALIZED_RESPONSE_FIELDS(FIELD)                                \
    FIELD(update, ::korvid::from_json<StreamUpdate>, required)                 \
    FIELD(text, ::korvid::from_json<StreamText>, required)                     \
    FIELD(language, ::korvid::from_json<std::optional<std::string>>, optional)

struct OkResponse {
    bool operator==(OkResponse const&) const = default;
};
// Has the same shape as BackendErrorResponse, so only the type tells the two apart. Code that
// handles both should visit the variant and not merely pass on the message, or the difference is
// lost.
struct ErrorResponse {
    std::string message;
    bool operator==(ErrorResponse const&) const = default;
};
struct BackendErrorResponse {
    std::string message;
    bool operator==(BackendErrorResponse const&) const = default;
};

using Response = std::variant<HelloResponse, LoadedResponse, TranscriptResponse, FedResponse, FinalizedResponse,
    OkResponse, ErrorResponse, BackendErrorResponse>;

}
