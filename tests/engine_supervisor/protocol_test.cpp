// The worker protocol's frames and JSON forms.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "utils/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unistd.h>

// The largest single allocation since the last reset, for bounds on what a reader allocates.
namespace {
// Atomic because operator new below serves every thread, the writer thread of the long-section
// test included. A test sets it to 0 right before the call it measures.
std::atomic<std::size_t> g_largest_allocation { 0 };
}

namespace {
// Raises the maximum without a lock. When the exchange fails, it loads the current value into
// `seen`, so the loop ends as soon as this size is stored or another thread has stored one at
// least as large. Relaxed order is enough, as no other data depends on the number. Failure is
// returned as null, which the nothrow forms pass on.
void* counted_allocation(std::size_t size) noexcept
{
    auto seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) { }
    // malloc(0) may return null, which counted_or_thrown would take for a failure, while operator
    // new owes a non-null pointer even for size 0. One byte settles it; the recorded size stays 0.
    return std::malloc(size == 0 ? 1 : size);
}
// Used by the throwing forms, which may not return null: a failed malloc becomes bad_alloc here.
void* counted_or_thrown(std::size_t size)
{
    if (void* memory = counted_allocation(size))
        return memory;
    throw std::bad_alloc();
}
}

// Every unaligned form, so that each allocation is freed by its own kind.
void* operator new(std::size_t size) { return counted_or_thrown(size); }
void* operator new[](std::size_t size) { return counted_or_thrown(size); }
// The nothrow forms go straight to the counting function, because their callers test for null and
// a throw out of a noexcept function would end the program.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return counted_allocation(size); }
// All the deletes end in free() because all the news above end in malloc(). The sized forms ignore
// their size, as free() needs none. Over-aligned allocations stay with the library's own pair and
// are not counted.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::nothrow_t const&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::nothrow_t const&) noexcept { std::free(memory); }

namespace {

using namespace korvid::engine_supervisor::protocol;
using ::testing::HasSubstr;

std::string json_of(Request const& request) { return request_json_text(request).value(); }

TEST(RequestJson, IsCompactWithEveryMemberInOrder)
{
    RunRequest run;
    run.options.timestamps = TimestampKind::Segment;
    StreamBeginRequest begin;
    begin.stream.commit_policy = CommitPolicy::StablePrefix;
    begin.stream.stable_prefix_agreement_n = 2;
    // The family is chosen but its only member left unset, so the expected text keeps the family's
    // name with a null inside it, which differs from `"family":null` in a plain run.
    begin.stream.family = ParakeetStreamOptions {};
    RunRequest whisper;
    whisper.options.whisper = WhisperRunOptions {};
    // Two floats that are easy to write wrongly: NaN has no JSON form and must come out as null,
    // and 0.1f must come out as 0.1, not as the longer digits it gets when widened to a double.
    whisper.options.whisper->temperature = std::nanf("");
    whisper.options.whisper->temperature_inc = 0.1f;

    struct Case {
        Request request;
        std::string expected;
    };
    // The text of run options in which the timestamps alone differ from the defaults. Two cases
    // share it, so a new member has to be added here once, at its place in the order.
    std::string const run_options = R"({"task":"Transcribe","timestamps":"Segment","pnc":"Default","itn":"Default",)"
                                    R"("diarize":"Default","language":null,"target_language":null,"keep_special_tags":false,)"
                                    R"("spec_k_drafts":-1,"family":null,"vocabulary":[],"prompt":null,"prefix":null})";
    std::string auto_options = run_options;
    // The stream request keeps default run options, whose timestamps are `Auto`. The 7 is the
    // length of `Segment`, the word being replaced.
    auto_options.replace(auto_options.find("Segment"), 7, "Auto");
    Case const cases[] = {
        { HelloRequest { true }, R"({"Hello":{"list_devices":true}})" },
        { FeedRequest {}, R"("Feed")" },
        { StreamResetRequest {}, R"("StreamReset")" },
        { FinalizeRequest { false }, R"({"Finalize":{"want_language":false}})" },
        { LoadRequest { R"(C:\models\m.gguf)", Backend::Vulkan, DeviceSelector::by_index(0) },
            R"({"Load":{"path":"C:\\models\\m.gguf","backend":"Vulkan","device":{"Index":0}}})" },
        { LoadRequest { "m", Backend::Auto, DeviceSelector::by_key("k") }, R"({"Load":{"path":"m","backend":"Auto","device":{"Key":"k"}}})" },
        { LoadRequest { "m", Backend::Cpu, DeviceSelector {} }, R"({"Load":{"path":"m","backend":"Cpu","device":"Auto"}})" },
        { run, R"({"Run":{"options":)" + run_options + "}}" },
        { begin, R"({"StreamBegin":{"run":)" + auto_options + R"(,"stream":{"commit_policy":"StablePrefix","stable_prefix_agreement_n":2,"family":{"ParakeetStream":{"att_context_right":null}}}}})" },
    };
    // Whole texts are compared, so a space, a left-out null or a changed member order fails. The
    // cases also cover the three shapes of a device: `{"Index":0}`, `{"Key":"k"}` and the bare
    // string `"Auto"`.
    for (auto const& c : cases)
        EXPECT_EQ(json_of(c.request), c.expected);
    // Options set through `whisper` are written under `family`, wrapped in the variant's name. The
    // check stops after the two floats at issue.
    EXPECT_THAT(json_of(whisper),
        HasSubstr(R"("family":{"Whisper":{"initial_prompt":null,"condition_on_prev_tokens":null,"temperature":null,"temperature_inc":0.1,)"));
}

TEST(RequestFrame, EncodingChecksPathAndAudioLimits)
{
    // The bytes ED A0 80 follow the pattern of a three-byte sequence but stand for the surrogate
    // U+D800, which UTF-8 forbids. A check that looked only at lead and continuation bytes would
    // let them through.
    auto bad_path = encode_request_frame(LoadRequest { "bad\xed\xa0\x80path", Backend::Auto, {} });
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().message(), "failed to encode request: path contains invalid UTF-8 characters");

