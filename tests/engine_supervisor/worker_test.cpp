// The real `korvid --transcribe-worker` driven through its pipes.

#include "support/build_paths.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "fixtures.hpp"
#include "platform/process/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace korvid::engine_supervisor::protocol;
namespace process = korvid::platform::process;
using ::testing::HasSubstr;

std::string const kKorvid = std::string(korvid::testing::binary_dir()) + "/korvid";

// Returns the frame as a string, built with an explicit size so that zero bytes in the lengths and
// samples survive. The result of build_frame is dereferenced unchecked, so pass only input that it
// can frame.
std::string frame_bytes(std::string_view json, std::span<float const> samples = {})
{
    auto frame = build_frame(json, samples);
    return std::string(reinterpret_cast<char const*>(frame->data()), frame->size());
}

using korvid::testing::expect;
using korvid::testing::is;
using korvid::testing::request_bytes;

// A worker with the engine's test switches and its debug log.
class Worker : public korvid::testing::WorkerProcess {
public:
    // The test items are a comma-separated list handed over in the environment, such as extra
    // devices or a failing backend start. The debug level is needed by the hello test, which looks
    // for a DEBUG line in the worker's errors.
    explicit Worker(std::string test_items = {}, std::vector<std::string> extra_arguments = {})
        : WorkerProcess({ .arguments = std::move(extra_arguments),
              .environment = { { "KORVID_TRANSCRIBE_TEST", std::move(test_items) }, { "VESKO_TRANSCRIBE_WORKER_LOG", "debug" } } })
    {
    }
};

// Also checks the kind of response: a BackendErrorResponse is a different type and has to be read
// with expect directly.
std::string error_text(std::optional<Response> const& response) { return expect<ErrorResponse>(response).message; }

// Workers are locals of the test bodies, so they are destroyed before the fixture's directory that
// holds their model files.
class WorkerProcess : public ::testing::Test {
protected:
    // The counter gives each call its own file, model0.gguf, then model1.gguf, so a later call
    // does not overwrite a model that a worker has already loaded.
    std::string model(transcribe::fixtures::ModelOptions const& options = {})
    {
        auto const path = dir / ("model" + std::to_string(count++) + ".gguf");
        transcribe::fixtures::write_model(path, options);
        return path.string();
    }
    korvid::testing::TempDir dir;
    int count { 0 };
};

TEST_F(WorkerProcess, HelloListsDevicesOnlyWhenAsked)
{
    // The items take the device numbers after the CPU: gpu is 1, hole is 2 and accel is 3.
    Worker worker("gpu,hole,accel");
    // A list that was not asked for is absent, which differs from an empty list.
    EXPECT_EQ(expect<HelloResponse>(worker.ask(HelloRequest { false })).devices, std::nullopt);
    auto const devices = expect<HelloResponse>(worker.ask(HelloRequest { true })).devices.value_or(std::vector<DeviceInfo> {});
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].device_type, DeviceType::Cpu);
    EXPECT_EQ(devices[0].index, 0u);
    EXPECT_EQ(devices[0].key, R"(["cpu","name","CPU"])");
    EXPECT_EQ(devices[1].device_type, DeviceType::Gpu);
    EXPECT_EQ(devices[1].key, R"(["test","id","test-gpu-0"])");
    EXPECT_EQ(devices[2].index, 3u); // device number 2 gives no device
    EXPECT_EQ(devices[2].device_type, DeviceType::Accel);
    auto const status = worker.finish();
    EXPECT_EQ(status, (process::ExitStatus { false, 0 }));
    // The match stops at 0x, so the value of the mask is left open.
    EXPECT_THAT(worker.errors(), HasSubstr("\x01" "DEBUG\tkorvid_app_lib::engine_supervisor::worker\tzidurododa.daz allowed backends: 0x"));
}

TEST_F(WorkerProcess, CpuOnlyWorkerSeesNoTestDevices)
{
    Worker worker("gpu", { "--cpu-only" });
    // The same "gpu" item that adds a device in the test above has no effect here; the CPU is what
    // remains.
    auto const devices = expect<HelloResponse>(worker.ask(HelloRequest { true })).devices;
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 1u);
}

