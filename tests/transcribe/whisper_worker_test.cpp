// whisper.cpp through the real `korvid --transcribe-worker`: devices, load, runs on the package's
// speech sample, refusals, and a model that crashes whisper.cpp's CPU encoder.

#include "support/build_paths.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "fixtures.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_process.hpp"
#include "whisper_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace korvid::engine_supervisor::protocol;
namespace process = korvid::platform::process;
using ::testing::HasSubstr;

using korvid::testing::expect;

// Always on the CPU, whatever this machine offers.
class Worker : public korvid::testing::WorkerProcess {
public:
    // The flag keeps the device list to a single CPU entry, which is why the hello check below can
    // ask for exactly one device on a machine that has a GPU.
    Worker() : WorkerProcess({ .arguments = { "--cpu-only" } }) {}
};

class WhisperWorker : public ::testing::Test {
protected:
    // Runs once before the tests, which share the samples and the tiny model without changing
    // them. A failed ASSERT returns at once, so when the speech sample is too short tiny.bin is
    // not written either.
    static void SetUpTestSuite()
    {
        s_dir = new korvid::testing::TempDir;
        s_jfk = new std::vector<float>(transcribe::fixtures::jfk_samples(s_dir->path()));
        // The bound is 160000 samples, ten seconds at 16 kHz.
        ASSERT_GT(s_jfk->size(), 16000u * 10) << "the speech sample (kept by scripts/setup.sh) could not be decoded";
        transcribe::fixtures::write_whisper_model(s_dir->path() / "tiny.bin");
    }
    static void TearDownTestSuite()
    {
        delete s_jfk;
        delete s_dir;
    }
    static std::string tiny() { return (s_dir->path() / "tiny.bin").string(); }

    static inline korvid::testing::TempDir* s_dir { nullptr };
    static inline std::vector<float>* s_jfk { nullptr };
};