    // The limit is checked before any sample is touched.
    float one = 0;
    // The span claims 268435457 samples, one more than fit into a section of 1073741824 bytes. At
    // 16000 samples a second both the claim and the limit are about 279.6 minutes, and the message
    // gives whole minutes, hence 279 twice.
    std::span<float const> too_long(&one, (kMaxSectionBytes / 4) + 1);
    auto refused = encode_request_frame(RunRequest {}, too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "failed to encode request: audio too long for one transcription: 279 minutes (limit 279 minutes)");
    char const text[] = "{}";
    // One byte over the limit, claimed by a view on a three-byte array: the refusal must come from
    // the length alone, and the message gives that length in bytes.
    auto oversized = build_frame(std::string_view(text, kMaxSectionBytes + 1), {});
    EXPECT_EQ(oversized.error().message(), "frame section too large: 1073741825");

    float const samples[] = { 1.5f, -0.25f };
    auto frame = encode_request_frame(FeedRequest {}, samples);
    ASSERT_TRUE(frame);
    std::string const bytes(reinterpret_cast<char const*>(frame->data()), frame->size());
    // A frame is a four-byte length, the JSON, another four-byte length and the samples: 4 + 6 for
    // `"Feed"` with its quotes, then 4 + 8 for two floats of four bytes.
    EXPECT_EQ(bytes.size(), 4u + 6 + 4 + 8);
    // The count of 10 is needed because the literal holds zero bytes, at which a string built from
    // the pointer alone would stop. Lengths go out with the lowest byte first.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x06\x00\x00\x00\"Feed\"", 10));
    EXPECT_EQ(bytes.substr(10, 4), std::string("\x08\x00\x00\x00", 4));
    // The samples begin at offset 14, which is no multiple of 4, so they are copied out rather
    // than read through a float pointer.
    float decoded[2];
    std::memcpy(decoded, bytes.data() + 14, 8);
    EXPECT_EQ(decoded[0], 1.5f);
    EXPECT_EQ(decoded[1], -0.25f);
    // 4 + 6 + 4: without audio the second length is still written, so a reader can expect two
    // sections in each frame.
    EXPECT_EQ(encode_request_frame(FeedRequest {})->size(), 14u);
}