TEST_F(WorkerProcess, LoadAndRunRecogniseSynthesizedAudio)
{
    Worker worker;
    // A run before any load gets an error reply, and the worker goes on to serve the load that
    // follows.
    EXPECT_EQ(error_text(worker.ask(RunRequest {})), "no model loaded");
    auto const loaded = expect<LoadedResponse>(worker.ask(LoadRequest { model(), Backend::Auto, DeviceSelector {} })).info;
    EXPECT_EQ(loaded.arch, "tone");
    EXPECT_EQ(loaded.backend, "CPU");
    EXPECT_FALSE(loaded.on_gpu);
    EXPECT_TRUE(loaded.capabilities.supports_streaming);
    EXPECT_EQ(loaded.capabilities.languages, (std::vector<std::string> { "en", "de" }));

    // Each string becomes one segment and the texts are joined with a space, giving two segments
    // and 2 + 2 words. The #de# prefix sets the language that is reported and does not appear in
    // the text.
    auto audio = transcribe::fixtures::tone_audio(std::vector<std::string> { "#de#guten morgen", "zweiter satz" });
    auto const transcript = expect<TranscriptResponse>(worker.ask(RunRequest {}, audio)).transcript;
    EXPECT_EQ(transcript.text, "guten morgen zweiter satz");
    EXPECT_EQ(transcript.language, "de");
    EXPECT_EQ(transcript.segments.size(), 2u);
    EXPECT_EQ(transcript.words.size(), 4u);
    EXPECT_EQ(transcript.timestamp_kind, TimestampKind::Token);

    RunRequest french;
    // The model lists en and de, so fr is refused by the engine. The refusal is an ordinary reply,
    // and the worker still ends with code 0.
    french.options.language = "fr";
    EXPECT_THAT(error_text(worker.ask(french, audio)),
        "unsupported request: run: unsupported language (status 10)");
    EXPECT_EQ(worker.finish(), (process::ExitStatus { false, 0 }));
}