TEST_F(WhisperWorker, HelloLoadAndRunsOnSpeech)
{
    Worker worker;
    // The device list is optional in the answer. An absent one becomes an empty vector, so it
    // shows up as a failed size check rather than an access to nothing.
    auto const devices = expect<HelloResponse>(worker.ask(HelloRequest { true })).devices.value_or(std::vector<DeviceInfo> {});
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_type, DeviceType::Cpu);
    EXPECT_EQ(devices[0].kind, "cpu");
    EXPECT_GT(devices[0].memory_total, 0u);

    auto const loaded = expect<LoadedResponse>(worker.ask(LoadRequest { tiny(), Backend::Auto, {} })).info;
    EXPECT_EQ(loaded.arch, "whisper");
    EXPECT_EQ(loaded.backend, "CPU");
    EXPECT_FALSE(loaded.on_gpu);
    EXPECT_EQ(loaded.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(loaded.capabilities.languages.size(), 99u);
    EXPECT_EQ(loaded.capabilities.translate_target_languages, std::vector<std::string> { "en" });
    EXPECT_EQ(loaded.capabilities.max_timestamp_kind, TimestampKind::Token);
    EXPECT_TRUE(loaded.capabilities.supports_language_detect);
    EXPECT_FALSE(loaded.capabilities.supports_streaming);
    EXPECT_TRUE(loaded.supports_initial_prompt);
    EXPECT_TRUE(loaded.supports_vocabulary);

    auto const& audio = *s_jfk;
    // The length in whole milliseconds, rounded down: 176000 samples would give 11000. The signed
    // type matches the segment times it is compared with.
    std::int64_t const span_ms = std::int64_t(audio.size()) * 1000 / 16000;
    // Random weights make every decode look unsure; no fallback temperatures keep the runs short.
    RunOptions automatic;
    automatic.language = "auto";
    // The optional whisper block has to be filled before the next line can reach into it.
    automatic.whisper = WhisperRunOptions {};
    automatic.whisper->temperature_inc = 0.0f;
    // Copied after the whisper block is set, so the translate run inherits the zero temperature
    // step as well.
    RunOptions translate = automatic;
    translate.language = "es";
    translate.task = Task::Translate;
    translate.whisper->temperature = 0.0f;
    for (auto const& options : { automatic, translate }) {
        auto const transcript = expect<TranscriptResponse>(worker.ask(RunRequest { options }, audio)).transcript;
        ASSERT_TRUE(transcript.language.has_value());
        // With random weights the detected language can't be predicted, so for "auto" the test
        // asks just that one is reported. A language given by name must come back unchanged.
        if (options.language != "auto") {
            EXPECT_EQ(transcript.language, options.language);
        }
        EXPECT_EQ(transcript.timestamp_kind, TimestampKind::Token);
        ASSERT_FALSE(transcript.segments.empty());
        ASSERT_EQ(transcript.speaker_segments.size(), 1u);
        // NaN is unequal to itself, so an equality check could not pass here.
        EXPECT_TRUE(std::isnan(transcript.speaker_segments[0].p));
        for (auto const& segment : transcript.segments) {
            EXPECT_LE(0, segment.t0_ms);
            EXPECT_LE(segment.t0_ms, segment.t1_ms);
            EXPECT_LE(segment.t1_ms, span_ms);
        }
        int tokens_in_words = 0;
        for (auto const& word : transcript.words) {
            EXPECT_FALSE(word.text.empty());
            EXPECT_LE(word.t0_ms, word.t1_ms);
            // The cast turns a negative index into a huge number, so this one comparison catches
            // both ends of the range.
            EXPECT_LT(std::size_t(word.seg_index), transcript.segments.size());
            tokens_in_words += word.n_tokens;
        }
        // The words' token counts must add up to the transcript's tokens, so a token dropped or
        // counted twice while grouping words breaks the equality.
        EXPECT_EQ(std::size_t(tokens_in_words), transcript.tokens.size());
        EXPECT_GT(transcript.timings.encode_ms, 0.0f);
    }

    // Sent while a model is loaded, so the refusal is about streaming itself. The worker has to
    // survive it, because the next request goes to the same process.
    auto const stream = worker.ask(StreamBeginRequest {});
    EXPECT_THAT(expect<ErrorResponse>(stream).message, HasSubstr("streaming not supported (status 15)"));

    auto const other = s_dir->path() / "notes.bin";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // worker opens it.
    std::ofstream(other) << "neither GGUF nor ggml\n";
    auto const refused = worker.ask(LoadRequest { other.string(), Backend::Auto, {} });
    EXPECT_THAT(expect<ErrorResponse>(refused).message,
        HasSubstr("Failed to load model: model load failed: load " + other.string() + ": unreadable model file (status 4)"));
    // Two refused requests must not spoil the ending: not killed by a signal, exit code 0.
    EXPECT_EQ(worker.finish(), (process::ExitStatus { false, 0 })) << worker.errors();
}

// whisper.cpp's CPU encoder aborts on an all-f32 model: a plain crash of the worker, with no
// debugger started for a backtrace.
TEST_F(WhisperWorker, AnEncoderAbortIsAPlainWorkerCrash)
{
    auto const path = s_dir->path() / "f32.bin";
    transcribe::fixtures::write_whisper_model(path, { .all_f32 = true });
    Worker worker;
    // Loading has to succeed, so that the crash can be put down to the run that follows.
    expect<LoadedResponse>(worker.ask(LoadRequest { path.string(), Backend::Auto, {} }));
    auto const answer = worker.ask(RunRequest {}, *s_jfk);
    // Collects the exit status before the checks, which read both it and the worker's error
    // output.
    auto const status = worker.finish();
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(status.signaled) << "exit code " << status.value << "\n" << worker.errors();
    EXPECT_THAT(worker.errors(), ::testing::Not(HasSubstr("gdb")));
}

}