// Every member set away from its default survives writing and reading back.
TEST(RequestJson, RoundTripsEveryMember)
{
    WhisperRunOptions whisper { "prompt", true, 0.2f, 0.1f, 2.4f, -1.0f, 0.6f, 64, 7u, 1.5f };
    RunOptions options { Task::Translate, TimestampKind::Word, FeatureMode::On, FeatureMode::Off, FeatureMode::On, "de",
        "en", true, 3, whisper, { "Korvid", "ß" }, "context", "prefix" };
    // One entry for each stream family, so that the name written for a family is also the one that
    // leads back to it. Each goes through its own StreamBegin request below.
    StreamFamily const families[] = { ParakeetStreamOptions { 2 }, ParakeetBufferedStreamOptions { 1, 2, 3 },
        MoonshineStreamingOptions { 40 }, VoxtralRealtimeStreamOptions { 6, 80 } };
    std::vector<Request> requests { HelloRequest { true }, LoadRequest { "/m/ü.gguf", Backend::Rocm, DeviceSelector::by_key("k") },
        LoadRequest { "m", Backend::CpuAccel, DeviceSelector::by_index(3) }, RunRequest { options }, FinalizeRequest { true } };
    for (auto const& family : families)
        requests.push_back(StreamBeginRequest { options, StreamOptions { CommitPolicy::OnFinalize, 4, family } });
    for (auto const& request : requests) {
        auto const text = json_of(request);
        auto const read = read_request(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message();
        // Compares the variant and all it holds, so a member that is written but not read back, or
        // the reverse, shows as a difference from the non-default value set above.
        EXPECT_EQ(*read, request) << text;
    }
}

TEST(RequestReading, FillsDefaultsAndRefusesMalformedSections)
{
    // A member the record does not know is skipped together with its nested value, and white space
    // may stand around the request. What is missing takes its default.
    auto run = read_request(R"( {"Run":{"options":{"unknown":{"nested":[1,{"x":2}]}}}} )" "\n");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(std::get<RunRequest>(*run).options, RunOptions {});
    auto begin = read_request(R"({"StreamBegin":{"run":{},"stream":{"commit_policy":"StablePrefix","family":null}}})");
    ASSERT_TRUE(begin);
    EXPECT_EQ(std::get<StreamBeginRequest>(*begin).stream.stable_prefix_agreement_n, 0u);
    EXPECT_EQ(std::get<StreamBeginRequest>(*begin).stream.family, std::nullopt);
    // An integer is accepted where a float is wanted. The reverse is refused: the cases below
    // reject `1.0` as an index.
    auto whisper = read_request(R"({"Run":{"options":{"family":{"Whisper":{"temperature":1}}}}})");
    ASSERT_TRUE(whisper);
    EXPECT_EQ(std::get<RunRequest>(*whisper).options.whisper->temperature, 1.0f);
    // A request without members may come as a bare string or as an object holding null; any other
    // value, such as the 1 in the cases below, is refused.
    EXPECT_TRUE(read_request(R"({"Feed":null})"));
    // 18446744073709551615 is 2^64 - 1, the largest 64-bit index. Reading it by way of a double
    // would round it to 2^64.
    auto max_index = read_request(R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":18446744073709551615}}})");
    ASSERT_TRUE(max_index);
    EXPECT_EQ(std::get<LoadRequest>(*max_index).device.index, 18446744073709551615ull);
    EXPECT_TRUE(read_request(R"(["Feed"])").is_error());
    // A record may also come as an array, its values in member order: path, backend, device. All
    // three are needed, as none has a default; the case with two is refused.
    auto array_form = read_request(R"({"Load":["p","Cpu","Auto"]})");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(std::get<LoadRequest>(*array_form).path, "p");

    struct Case {
        std::string section;
        std::string error;
    };
    // These cases look at the reason alone; the position after it is left to the next test. Limits
    // are tried one step outside: 4294967296 is 2^32, the first number that does not fit a u32.
    Case const cases[] = {
        { R"("Hello")", "invalid type: unit variant, expected struct variant" },
        { R"("Bye")", "unknown variant `Bye`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, `StreamReset`" },
        { R"({"Feed":1})", "invalid type: integer `1`, expected unit variant Request::Feed" },
        { R"({"Load":{"path":"p","backend":"Cpu"}})", "missing field `device`" },
        { R"({"Load":{"path":"p","path":"p","backend":"Cpu","device":"Auto"}})", "duplicate field `path`" },
        { R"({"Load":{"path":"p","backend":"cpu","device":"Auto"}})", "unknown variant `cpu`, expected one of `Auto`, `Cpu`, `CpuAccel`, `Metal`, `Vulkan`, `Cuda`, `Rocm`" },
        { R"({"Load":{"path":"p","backend":"Cpu","device":"Key"}})", "invalid type: unit variant, expected newtype variant" },
        { R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":1.0}}})", "invalid type: floating point `1.0`, expected usize" },
        { R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":-1}}})", "invalid value: integer `-1`, expected usize" },
        { R"({"Load":{"path":3,"backend":"Cpu","device":"Auto"}})", "invalid type: integer `3`, expected path string" },
        { R"({"Load":["p","Cpu"]})", "invalid length 2, expected struct variant Request::Load with 3 elements" },
        { R"({"Run":{"options":{"family":{"Whisper":{"seed":4294967296}}}}})", "invalid value: integer `4294967296`, expected u32" },
        { R"({"Run":{"options":{"spec_k_drafts":null}}})", "invalid type: null, expected i32" },
        { R"({"Finalize":{"want_language":true},"Feed":null})", "expected value" },
        { R"("Feed" "Feed")", "trailing characters" },
        { "", "EOF while parsing" },
    };
    for (auto const& c : cases) {
        auto result = read_request(c.section);
        ASSERT_FALSE(result) << c.section;
        EXPECT_THAT(result.error().message(), HasSubstr(c.error)) << c.section;
    }
}

// Every reading fault names where it was found; only space, tab, line feed and carriage return
// may follow the request.
TEST(RequestReading, FaultsCarryTheirPositionAndOnlyWhiteSpaceMayFollow)
{
    using namespace std::string_literals;
    struct Case {
        std::string section;
        std::string error;
    };
    // Columns count from 1 and name the last character read when the fault was known. A missing
    // field shows at the closing brace: in the Load case `"Cpu"` ends at column 35 and the brace
    // is column 36. A line feed starts the columns again, so the last case counts two spaces, a
    // brace, the 15 characters of the key and a colon before the 1 at column 20. The `s` suffix
    // keeps the zero byte, which would otherwise end the string.
    Case const cases[] = {
        { R"({"Hello":{"list_devices":true}})" "\0"s, "trailing characters at line 1 column 32" },
        { "\xEF\xBB\xBF\"Feed\"", "expected value at line 1 column 1" },
        { R"({"Hello":{"list_devices":true},"Hello":{"list_devices":true}})", "expected value at line 1 column 38" },
        { R"({"Load":["p","Cpu","Auto","x"]})", "trailing characters at line 1 column 29" },
        { R"({"Load":{"path":"p","backend":"Cpu"}})", "missing field `device` at line 1 column 36" },
        { R"({"Load":{"path":"p","backend":"cpu","device":"Auto"}})",
            "unknown variant `cpu`, expected one of `Auto`, `Cpu`, `CpuAccel`, `Metal`, `Vulkan`, `Cuda`, `Rocm` at line 1 column 35" },
        { R"({"Bye":null})",
            "unknown variant `Bye`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, `StreamReset` at line 1 column 6" },
        { R"({"Run":{"options":{"spec_k_drafts":null}}})", "invalid type: null, expected i32 at line 1 column 39" },
        { "5", "expected value at line 1 column 1" },
        { "{\"Finalize\":\n  {\"want_language\":1}}", "invalid type: integer `1`, expected a boolean at line 2 column 20" },
    };
    for (auto const& c : cases) {
        auto result = read_request(c.section);
        ASSERT_FALSE(result) << c.section;
        EXPECT_EQ(result.error().message(), c.error) << c.section;
    }
    EXPECT_TRUE(read_request(" \t\r\n\"Feed\"\r\n\t "));
    // A key the record does not know may repeat; a known one may not.
    EXPECT_TRUE(read_request(R"({"Hello":{"x":1,"x":2,"list_devices":true}})"));
}

// Shared by the round trip and the debug text. It holds each float that needs care: an ordinary
// 0.1, an infinite probability in the second token and a NaN as the encode time.
Transcript sample_transcript()
{
    Transcript t;
    t.text = "hi there";
    t.raw_text = "#en#hi there";
    t.language = "en";
    t.timestamp_kind = TimestampKind::Word;
    t.segments = { { 0, 400, 0, 2, 0, 8, "hi there", 1 } };
    t.speaker_segments = { { 0, 400, 1, kNoProbability } };
    t.words = { { 0, 80, 0, 0, 2, "hi" }, { 120, 400, 0, 3, 5, "there" } };
    t.tokens = { { 7, 0.1f, 0, 40, 0, 0, "h" }, { 8, std::numeric_limits<float>::infinity(), 40, 80, 0, 0, "i" } };
    t.timings = { 1.5f, 0, std::nanf(""), 2 };
    return t;
}

TEST(ResponseJson, RoundTripsEveryVariantWithNonFiniteFloatsAsNull)
{
    DeviceInfo gpu { "G\"1", "", "vk", DeviceType::Gpu, std::nullopt, 8589934592ull, 0, "" };
    // The device has no id, so its key falls back on the name. The key is itself a JSON array in
    // text form, which is why the quote in the name is already escaped in it.
    gpu.key = device_identity_key(gpu.kind, gpu.device_id, gpu.name);
    EXPECT_EQ(gpu.key, R"(["vk","name","G\"1"])");
    LoadedInfo loaded { "tone", "base", "CPU", "cpu", false,
        { 16000, { "en" }, {}, TimestampKind::Word, true, false, true, false, 60000 }, false, true, false };
    // Each variant appears at least once. Hello comes without a device list, with an empty one and
    // with one device, because "not asked" and "none found" must not become the same; Fed likewise
    // comes with and without text.
    Response const responses[] = {
        HelloResponse {},
        HelloResponse { std::vector<DeviceInfo> {} },
        HelloResponse { std::vector<DeviceInfo> { gpu } },
        LoadedResponse { loaded },
        TranscriptResponse { sample_transcript() },
        FedResponse { { true, false, 3, 900, 400, 500, true, false }, std::nullopt },
        FedResponse { {}, StreamText { "a b", "a", " b" } },
        FinalizedResponse { {}, { "x", "x", "" }, "de" },
        OkResponse {},
        ErrorResponse { "" },
        BackendErrorResponse { "backend error: x" },
    };
    for (auto const& response : responses) {
        auto const text = korvid::json::dump(response_to_json(response));
        auto read = parse_worker_response(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message();
        Response expected = response;
        if (auto* t = std::get_if<TranscriptResponse>(&expected))
            t->transcript.tokens[1].p = kNoProbability; // infinity travels as null, which reads as NaN
        // The sample carries NaN on both sides, as the encode time and after the change above as a
        // probability, so the equality of these types has to count two NaNs as equal. With plain
        // float comparison the transcript would never match.
        EXPECT_EQ(*read, expected) << text;
    }
    auto const transcript_text = korvid::json::dump(transcript_to_json(sample_transcript()));
    EXPECT_THAT(transcript_text, HasSubstr(R"("p":0.1,)"));
    // A whole number keeps its decimal part as `0.0` and `2.0`, and the NaN becomes null.
    EXPECT_THAT(transcript_text, HasSubstr(R"("timings":{"load_ms":1.5,"mel_ms":0.0,"encode_ms":null,"decode_ms":2.0})"));
    // The key is JSON text inside a JSON string, so it is escaped a second time: the quote in
    // `G"1` is `\"` in the key and `\\\"` here.
    EXPECT_EQ(korvid::json::dump(device_info_to_json(gpu)),
        R"({"name":"G\"1","description":"","kind":"vk","device_type":"Gpu","device_id":null,"memory_total":8589934592,"index":0,"key":"[\"vk\",\"name\",\"G\\\"1\"]"})");
    EXPECT_EQ(korvid::json::dump(response_to_json(OkResponse {})), R"("Ok")");
}

