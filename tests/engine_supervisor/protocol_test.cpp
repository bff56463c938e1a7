// The worker protocol's frames and JSON forms.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unistd.h>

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
    begin.stream.family = ParakeetStreamOptions {};
    RunRequest whisper;
    whisper.options.whisper = WhisperRunOptions {};
    whisper.options.whisper->temperature = std::nanf("");
    whisper.options.whisper->temperature_inc = 0.1f;

    struct Case {
        Request request;
        std::string expected;
    };
    std::string const run_options = R"({"task":"Transcribe","timestamps":"Segment","pnc":"Default","itn":"Default",)"
                                    R"("diarize":"Default","language":null,"target_language":null,"keep_special_tags":false,)"
                                    R"("spec_k_drafts":-1,"family":null,"vocabulary":[],"prompt":null,"prefix":null})";
    std::string auto_options = run_options;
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
    for (auto const& c : cases)
        EXPECT_EQ(json_of(c.request), c.expected);
    EXPECT_THAT(json_of(whisper),
        HasSubstr(R"("family":{"Whisper":{"initial_prompt":null,"condition_on_prev_tokens":null,"temperature":null,"temperature_inc":0.1,)"));
}

TEST(RequestFrame, EncodingChecksPathAndAudioLimits)
{
    auto bad_path = encode_request_frame(LoadRequest { "bad\xed\xa0\x80path", Backend::Auto, {} });
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().message(), "failed to encode request: path contains invalid UTF-8 characters");

    // The limit is checked before any sample is touched.
    float one = 0;
    std::span<float const> too_long(&one, (kMaxSectionBytes / 4) + 1);
    auto refused = encode_request_frame(RunRequest {}, too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "failed to encode request: audio too long for one transcription: 279 minutes (limit 279 minutes)");
    char const text[] = "{}";
    auto oversized = build_frame(std::string_view(text, kMaxSectionBytes + 1), {});
    EXPECT_EQ(oversized.error().message(), "frame section too large: 1073741825");

    float const samples[] = { 1.5f, -0.25f };
    auto frame = encode_request_frame(FeedRequest {}, samples);
    ASSERT_TRUE(frame);
    std::string const bytes(reinterpret_cast<char const*>(frame->data()), frame->size());
    EXPECT_EQ(bytes.size(), 4u + 6 + 4 + 8);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x06\x00\x00\x00\"Feed\"", 10));
    EXPECT_EQ(bytes.substr(10, 4), std::string("\x08\x00\x00\x00", 4));
    float decoded[2];
    std::memcpy(decoded, bytes.data() + 14, 8);
    EXPECT_EQ(decoded[0], 1.5f);
    EXPECT_EQ(decoded[1], -0.25f);
    EXPECT_EQ(encode_request_frame(FeedRequest {})->size(), 14u);
}