TEST_F(WorkerProcess, LoadFailuresLeaveNoModel)
{
    Worker worker("accel");
    // A model is loaded first so that the first failing load has something to drop: the run after
    // it must find no model, not the old one.
    ASSERT_TRUE(is<LoadedResponse>(worker.ask(LoadRequest { model(), Backend::Cpu, {} })));
    struct Case {
        LoadRequest request;
        std::string expected;
    };
    // With one test item, device 0 is the CPU and 1 is the accelerator, which exists but cannot
    // hold a model. Index 7 is beyond the list and gets a different message.
    Case const cases[] = {
        { { (dir / "none.gguf").string(), Backend::Auto, {} },
            "Failed to load model: model file not found: load " + (dir / "none.gguf").string()
                + ": model file not found (status 3)" },
        { { model(), Backend::Auto, DeviceSelector::by_index(7) }, "No compute device with index 7 (see --list-devices)" },
        { { model(), Backend::Auto, DeviceSelector::by_index(1) }, "Device index 1 (test) cannot host a model" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(error_text(worker.ask(c.request)), c.expected);
        EXPECT_EQ(error_text(worker.ask(RunRequest {})), "no model loaded");
    }
    // A key that no GPU has falls back to the engine's choice.
    auto const loaded = worker.ask(LoadRequest { model(), Backend::Auto, DeviceSelector::by_key(R"(["cpu","name","CPU"])") });
    EXPECT_TRUE(is<LoadedResponse>(loaded));
    worker.finish();
    EXPECT_THAT(worker.errors(), HasSubstr("is no longer available; using automatic device selection"));
}

TEST_F(WorkerProcess, LiveStreamServesFeedFinalizeAndReset)
{
    Worker worker;
    ASSERT_TRUE(is<LoadedResponse>(worker.ask(LoadRequest { model(), Backend::Auto, {} })));
    EXPECT_EQ(error_text(worker.ask(FeedRequest {})), "no active stream");
    EXPECT_EQ(error_text(worker.ask(FinalizeRequest {})), "no active stream");

    ASSERT_TRUE(is<OkResponse>(worker.ask(StreamBeginRequest {})));
    // A run is refused while a stream is open, and the refusal leaves the stream usable for the
    // feeds below.
    EXPECT_EQ(error_text(worker.ask(RunRequest {})), "a stream is active; finalize or reset it first");
    auto const audio = transcribe::fixtures::tone_audio("#en#hello stream");
    std::size_t const piece = audio.size() / 3;
    std::string committed;
    for (int i = 0; i < 3; ++i) {
        // The last part takes the remainder of the division, so no sample is lost: 100 samples
        // would go out as 33, 33 and 34.
        std::span<float const> part(audio.data() + piece * std::size_t(i), i == 2 ? audio.size() - 2 * piece : piece);
        auto const fed = expect<FedResponse>(worker.ask(FeedRequest {}, part));
        // The text is sent just when the committed or the tentative part changed, so an absent
        // text means nothing new.
        EXPECT_EQ(fed.text.has_value(), fed.update.committed_changed || fed.update.tentative_changed);
        if (fed.text) {
            // Committed text may grow at its end but must keep what was committed before. The
            // first comparison is with an empty string and holds for any text.
            EXPECT_TRUE(fed.text->committed.starts_with(committed)) << "committed text never changes: " << committed << " -> " << fed.text->committed << " / " << fed.text->tentative;
            committed = fed.text->committed;
        }
    }
    EXPECT_FALSE(committed.empty());
    // A feed without samples is valid on an open stream and commits nothing.
    auto const empty_feed = expect<FedResponse>(worker.ask(FeedRequest {}));
    EXPECT_FALSE(empty_feed.update.committed_changed);
    // The flag asks for the language in the reply; with false, further down, the language is
    // absent.
    auto const final = expect<FinalizedResponse>(worker.ask(FinalizeRequest { true }));
    EXPECT_EQ(final.text.full, "hello stream");
    EXPECT_EQ(final.language, "en");
    EXPECT_TRUE(final.update.is_final);
    // Finalizing closes the stream, so a feed now fails as it did before the first begin.
    EXPECT_EQ(error_text(worker.ask(FeedRequest {})), "no active stream");

    ASSERT_TRUE(is<OkResponse>(worker.ask(StreamBeginRequest {})));
    worker.ask(FeedRequest {}, audio);
    auto const without_language = expect<FinalizedResponse>(worker.ask(FinalizeRequest { false }));
    EXPECT_EQ(without_language.language, std::nullopt);
    ASSERT_TRUE(is<OkResponse>(worker.ask(StreamBeginRequest {})));
    // Reset drops the stream without a final result and keeps the model, so the plain run after it
    // works at once.
    EXPECT_TRUE(is<OkResponse>(worker.ask(StreamResetRequest {})));
    EXPECT_TRUE(is<TranscriptResponse>(worker.ask(RunRequest {}, audio)));
    EXPECT_EQ(worker.finish(), (process::ExitStatus { false, 0 }));
}

TEST_F(WorkerProcess, EngineFailuresBecomeErrorOrBackendErrorResponses)
{
    transcribe::fixtures::ModelOptions faulty;
    // Each fault makes one engine call return the given status: 8 for run and 13 for feed. The
    // numbers come back in the messages below.
    faulty.faults = "run=8,feed=13";
    Worker worker;
    ASSERT_TRUE(is<LoadedResponse>(worker.ask(LoadRequest { model(faulty), Backend::Auto, {} })));
    // Status 8 is answered with its own response type, while status 13 below comes as a plain
    // error.
    EXPECT_EQ(expect<BackendErrorResponse>(worker.ask(RunRequest {})).message,
        "backend error: run: compute back end failed (status 8)");
    ASSERT_TRUE(is<OkResponse>(worker.ask(StreamBeginRequest {})));
    EXPECT_EQ(error_text(worker.ask(FeedRequest {})), "operation aborted: stream feed: aborted (status 13)");
    EXPECT_TRUE(is<FinalizedResponse>(worker.ask(FinalizeRequest {}))); // the stream stayed open
    RunRequest nul;
    // The explicit length keeps the zero byte, where a plain literal would stop after "a". The
    // model still fails each run with status 8, so this reply shows that the prompt is checked
    // before the engine runs. The position counts from zero.
    nul.options.prompt = std::string("a\0b", 3);
    EXPECT_EQ(error_text(worker.ask(nul)),
        "string contains an interior NUL byte: nul byte found in provided data at position: 1");
}

TEST_F(WorkerProcess, NonFiniteValuesTravelAsNullAndReadBackAsNaN)
{
    transcribe::fixtures::ModelOptions faulty;
    // JSON has no NaN or infinity, so such numbers are written as null, and the reader turns null
    // back into NaN.
    faulty.faults = "run=nan";
    Worker worker;
    worker.ask(LoadRequest { model(faulty), Backend::Auto, {} });
    auto const transcript = expect<TranscriptResponse>(worker.ask(RunRequest {}, transcribe::fixtures::tone_audio("ok")))
                                .transcript;
    EXPECT_EQ(transcript.text, "ok");
    // The lists must be checked before their first elements are read, since an empty one would
    // make the access undefined.
    ASSERT_FALSE(transcript.tokens.empty());
    EXPECT_TRUE(std::isnan(transcript.tokens[0].p));
    EXPECT_TRUE(std::isnan(transcript.timings.encode_ms)); // infinity is not finite either
    ASSERT_FALSE(transcript.speaker_segments.empty());
    EXPECT_TRUE(std::isnan(transcript.speaker_segments[0].p));
}

TEST_F(WorkerProcess, FailedBackendStartIsReportedToEveryHello)
{
    // The backend start fails with status 8, yet the worker stays up and reports it as an error
    // reply to the hello.
    Worker worker("init=8");
    EXPECT_EQ(error_text(worker.ask(HelloRequest { false })),
        "Failed to initialize zidurododa.daz backends: backend error: init_backends_default: compute back end failed "
        "(status 8)");
}

TEST_F(WorkerProcess, FailedCpuOnceStartFailsOnlyLoads)
{
    // With @cpu the fault spares the start that hello depends on and hits the one made for the
    // load. The hello after the failed load shows that the failure does not spread.
    Worker worker("init=8@cpu");
    expect<HelloResponse>(worker.ask(HelloRequest { false }));
    EXPECT_EQ(error_text(worker.ask(LoadRequest { model(), Backend::Auto, {} })),
        "Failed to load model: native library version mismatch: init_backends_with: compute back end failed (status 8)");
    expect<HelloResponse>(worker.ask(HelloRequest { false }));
}

TEST_F(WorkerProcess, FramesArriveBackToBackAndHelloIgnoresAudio)
{
    Worker worker;
    float const two[] = { 0.5f, -0.5f };
    // All three frames go out in one write, so the worker has to find their borders from the
    // lengths and answer in order. The first carries samples that hello does not use, and the
    // third has spaces and a newline around its JSON, which are accepted.
    worker.send_raw(request_bytes(HelloRequest { false }, two) + request_bytes(HelloRequest { true })
        + frame_bytes("  \"Feed\" \n"));
    EXPECT_FALSE(expect<HelloResponse>(worker.next()).devices);
    EXPECT_TRUE(expect<HelloResponse>(worker.next()).devices);
    EXPECT_EQ(error_text(worker.next()), "no active stream");
}

TEST(WorkerInput, BadFramesEndTheWorkerWithTheirMessage)
{
    // Gives the four bytes of a section length in the byte order of the host.
    auto const length = [](std::uint32_t value) { return std::string(reinterpret_cast<char const*>(&value), 4); };
    struct Case {
        char const* name;
        std::string input;
        int exit_code;
        std::string message; // in "Protocol read failed: {}"; empty: nothing logged
    };
    // A frame is a length, the JSON, a second length and the samples. The hello JSON has 32 bytes,
    // so cutting at 36 keeps it with its length, and a sample section of 6 bytes, not a multiple
    // of 4, is put behind it. The size limit is 2^30 = 1073741824 bytes, so one more is refused
    // from the length alone. Cutting the Feed frame at 7 leaves 3 of its 6 JSON bytes.
    Case const cases[] = {
        { "empty input", "", 0, "" },
        { "two bytes of a length", std::string("\x05\x00", 2), 1, "unexpected end of input" },
        { "section one byte too large", length(1073741825), 1, "frame section too large: 1073741825" },
        { "audio not whole floats", frame_bytes(R"({"Hello":{"list_devices":false}})").substr(0, 36) + length(6) + "123456",
            1, "PCM section is not a whole number of f32s" },
        { "trailing characters", frame_bytes(R"("Feed"x)"), 1, "trailing characters at line 1 column" },
        { "unknown request", frame_bytes(R"("Bye")"), 1,
            "unknown variant `Bye`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, `StreamReset`" },
        { "input ends inside a frame", frame_bytes(R"("Feed")").substr(0, 7), 1, "unexpected end of input" },
    };
    for (auto const& c : cases) {
        // Each case needs a fresh process because a bad frame ends the worker. Input that ends
        // before any frame starts is a normal end with code 0.
        auto const outcome = korvid::testing::run_program(kKorvid, { "--transcribe-worker" }, {}, c.input);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        if (c.message.empty())
            EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("Protocol read failed"))) << c.name;
        else
            EXPECT_THAT(outcome.err, HasSubstr("\x01" "ERROR\tkorvid_app_lib::engine_supervisor::worker\tProtocol read failed: " + c.message)) << c.name;
        // Standard output carries the response frames, so a bad frame must leave it empty: the
        // error goes to the log, not into a reply.
        EXPECT_EQ(outcome.out, "") << c.name;
    }
}

}