TEST(ResponseReading, DefaultsAndRefusals)
{
    auto empty = parse_worker_response(R"({"Transcript":{}})");
    ASSERT_TRUE(empty);
    auto const& t = std::get<TranscriptResponse>(*empty).transcript;
    EXPECT_EQ(t.timestamp_kind, TimestampKind::Auto);
    EXPECT_EQ(t, Transcript {});
    // Records inside a transcript have defaults for their members, so an empty object and a short
    // array both pass: `[5,9]` fills the first two members of the segment. A token without a
    // probability gets NaN, which cannot be mistaken for a real 0.
    auto token = parse_worker_response(R"({"Transcript":{"tokens":[{}],"segments":[[5,9]]}})");
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::isnan(std::get<TranscriptResponse>(*token).transcript.tokens[0].p));
    EXPECT_EQ(std::get<TranscriptResponse>(*token).transcript.segments[0].t1_ms, 9);
    EXPECT_TRUE(parse_worker_response(R"({"Ok":null})"));
    EXPECT_TRUE(parse_worker_response(" \"Ok\"\r\n"));
    auto fed = parse_worker_response(R"({"Fed":{"update":{},"extra":{"deep":[[[]]]}}})");
    ASSERT_TRUE(fed);
    EXPECT_FALSE(std::get<FedResponse>(*fed).text);
    auto hello = parse_worker_response(R"({"Hello":{}})");
    ASSERT_TRUE(hello);
    EXPECT_FALSE(std::get<HelloResponse>(*hello).devices);
    // Only the id and the index of a device may be missing; the cases below show that
    // `memory_total` may not. The type is given in its object form, `{"Igpu":null}`, which means
    // the same as the bare name.
    auto device = parse_worker_response(
        R"({"Hello":{"devices":[{"name":"a","description":"","kind":"k","device_type":{"Igpu":null},"memory_total":1,"key":"x"}]}})");
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_FALSE(std::get<HelloResponse>(*device).devices->at(0).index);
    auto float_from_integer = parse_worker_response(R"({"Transcript":{"timings":{"load_ms":2}}})");
    EXPECT_EQ(std::get<TranscriptResponse>(*float_from_integer).transcript.timings.load_ms, 2.0f);

    // Complete capabilities for the Loaded case below, so that the fault reported there comes from
    // Loaded's own members and not from inside this object.
    std::string const capabilities = R"({"native_sample_rate":16000,"languages":[],"translate_target_languages":[],)"
                                     R"("max_timestamp_kind":"Word","supports_language_detect":false,"supports_translate":false,)"
                                     R"("supports_streaming":false,"supports_spec_decode":false,"max_audio_ms":1})";
    struct Case {
        std::string section;
        std::string error;
    };
    // 2147483648 is 2^31, one more than an i32 holds. The last three cases also fix the position:
    // a segment has eight members, so the ninth value of the array, the 8 at column 47, is already
    // trailing.
    Case const cases[] = {
        { R"("Error")", "invalid type: unit variant, expected newtype variant" },
        { R"("Hello")", "invalid type: unit variant, expected struct variant" },
        { R"("Bye")", "unknown variant `Bye`, expected one of `Hello`, `Loaded`, `Transcript`, `Fed`, `Finalized`, `Ok`, `Error`, `BackendError`" },
        { R"({"Fed":{"text":null}})", "missing field `update`" },
        { R"({"Finalized":{"update":{}}})", "missing field `text`" },
        { R"({"Error":null})", "invalid type: null, expected a string" },
        { R"({"Transcript":{"timestamp_kind":"word"}})", "unknown variant `word`, expected one of `None`, `Auto`, `Segment`, `Word`, `Token`" },
        { R"({"Transcript":{"words":[{"t0_ms":1,"t0_ms":1}]}})", "duplicate field `t0_ms`" },
        { R"({"Transcript":{"segments":[{"n_words":2147483648}]}})", "invalid value: integer `2147483648`, expected i32" },
        { R"({"Transcript":{"segments":[{"n_words":1.5}]}})", "invalid type: floating point `1.5`, expected i32" },
        { R"({"Hello":{"devices":[{"name":"a","description":"","kind":"k","device_type":"Npu","memory_total":1,"key":"x"}]}})",
            "unknown variant `Npu`, expected one of `Cpu`, `Gpu`, `Igpu`, `Accel`, `Unknown`" },
        { R"({"Hello":{"devices":[{"name":"a","description":"","kind":"k","device_type":"Cpu","key":"x"}]}})", "missing field `memory_total`" },
        { R"({"Hello":{"devices":[{"name":"a","description":"","kind":"k","device_type":"Cpu","memory_total":1,"index":-1,"key":"x"}]}})",
            "invalid value: integer `-1`, expected u64" },
        { R"({"Loaded":{"arch":"","variant":"","backend":"","device":"","capabilities":)" + capabilities + "}}", "missing field `on_gpu`" },
        { R"({"Loaded":["a","b"]})", "invalid length 2, expected struct LoadedInfo with 9 elements" },
        { R"({"Ok":null,"Error":"x"})", "expected value" },
        { R"("Ok"x)", "trailing characters" },
        { R"({"Transcript":{"segments":[{"n_words":1.5}]}})", "invalid type: floating point `1.5`, expected i32 at line 1 column 41" },
        { R"({"Loaded":["a","b"]})", "invalid length 2, expected struct LoadedInfo with 9 elements at line 1 column 19" },
        { R"({"Transcript":{"segments":[[1,2,3,4,5,6,"t",7,8]]}})", "trailing characters at line 1 column 47" },
    };
    for (auto const& c : cases) {
        // Only part of the message is compared, so a case may give the reason alone or the reason
        // with its position.
        auto result = parse_worker_response(c.section);
        ASSERT_FALSE(result) << c.section;
        EXPECT_THAT(result.error().message(), HasSubstr(c.error)) << c.section;
    }
}