TEST(RequestReading, FillsDefaultsAndRefusesMalformedSections)
{
    auto run = read_request(R"( {"Run":{"options":{"unknown":{"nested":[1,{"x":2}]}}}} )" "\n");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(std::get<RunRequest>(*run).options, RunOptions {});
    auto begin = read_request(R"({"StreamBegin":{"run":{},"stream":{"commit_policy":"StablePrefix","family":null}}})");
    ASSERT_TRUE(begin);
    EXPECT_EQ(std::get<StreamBeginRequest>(*begin).stream.stable_prefix_agreement_n, 0u);
    EXPECT_EQ(std::get<StreamBeginRequest>(*begin).stream.family, std::nullopt);
    auto whisper = read_request(R"({"Run":{"options":{"family":{"Whisper":{"temperature":1}}}}})");
    ASSERT_TRUE(whisper);
    EXPECT_EQ(std::get<RunRequest>(*whisper).options.whisper->temperature, 1.0f);
    EXPECT_TRUE(read_request(R"({"Feed":null})"));
    auto max_index = read_request(R"({"Load":{"path":"p","backend":"Cpu","device":{"Index":18446744073709551615}}})");
    ASSERT_TRUE(max_index);
    EXPECT_EQ(std::get<LoadRequest>(*max_index).device.index, 18446744073709551615ull);
    EXPECT_TRUE(read_request(R"(["Feed"])").is_error());
    auto array_form = read_request(R"({"Load":["p","Cpu","Auto"]})");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(std::get<LoadRequest>(*array_form).path, "p");

    struct Case {
        std::string section;
        std::string error;
    };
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
    gpu.key = device_identity_key(gpu.kind, gpu.device_id, gpu.name);
    EXPECT_EQ(gpu.key, R"(["vk","name","G\"1"])");
    LoadedInfo loaded { "tone", "base", "CPU", "cpu", false,
        { 16000, { "en" }, {}, TimestampKind::Word, true, false, true, false, 60000 }, false, true, false };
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
        EXPECT_EQ(*read, expected) << text;
    }
    auto const transcript_text = korvid::json::dump(transcript_to_json(sample_transcript()));
    EXPECT_THAT(transcript_text, HasSubstr(R"("p":0.1,)"));
    EXPECT_THAT(transcript_text, HasSubstr(R"("timings":{"load_ms":1.5,"mel_ms":0.0,"encode_ms":null,"decode_ms":2.0})"));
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
    auto device = parse_worker_response(
        R"({"Hello":{"devices":[{"name":"a","description":"","kind":"k","device_type":{"Igpu":null},"memory_total":1,"key":"x"}]}})");
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_FALSE(std::get<HelloResponse>(*device).devices->at(0).index);
    auto float_from_integer = parse_worker_response(R"({"Transcript":{"timings":{"load_ms":2}}})");
    EXPECT_EQ(std::get<TranscriptResponse>(*float_from_integer).transcript.timings.load_ms, 2.0f);

    std::string const capabilities = R"({"native_sample_rate":16000,"languages":[],"translate_target_languages":[],)"
                                     R"("max_timestamp_kind":"Word","supports_language_detect":false,"supports_translate":false,)"
                                     R"("supports_streaming":false,"supports_spec_decode":false,"max_audio_ms":1})";
    struct Case {
        std::string section;
        std::string error;
    };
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
    };
    for (auto const& c : cases) {
        auto result = parse_worker_response(c.section);
        ASSERT_FALSE(result) << c.section;
        EXPECT_THAT(result.error().message(), HasSubstr(c.error)) << c.section;
    }
}

TEST(ResponseDebugText, NamesTheVariantAndItsFields)
{
    DeviceInfo gpu { "G", "", "vk", DeviceType::Gpu, std::nullopt, 8, 0, "k" };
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
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void write_and_close(std::string const& bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] { -1, -1 };
};

std::string u32(std::uint32_t value) { return std::string(reinterpret_cast<char const*>(&value), 4); }

TEST_F(PipeFrames, ReaderChecksLengthsBeforeReading)
{
    write_and_close(u32(2) + "{}" + u32(8) + std::string(8, '\0') + u32(2) + "{}" + u32(6) + "123456" + u32(1073741825));
    FrameReader reader(fds[0]);
    EXPECT_EQ(**reader.read_frame_start(), 2u);
    EXPECT_EQ(*reader.read_frame_section(2), "{}");
    EXPECT_EQ(reader.read_audio_section(*reader.read_length())->size(), 2u);
    reader.read_frame_start();
    reader.read_frame_section(2);
    EXPECT_EQ(reader.read_audio_section(*reader.read_length()).error().message(), "PCM section is not a whole number of f32s");
    EXPECT_EQ(reader.read_frame_start().error().message(), "frame section too large: 1073741825");
}

TEST_F(PipeFrames, EndAtAFrameBoundaryIsCleanAndInsideALengthIsNot)
{
    write_and_close(u32(2) + "{}" + u32(0) + "\x01\x02");
    FrameReader reader(fds[0]);
    reader.read_frame_start();
    reader.read_frame_section(2);
    reader.read_length();
    EXPECT_EQ(reader.read_frame_start().error().message(), "unexpected end of input");

    int clean[2];
    ASSERT_EQ(pipe(clean), 0);
    close(clean[1]);
    FrameReader empty(clean[0]);
    auto start = empty.read_frame_start();
    ASSERT_TRUE(start);
    EXPECT_FALSE(*start);
    close(clean[0]);
}

}