TEST(ResponseDebugText, NamesTheVariantAndItsFields)
{
    DeviceInfo gpu { "G", "", "vk", DeviceType::Gpu, std::nullopt, 8, 0, "k" };
    // This form is for reading by people, not for the pipe: optional values show as `Some(...)` or
    // `None`, type names are written out, and a NaN stays `NaN` where the JSON has null.
    EXPECT_EQ(debug_text(HelloResponse { std::vector<DeviceInfo> { gpu } }),
        R"(Hello { devices: Some([DeviceInfo { name: "G", description: "", kind: "vk", device_type: Gpu, device_id: None, memory_total: 8, index: Some(0), key: "k" }]) })");
    EXPECT_EQ(debug_text(OkResponse {}), "Ok");
    EXPECT_EQ(debug_text(ErrorResponse { "a \"b\"" }), R"(Error("a \"b\""))");
    EXPECT_THAT(debug_text(TranscriptResponse { sample_transcript() }),
        HasSubstr(R"(timings: Timings { load_ms: 1.5, mel_ms: 0.0, encode_ms: NaN, decode_ms: 2.0 } }))"));
    EXPECT_EQ(debug_text(FedResponse {}),
        "Fed { update: StreamUpdate { result_changed: false, is_final: false, revision: 0, input_received_ms: 0, "
        "audio_committed_ms: 0, buffered_ms: 0, committed_changed: false, tentative_changed: false }, text: None }");
}

// Frames read back from a real pipe.
class PipeFrames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
    void TearDown() override
    {
        close(fds[0]);
        // Closed only if write_and_close has not done so: the -1 it leaves prevents a second close
        // of a number that may by then belong to another descriptor.
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // Closing the write end is what lets the reader see an end of input instead of waiting.
    // Nothing reads while this writes, so the bytes must fit into the pipe's buffer, or the test
    // would hang.
    void write_and_close(std::string const& bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] { -1, -1 };
};

// The bytes in the machine's own order, which agrees with the frame format on little-endian
// machines.
std::string u32(std::uint32_t value) { return std::string(reinterpret_cast<char const*>(&value), 4); }

TEST_F(PipeFrames, ReaderChecksLengthsBeforeReading)
{
    // Two frames and the start of a third: audio of 8 bytes, which is two samples; audio of 6
    // bytes, which is no whole number of them; and a length one over the limit with nothing after
    // it.
    write_and_close(u32(2) + "{}" + u32(8) + std::string(8, '\0') + u32(2) + "{}" + u32(6) + "123456" + u32(1073741825));
    FrameReader reader(fds[0]);
    // The outer star takes the result, the inner one the optional length, which is empty when the
    // input ends before a frame.
    EXPECT_EQ(**reader.read_frame_start(), 2u);
    EXPECT_EQ(*reader.read_frame_section(2), "{}");
    EXPECT_EQ(reader.read_audio_section(*reader.read_length())->size(), 2u);
    ASSERT_TRUE(reader.read_frame_start());
    ASSERT_TRUE(reader.read_frame_section(2));
    EXPECT_EQ(reader.read_audio_section(*reader.read_length()).error().message(), "PCM section is not a whole number of f32s");
    // This header is found only if the six refused audio bytes were taken out of the pipe. Left
    // there, `1234` would be read as a length of 875770417, which is under the limit and would
    // pass.
    EXPECT_EQ(reader.read_frame_start().error().message(), "frame section too large: 1073741825");
}

TEST_F(PipeFrames, EndAtAFrameBoundaryIsCleanAndInsideALengthIsNot)
{
    // One whole frame with an empty audio section, then two of the four bytes of the next length.
    write_and_close(u32(2) + "{}" + u32(0) + "\x01\x02");
    FrameReader reader(fds[0]);
    ASSERT_TRUE(reader.read_frame_start());
    ASSERT_TRUE(reader.read_frame_section(2));
    ASSERT_TRUE(reader.read_length());
    EXPECT_EQ(reader.read_frame_start().error().message(), "unexpected end of input");

    int clean[2];
    ASSERT_EQ(pipe(clean), 0);
    close(clean[1]);
    FrameReader empty(clean[0]);
    // No error but also no length: this is how a reader learns that the other side has finished.
    auto start = empty.read_frame_start();
    ASSERT_TRUE(start);
    EXPECT_FALSE(*start);
    close(clean[0]);
}

// A header may claim up to 1 GiB; the reader's storage follows the bytes that really come.
TEST_F(PipeFrames, SectionStorageFollowsWhatArrivesNotWhatTheHeaderClaims)
{
    std::uint32_t const claimed = 1u << 30;
    // The claim is exactly the limit, so it passes the length check. The reader takes all that
    // follows as part of the first section, 81 bytes in total, and then meets the end; the audio
    // section therefore needs a pipe of its own below.
    write_and_close(u32(claimed) + "{\"Run\":" + u32(2) + "{}" + u32(claimed) + std::string(64, '\x01'));
    FrameReader reader(fds[0]);
    EXPECT_EQ(**reader.read_frame_start(), claimed);
    // Reset after the header is read, so that the figure covers the section's storage alone. A
    // reader that trusted the header would ask for 1073741824 bytes at once.
    g_largest_allocation = 0;
    EXPECT_EQ(reader.read_frame_section(claimed).error().message(), "unexpected end of input");
    EXPECT_LE(g_largest_allocation.load(), kSectionFirstStepBytes + 1); // and a string's terminator

    int audio_pipe[2];
    ASSERT_EQ(pipe(audio_pipe), 0);
    std::string const audio_frame = u32(2) + "{}" + u32(claimed) + std::string(64, '\x01');
    ASSERT_EQ(write(audio_pipe[1], audio_frame.data(), audio_frame.size()), ssize_t(audio_frame.size()));
    close(audio_pipe[1]);
    FrameReader audio_reader(audio_pipe[0]);
    ASSERT_TRUE(audio_reader.read_frame_start());
    ASSERT_TRUE(audio_reader.read_frame_section(2));
    auto const audio_length = audio_reader.read_length();
    ASSERT_TRUE(audio_length);
    g_largest_allocation = 0;
    EXPECT_EQ(audio_reader.read_audio_section(*audio_length).error().message(), "unexpected end of input");
    EXPECT_LE(g_largest_allocation.load(), kSectionFirstStepBytes + 1); // and a string's terminator
    close(audio_pipe[0]);
}

// Long sections arrive in pieces of any size; samples split between pieces read back whole, also
// past the first step of the storage.
TEST_F(PipeFrames, LongSectionsReadBackExactlyFromUnevenWrites)
{
    // 300003 samples more than the first step holds, so the storage has to grow at least once
    // while samples are arriving, and what was read before must survive the move.
    std::vector<float> samples(kSectionFirstStepBytes / 4 + 300003);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i) * 0.25f - 7.0f;
    std::string const json(100000, ' ');
    std::string frame = u32(std::uint32_t(json.size())) + json + u32(std::uint32_t(samples.size() * 4));
    frame.append(reinterpret_cast<char const*>(samples.data()), samples.size() * 4);
    // The frame is larger than a pipe's usual buffer, so writing has to go on while the main
    // thread reads; on one thread the write would block for ever.
    std::thread writer([&] {
        for (std::size_t at = 0; at < frame.size();) {
            // 4099 is 4 * 1024 + 3, so the cuts drift through the four bytes of a sample and most
            // pieces end inside one.
            auto const piece = std::min<std::size_t>(4099, frame.size() - at);
            ASSERT_EQ(write(fds[1], frame.data() + at, piece), ssize_t(piece));
            at += piece;
        }
        close(fds[1]);
        // Set in the writer thread but read again only in TearDown, after the join, so the two
        // accesses cannot meet.
        fds[1] = -1;
    });
    FrameReader reader(fds[0]);
    auto const length = reader.read_frame_start();
    ASSERT_TRUE(length && *length);
    EXPECT_EQ(*reader.read_frame_section(**length), json);
    auto const read = reader.read_audio_section(*reader.read_length());
    // Joined before the assertions below: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    writer.join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::vector<float>(read->begin(), read->end()), samples);
    auto const end = reader.read_frame_start();
    ASSERT_TRUE(end);
    // The writer closed its end right after the last sample, so a clean end here also shows that
    // the audio section took neither too few bytes nor too many.
    EXPECT_FALSE(*end);
}

}
