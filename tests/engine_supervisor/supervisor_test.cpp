// The supervisor with real worker processes running the reference engine.

#include "support/build_paths.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "engine_supervisor/supervisor/worker_process.hpp"
#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace korvid::engine_supervisor;
using namespace korvid::engine_supervisor::protocol;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a launch that runs the real korvid binary, with the test items passed in its environment.
// The hello, load, stream-control and shutdown limits are overwritten whatever the caller passes,
// so only other fields of `timeouts`, such as the run margin and slack, survive. A test that needs
// a shorter hello has to set it on the returned launch.
WorkerLaunch launch_with(std::string test_items, EngineTimeouts timeouts = {})
{
    WorkerLaunch launch;
    launch.executable = std::string(korvid::testing::binary_dir()) + "/korvid";
    launch.environment = { { "KORVID_TRANSCRIBE_TEST", std::move(test_items) } };
    timeouts.hello = 10s;
    timeouts.load = 10s;
    timeouts.stream_control = 10s;
    timeouts.shutdown_grace = 2s;
    launch.timeouts = timeouts;
    return launch;
}

// A run's time-out is the margin times the expected time, plus the slack. With a margin of 0 the
// model's pace drops out and it is exactly 1 s, so a hang is noticed quickly and the log text
// "within 1s" is predictable.
EngineTimeouts short_runs()
{
    EngineTimeouts t;
    t.run_margin = 0; // every run gets the slack alone
    t.run_slack = 1s;
    return t;
}

// Sends one command and blocks until its reply arrives. It makes a one-shot channel, hands the
// sending end to `make_command`, which moves it into the command, and waits on the receiving end.
// T is the whole reply type, so most callers pass a Reply<...>, while UnloadModel answers with a
// bare std::monostate.
template<typename T>
auto ask(EngineHandle const& engine, auto make_command)
{
    auto [sender, receiver] = korvid::utils::OneShot<T>::make();
    engine.send(make_command(std::move(sender)));
    // Generous: a run's own time-out follows the model's measured pace, which a loaded machine
    // slows; a passing ask returns as soon as the reply is there.
    auto reply = receiver.receive_for(240s);
    // The check is non-fatal because this function returns a value, which gtest's ASSERT macros do
    // not allow. A missing reply therefore fails the test here and still needs something to
    // return.
    EXPECT_TRUE(reply.has_value());
    if (reply)
        return std::move(*reply);
    // Types that can be default-constructed come back empty. The others are expected to be replies
    // and get a "no reply" error, which the caller's own checks then print.
    if constexpr (std::is_default_constructible_v<T>)
        return T {};
    else
        return T(korvid::unexpected(ReplyError::failed("no reply")));
}

// `spec` is copied into the command. Capturing by reference is fine because `ask` calls the lambda
// before it returns.
Reply<LoadedInfo> load(EngineHandle const& engine, LoadSpec spec)
{
    return ask<Reply<LoadedInfo>>(engine, [&](auto reply) { return command::LoadModel { std::move(reply), spec }; });
}

// The default generation of 0 is current as long as nothing has been cancelled on this engine.
// After a cancel_in_flight a request that still carries 0 is answered with "cancelled", so later
// requests must read the counter first.
Reply<Transcript> transcribe(EngineHandle const& engine, std::vector<float> samples, std::uint64_t generation = 0)
{
    return ask<Reply<Transcript>>(engine, [&](auto reply) {
        return command::TranscribeSamples { std::move(reply), std::move(samples), RunOptions {}, generation };
    });
}

// Folds both outcomes into one string, so that comparing it with the expected transcript shows the
// worker's error on a mismatch instead of reading a value that is not there.
std::string text_of(Reply<Transcript> const& reply)
{
    if (auto const* error = reply.is_error() ? &reply.error() : nullptr)
        return "error: " + error->display();
    return reply.value().text;
}

bool has_value(auto const& reply) { return reply.has_value(); }

// The counterpart of text_of for expected failures: a success yields "no error", which fails the
// comparison with a readable message.
std::string error_of(auto const& reply)
{
    if (auto const* error = reply.is_error() ? &reply.error() : nullptr)
        return error->display();
    return "no error";
}

// Locals of a test body, such as the engine or the shared state, are destroyed before these
// members. The model files and scripts in `dir` and the log capture therefore outlive the handles
// that use them.
class Supervisor : public ::testing::Test {
protected:
    // Writes a new model file at each call, model0.gguf, then model1.gguf, so a second load in the
    // same test names a different path. Faults given here travel with the model and hit every
    // worker that loads it, unlike those in launch_with, which come from the environment.
    std::string model(std::string faults = {})
    {
        transcribe::fixtures::ModelOptions options;
        options.faults = std::move(faults);
        auto const path = dir / ("model" + std::to_string(count++) + ".gguf");
        transcribe::fixtures::write_model(path, options);
        return path.string();
    }
    // The tag between the two # signs sets the language and the rest is the text the reference
    // engine returns: "#de#live text" transcribes to "live text" with language "de".
    std::vector<float> speech(std::string const& text = "#en#hello there") { return transcribe::fixtures::tone_audio(text); }

    korvid::testing::LogCapture logs;
    korvid::testing::TempDir dir;
    int count { 0 };
};

// The second argument of start_transcription_worker picks a CPU-only worker. The first handshake
// fills the empty device list and the second repeats it, and neither counts as a change. The
// CPU-only one shrinks the list from three entries to one and is logged.
TEST_F(Supervisor, HandshakeStoresDevicesAndLogsOnlyChanges)
{
    EngineShared shared(launch_with("gpu,igpu"));
    auto first = start_transcription_worker(shared, false, true);
    ASSERT_FALSE(failed(first)) << first.error().display();
    ASSERT_TRUE(shared.known_devices);
    // The CPU is listed next to the two devices that the items "gpu" and "igpu" add.
    EXPECT_EQ(shared.known_devices->size(), 3u);
    auto again = start_transcription_worker(shared, false, true);
    EXPECT_THAT(logs.matching("compute devices changed"), IsEmpty());
    auto cpu_only = start_transcription_worker(shared, true, true);
    EXPECT_THAT(logs.matching("compute devices changed"), ElementsAre("transcribe compute devices changed: [CPU (cpu)]"));
    auto quiet = start_transcription_worker(shared, true, false);
    EXPECT_EQ(shared.known_devices->size(), 1u);
    EXPECT_THAT(logs.matching("Started CPU-only transcription worker (pid "), ::testing::SizeIs(2));
}

TEST_F(Supervisor, HelloTimeOutKillsTheWorker)
{
    auto timeouts = launch_with("init=hang");
    // Set after launch_with, which would otherwise put it back to 10 s.
    timeouts.timeouts.hello = 300ms;
    EngineShared shared(timeouts);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_TRUE(failed(started));
    EXPECT_EQ(started.error().display(), "transcription worker did not respond within 300ms");
    EXPECT_THAT(logs.matching("did not answer hello within 300ms; killed it"), ::testing::SizeIs(1));
}

// A program that cannot be executed is reported as a failed start with the system's error text. A
// worker that did start and then ended is reported as crashed, as the tests below show.
TEST_F(Supervisor, MissingExecutableIsASpawnFailure)
{
    WorkerLaunch launch;
    launch.executable = dir / "no-such-korvid";
    EngineShared shared(launch);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_TRUE(failed(started));
    EXPECT_EQ(started.error().display(), "failed to start transcription worker: No such file or directory");
}

TEST_F(Supervisor, WorkerIsTheRunningProgramEvenAfterItsFileWasReplaced)
{
    // The helper moves the replacement over its own file before it starts its worker.
    auto const program = dir / "own-program";
    // The helper overwrites its own executable, so it works on a copy and leaves the built one
    // intact for later runs.
    std::filesystem::copy_file(OWN_PROGRAM_HELPER, program);
    auto const replacement = dir / "replacement";
    // If the worker were started by path, this script would run in its place, print its line and
    // exit with 7 without a handshake. The helper could then not report "started".
    korvid::testing::write_file(replacement, "#!/bin/sh\necho 'a newer version' >&2\nexit 7\n");
    std::filesystem::permissions(replacement, std::filesystem::perms::owner_all);
    auto const outcome = korvid::testing::run_program(program.string(), { replacement.string() }, {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "started\n") << outcome.err;
}

// /bin/false writes nothing, so the diagnosis has the exit code alone. When there is output, its
// last line follows the code after a colon, as in the next test.
TEST_F(Supervisor, WorkerThatEndsAtOnceIsDiagnosedWithItsExitCode)
{
    WorkerLaunch launch;
    launch.executable = "/bin/false";
    EngineShared shared(launch);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_TRUE(failed(started));
    EXPECT_EQ(started.error().display(), "transcription worker crashed (exit code: 1)");
    EXPECT_THAT(logs.matching("died: exit code: 1"), ::testing::SizeIs(1));
}

TEST_F(Supervisor, WorkerThatFailsToStartIsDiagnosedWithItsOwnLastLogLine)
{
    // What a worker that cannot start writes before it exits with code 2.
    auto const script = dir / "failing-worker";
    // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns \001 and
    // \t into bytes. The first line is plain native output. The second, marked by the \001 byte
    // and split by tabs into level, target and message, is shown as "[target] message".
    korvid::testing::write_file(script, "#!/bin/sh\necho 'ggml: native line' >&2\n"
                                        "printf '\\001ERROR\\tk::worker\\tFailed to start the request reader: boom\\n' >&2\n"
                                        "exit 2\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    WorkerLaunch launch;
    launch.executable = script;
    EngineShared shared(launch);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_TRUE(failed(started));
    EXPECT_EQ(started.error().display(),
        "transcription worker crashed (exit code: 2: [k::worker] Failed to start the request reader: boom)");
    // The log record keeps both stderr lines in order, while the error above carries the last one
    // only.
    EXPECT_THAT(logs.matching("died: exit code: 2. Native output before exit:\nggml: native line\n"
                              "[k::worker] Failed to start the request reader: boom"),
        ::testing::SizeIs(1));
}

// The worker gets one level, and it has to be verbose enough for the console filter and the log
// file together. The script exits with 3 after echoing the level, so the level comes back through
// the crash message, which quotes the last line of stderr.
TEST(WorkerLogLevel, IsTheMostVerboseLevelAnyOutputPasses)
{
    // A stand-in that reports the level it was given, as its last line.
    korvid::testing::TempDir dir;
    auto const script = dir / "level-worker";
    korvid::testing::write_file(script, "#!/bin/sh\necho \"level $VESKO_TRANSCRIBE_WORKER_LOG\" >&2\nexit 3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    WorkerLaunch launch;
    launch.executable = script;
    struct Case {
        char const* console;
        bool file;
        std::uint8_t file_level;
        char const* level;
    };
    // In the second row the console wants warnings but the file wants level 4, so DEBUG wins. In
    // the third there is no file, and the per-target part of the filter raises the result from
    // warn to DEBUG.
    Case const cases[] = {
        { "trace", true, 1, "TRACE" }, // the console alone asks for more than the file
        { "warn", true, 4, "DEBUG" },
        { "warn,korvid_app_lib=debug", false, 1, "DEBUG" },
        { "error", false, 5, "ERROR" }, // no log file: its level does not count
        { "off", false, 5, "OFF" },
    };
    for (auto const& c : cases) {
        // Logging is set up anew for each row before the worker starts, because the level is
        // worked out from the settings in force at that time.
        korvid::log::init({ true, c.file ? std::optional(dir.path() / "logs") : std::nullopt, c.console });
        korvid::log::set_file_log_level(c.file_level);
        EngineShared shared(launch);
        auto started = start_transcription_worker(shared, false, false);
        ASSERT_TRUE(failed(started)) << c.console;
        EXPECT_EQ(started.error().display(), fmt::format("transcription worker crashed (exit code: 3: level {})", c.level))
            << c.console;
    }
    // The logger is shared by the whole test program. Without this, the tests that follow would
    // run with the last row's "off" console filter.
    korvid::log::init({ true, std::nullopt, std::nullopt });
    korvid::log::set_file_log_level(4);
}

// GLIBC_TUNABLES is a colon-separated list of name=value pairs that glibc reads when a process
// starts, so it has to be in the worker's environment from the beginning. The hugetlb entry is
// appended to what is there, unless the list already sets it.
TEST(WorkerTunables, AskMallocForHugePagesAndKeepWhatTheUserSet)
{
    // A stand-in that reports the tunables it was started with, as its last line.
    korvid::testing::TempDir dir;
    auto const script = dir / "tunables-worker";
    korvid::testing::write_file(script, "#!/bin/sh\necho \"tunables $GLIBC_TUNABLES\" >&2\nexit 3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The value is copied on the next line because the pointer from getenv can become invalid once
    // setenv or unsetenv changes the variable, which the loop does for each row.
    auto const* const set_before = std::getenv("GLIBC_TUNABLES");
    std::optional<std::string> const ours = set_before ? std::optional<std::string>(set_before) : std::nullopt;
    struct Case {
        char const* inherited; // from korvid's own environment
        char const* given; // from the launch's environment
        char const* started_with;
    };
    // In the second row arena_max=2 is inherited and hugetlb=1 goes after it. In the last row the
    // launch supplies its own list, so the inherited nns entry is gone altogether rather than
    // merged.
    Case const cases[] = {
        { nullptr, nullptr, "glibc.malloc.hugetlb=1" },
        { "glibc.malloc.arena_max=2", nullptr, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1" },
        { nullptr, "glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1" },
        { "glibc.malloc.hugetlb=0", nullptr, "glibc.malloc.hugetlb=0" }, // the user's choice stands
        { nullptr, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2" },
        { "glibc.rtld.nns=2", "glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0" }, // the launch's replaces ours
    };
    for (auto const& c : cases) {
        // The variable is removed for a null, because an empty value would still count as set.
        // This changes the test process itself, whose environment the worker inherits.
        if (c.inherited)
            ::setenv("GLIBC_TUNABLES", c.inherited, 1);
        else
            ::unsetenv("GLIBC_TUNABLES");
        // A new launch for each row keeps the entries added to `environment` from piling up.
        WorkerLaunch launch;
        launch.executable = script;
        if (c.given)
            launch.environment.emplace_back("GLIBC_TUNABLES", c.given);
        EngineShared shared(launch);
        auto started = start_transcription_worker(shared, false, false);
        ASSERT_TRUE(failed(started)) << c.started_with;
        EXPECT_EQ(
            started.error().display(), fmt::format("transcription worker crashed (exit code: 3: tunables {})", c.started_with));
    }
    // Puts the variable back as it was before the loop, including the case where it was not set at
    // all.
    if (ours)
        ::setenv("GLIBC_TUNABLES", ours->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

TEST_F(Supervisor, WorkerIgnoringTheEndOfItsInputIsKilledAfterTheGrace)
{
    // A stand-in that answers the handshake and then never reads again.
    auto const script = dir / "stubborn-worker";
    // The message starts with its length in four bytes, lowest first: octal 032 is 26, the number
    // of characters in the JSON that follows, and four zero bytes end it. The two must be changed
    // together. `exec` makes sleep take over the shell's process, so the pid that gets killed is
    // the one that lingers.
    korvid::testing::write_file(script,
        "#!/bin/sh\nprintf '\\032\\000\\000\\000{\"Hello\":{\"devices\":null}}\\000\\000\\000\\000'\nexec sleep 30\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    WorkerLaunch launch;
    launch.executable = script;
    launch.timeouts.shutdown_grace = 300ms;
    EngineShared shared(launch);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_FALSE(failed(started)) << started.error().display();
    // shutdown() has to wait out the grace period and kill the worker before it returns, since the
    // log is read straight after it.
    started.value()->shutdown();
    EXPECT_THAT(logs.matching("did not exit within 300ms; killing it"), ::testing::SizeIs(1));
}

// The length prefix of 1 is well formed, but the "x" it announces is not JSON, so the failure is
// in parsing. `>&-` then closes standard output while the process lives on, which leaves the
// supervisor with a worker that has neither exited nor can answer.
TEST_F(Supervisor, GarbledOutputIsAProtocolErrorAndALingeringWorkerIsKilled)
{
    auto const script = dir / "garbling-worker";
    korvid::testing::write_file(script, "#!/bin/sh\nprintf '\\001\\000\\000\\000x\\000\\000\\000\\000'\nexec sleep 30 >&-\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    WorkerLaunch launch;
    launch.executable = script;
    // These bound the wait for the exit and for the rest of stderr after the output has ended.
    // They are cut short because this worker would sleep for 30 s.
    launch.timeouts.exit_wait = 200ms;
    launch.timeouts.stderr_wait = 100ms;
    EngineShared shared(launch);
    auto started = start_transcription_worker(shared, false, false);
    ASSERT_TRUE(failed(started));
    EXPECT_EQ(started.error().display(),
        "transcription worker crashed (unresponsive after closing its output; killed)");
    auto const protocol_errors = logs.matching("Transcription worker protocol error: ");
    // A fatal check, since the next line indexes the first element.
    ASSERT_EQ(protocol_errors.size(), 1u);
    EXPECT_THAT(protocol_errors[0], HasSubstr("expected value at line 1 column 1"));
}

// Walks one engine through its whole life: refused before a load, a batch run, a live stream, and
// refused again after the unload. The order matters, as each step relies on the state the previous
// one left.
TEST_F(Supervisor, ServesLoadTranscribeStreamAndUnloadInTurn)
{
    auto engine = start_engine_supervisor(launch_with(""));
    EXPECT_EQ(error_of(transcribe(engine, speech())), "no transcription model is loaded");
    auto loaded = load(engine, { model(), Backend::Auto, {}, false });
    ASSERT_TRUE(has_value(loaded)) << error_of(loaded);
    EXPECT_EQ(loaded.value().arch, "tone");
    // The published info has to be in place by the time the load's reply arrives, because it is
    // read here without further waiting.
    EXPECT_EQ(engine.shared->published, loaded.value());
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");

    // Feeds have no reply of their own, so this list is read only after the finalize has answered,
    // when the feeds queued before it have been handled.
    std::vector<StreamProgress> progress;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto begun = ask<Reply<std::monostate>>(engine, [&](auto reply) {
        // The 1 after the callback is the stream's number. Feeds and finalizes must carry the same
        // number to reach this stream.
        return command::BeginStream { std::move(reply), {}, {}, abandoned,
            [&](StreamProgress const& p) { progress.push_back(p); }, 1, 0, 0 };
    });
    ASSERT_TRUE(has_value(begun)) << error_of(begun);
    auto const audio = speech("#de#live text");
    std::size_t const half = audio.size() / 2;
    engine.send(command::FeedStream { { audio.begin(), audio.begin() + std::ptrdiff_t(half) }, 1 });
    engine.send(command::FeedStream { { audio.begin(), audio.end() }, 2 }); // another stream's feed is dropped
    engine.send(command::FeedStream { { audio.begin() + std::ptrdiff_t(half), audio.end() }, 1 });
    auto final = ask<Reply<std::optional<StreamFinal>>>(engine,
        [&](auto reply) { return command::FinalizeStream { std::move(reply), 1, 0, true }; });
    ASSERT_TRUE(has_value(final));
    auto const& result = final.value();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text.full, "live text");
    EXPECT_EQ(result->language, "de");
    ASSERT_EQ(progress.size(), 2u);
    // Audio is 16 kHz, so 16 samples make a millisecond. Had the feed for stream 2 been accepted,
    // the count would cover the whole clip twice and there would be three progress reports.
    EXPECT_EQ(progress[1].update.input_received_ms, std::int64_t(audio.size() / 16));

    auto again = ask<Reply<std::optional<StreamFinal>>>(engine,
        [&](auto reply) { return command::FinalizeStream { std::move(reply), 1, 0, false }; });
    EXPECT_FALSE(again.value()); // the stream is over: fall back to a batch run

    // Unloading answers with a plain monostate, not a Reply. Waiting for it makes sure that the
    // published info has been cleared before the next line looks.
    ask<std::monostate>(engine, [](auto reply) { return command::UnloadModel { std::move(reply) }; });
    EXPECT_FALSE(engine.shared->published);
    EXPECT_EQ(error_of(transcribe(engine, speech())), "no transcription model is loaded");
}

// The throwing callback must not take down the supervisor or the stream's worker, and a batch
// request must end a stream that is still open. The later finalize then gets an empty result, not
// an error.
TEST_F(Supervisor, TranscriptionEndsAnActiveStreamAndCallbackFailuresAreContained)
{
    auto engine = start_engine_supervisor(launch_with(""));
    ASSERT_TRUE(load(engine, { model(), Backend::Auto, {}, false }).has_value());
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(ask<Reply<std::monostate>>(engine, [&](auto reply) {
        return command::BeginStream { std::move(reply), {}, {}, abandoned,
            [](StreamProgress const&) { throw std::runtime_error("client bug"); }, 5, 0, 0 };
    }).has_value());
    // The transcription below is queued behind this feed, so the callback has already thrown once
    // when its reply arrives.
    engine.send(command::FeedStream { speech(), 5 });
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    auto final = ask<Reply<std::optional<StreamFinal>>>(engine,
        [&](auto reply) { return command::FinalizeStream { std::move(reply), 5, 0, false }; });
    EXPECT_FALSE(final.value());
    EXPECT_THAT(logs.matching("Live transcription callback panicked"), ::testing::SizeIs(1));
}

TEST_F(Supervisor, CrashingCpuWorkerIsDiagnosedAndRetriedOnce)
{
    auto engine = start_engine_supervisor(launch_with(""));
    // The fault is in the model file, so the fresh worker crashes in the same way as the first.
    // That gives two deaths but a single retry, after which the error goes to the caller.
    ASSERT_TRUE(has_value(load(engine, { model("run=segv"), Backend::Auto, {}, false })));
    auto const reply = transcribe(engine, speech());
    EXPECT_THAT(error_of(reply), HasSubstr("transcription worker crashed (signal 11 (SIGSEGV)"));
    EXPECT_THAT(logs.matching("Retrying the transcription in a fresh worker"), ::testing::SizeIs(1));
    auto const deaths = logs.matching("died: signal 11 (SIGSEGV). Native output before exit:\n");
    ASSERT_EQ(deaths.size(), 2u);
    EXPECT_THAT(deaths[0], ::testing::EndsWith("transcribe: injected fault: run=segv"));
    EXPECT_THAT(error_of(reply), ::testing::EndsWith(": transcribe: injected fault: run=segv)"));
    // No GPU was in use, so the crashes must not count against it.
    EXPECT_FALSE(engine.shared->gpu_unavailable.load());
}

TEST_F(Supervisor, HungGpuWorkerIsKilledAndTheTranscriptionRunsOnTheCpu)
{
    // "gpu" adds a test GPU, and the "@gpu" suffix limits the hang to runs on it. The same request
    // can therefore succeed once it is repeated in a CPU-only worker.
    auto engine = start_engine_supervisor(launch_with("gpu,run=hang@gpu", short_runs()));
    auto loaded = load(engine, { model(), Backend::Auto, {}, false });
    ASSERT_TRUE(loaded.value().on_gpu);
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    auto const hangs = logs.matching("did not answer transcription within 1s; killed it");
    ASSERT_EQ(hangs.size(), 1u);
    EXPECT_THAT(hangs[0], HasSubstr(". Native output before the hang:\ntranscribe: injected fault: run=hang"));
    EXPECT_TRUE(engine.shared->gpu_unavailable.load());
    EXPECT_THAT(logs.matching("Transcription GPU marked unavailable: transcription worker did not respond within 1s during "
                              "transcription on GPU 'Reference test GPU' (TestGPU)"),
        ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("Retrying the transcription in a fresh worker"), ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("Started CPU-only transcription worker"), ::testing::SizeIs(1));
    // The retry loaded the model again on the CPU, and the published info has to follow it,
    // although the caller's original load reported a GPU.
    EXPECT_FALSE(engine.shared->published->on_gpu);
}

// One transcription goes through three workers: the first GPU run fails and the GPU gets a fresh
// worker, the second fails and the GPU is marked unavailable, and the third runs on the CPU and
// succeeds. The two retry records must appear in that order.
TEST_F(Supervisor, GpuBackendFailureIsForgivenOnceThenTheGpuIsGivenUp)
{
    auto engine = start_engine_supervisor(launch_with("gpu,run=8@gpu"));
    ASSERT_TRUE(load(engine, { model(), Backend::Auto, {}, false }).has_value());
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    auto const records = logs.matching("Retrying the transcription in a fresh");
    EXPECT_THAT(records, ElementsAre("Retrying the transcription in a fresh GPU worker",
                             "Retrying the transcription in a fresh worker"));
    EXPECT_THAT(logs.matching("; restarting the worker"), ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("Transcription GPU marked unavailable"), ::testing::SizeIs(1));
    // Later loads go straight to a CPU-only worker until a setting change clears the mark.
    logs.clear();
    ASSERT_TRUE(load(engine, { model(), Backend::Auto, {}, false }).has_value());
    EXPECT_THAT(logs.matching("Loading the transcription model on CPU: the GPU failed earlier"), ::testing::SizeIs(1));
    // The reason given here is copied into the log line.
    clear_gpu_unavailable(*engine.shared, "the accelerator setting changed");
    EXPECT_THAT(logs.matching("Transcription GPU no longer marked unavailable: the accelerator setting changed"),
        ::testing::SizeIs(1));
}

// When the caller names a device, a failure is returned as it is instead of moving to the CPU or
// setting the mark, which would affect later loads. The 8 in run=8 comes back as the status in the
// message.
TEST_F(Supervisor, GpuChosenByIndexIsNeverGivenUp)
{
    auto engine = start_engine_supervisor(launch_with("gpu,run=8@gpu"));
    ASSERT_TRUE(load(engine, { model(), Backend::Auto, DeviceSelector::by_index(1), false }).has_value());
    EXPECT_EQ(error_of(transcribe(engine, speech())), "transcription backend failed (backend error: run: compute back end "
                                                      "failed (status 8))");
    EXPECT_FALSE(engine.shared->gpu_unavailable.load());
}

// The worker aborts while it loads the model, before any transcription. The load itself must still
// succeed, in a CPU-only worker, and report that it is not on the GPU.
TEST_F(Supervisor, LoadCrashOnTheGpuFallsBackToACpuOnlyWorker)
{
    auto engine = start_engine_supervisor(launch_with("gpu,load=abort@gpu"));
    auto loaded = load(engine, { model(), Backend::Auto, {}, false });
    ASSERT_TRUE(has_value(loaded)) << error_of(loaded);
    EXPECT_FALSE(loaded.value().on_gpu);
    EXPECT_THAT(logs.matching("Retrying in a CPU-only worker"), ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("with GPU backends transcription worker crashed (signal 6 (SIGABRT)"), ::testing::SizeIs(1));
}

// The model's runs hang, so a "cancelled" reply can only come from the cancellation. The first
// half covers a request that is already out of date when it arrives, the second one that is
// running.
TEST_F(Supervisor, CancellationBeforeOrDuringARequest)
{
    auto engine = start_engine_supervisor(launch_with(""));
    ASSERT_TRUE(load(engine, { model("run=hang"), Backend::Auto, {}, false }).has_value());
    cancel_in_flight(*engine.shared); // nothing in flight: only the counter moves
    EXPECT_EQ(error_of(transcribe(engine, speech(), 0)), "cancelled");

    // The earlier cancel moved the counter, so the current value has to be read for the next
    // request to be accepted.
    auto const generation = engine.shared->cancel_generation.load();
    // Waits until the request is really in flight. A cancel sent earlier would make the request
    // out of date before it starts, and its worker would not be stopped, which the log check below
    // asks for.
    std::thread canceller([&] {
        while (true) {
            {
                // The inner block releases the lock before each sleep, so the supervisor can
                // register the request, and `break` releases it before cancel_in_flight is called.
                std::lock_guard lock(engine.shared->in_flight_mutex);
                if (engine.shared->in_flight)
                    break;
            }
            std::this_thread::sleep_for(5ms);
        }
        cancel_in_flight(*engine.shared);
    });
    EXPECT_EQ(error_of(transcribe(engine, speech(), generation)), "cancelled");
    // Joined before the log is read, so that whatever the cancelling thread writes is there.
    canceller.join();
    EXPECT_THAT(logs.matching("Cancelling the transcription by stopping its worker (pid "), ::testing::SizeIs(1));
    // A worker stopped on purpose must not look like a crash or a hang, as either could start a
    // retry.
    EXPECT_THAT(logs.matching("Retrying"), IsEmpty());
    EXPECT_THAT(logs.matching("did not answer"), IsEmpty());
}

TEST_F(Supervisor, DroppingTheLastHandleShutsTheWorkerDown)
{
    std::shared_future<void> stopped;
    std::uint32_t pid = 0;
    {
        // The engine handle lives in this block alone. Leaving the block drops it, which is what
        // starts the shut-down.
        auto engine = start_engine_supervisor(launch_with(""));
        ASSERT_TRUE(load(engine, { model(), Backend::Auto, {}, false }).has_value());
        auto started = logs.matching("Started transcription worker (pid ");
        ASSERT_EQ(started.size(), 1u);
        // Skips the four characters of "pid "; stoul stops at the first character that is not a
        // digit.
        pid = std::uint32_t(std::stoul(started[0].substr(started[0].find("pid ") + 4)));
        // In a session of its own, which the shut-down must reach all the same.
        EXPECT_EQ(::getsid(pid_t(pid)), pid_t(pid));
        // Copied out so that the future can still be waited on after the handle is gone. The 10 s
        // allowed below are well above the 2 s grace.
        stopped = engine.stopped;
    }
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(logs.matching("Transcription worker (pid " + std::to_string(pid) + ") stopped in"), ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("did not exit within"), IsEmpty());
    // Signal 0 sends nothing and only asks whether the process exists. A child that has exited but
    // was not waited for still exists, so a failure here shows that it was reaped too.
    EXPECT_NE(::kill(pid_t(pid), 0), 0); // gone, and reaped
}

TEST_F(Supervisor, DeviceListingUsesTheStoredListOrAShortLivedWorker)
{
    EngineShared shared(launch_with("gpu"));
    auto first = list_devices_via_worker(shared);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    // Answered from the list that the first call stored, so the count of started workers stays at
    // one.
    auto second = list_devices_via_worker(shared);
    EXPECT_EQ(second, first);
    EXPECT_THAT(logs.matching("Started transcription worker"), ::testing::SizeIs(1));

    EngineShared marked(launch_with("gpu"));
    // With the mark set, the listing gives no result and starts no worker. The log covers both
    // shared states, so the count below is still the one from the first.
    marked.gpu_unavailable = true;
    EXPECT_FALSE(list_devices_via_worker(marked));
    EXPECT_THAT(logs.matching("Started transcription worker"), ::testing::SizeIs(1));
}

TEST_F(Supervisor, CrashingListingWorkerMarksTheGpuOnce)
{
    EngineShared shared(launch_with("gpu,init=segv@gpu"));
    EXPECT_FALSE(list_devices_via_worker(shared));
    EXPECT_FALSE(list_devices_via_worker(shared)); // no second attempt
    auto const records = logs.records();
    std::vector<std::string> errors;
    // More verbose levels compare higher, so this keeps warnings and anything more severe.
    // Restricting the target leaves out records from other sources. Three records for two calls
    // show that the second call added none.
    for (auto const& record : records)
        if (record.level <= korvid::log::Level::Warn && record.target == kSupervisorLogTarget)
            errors.push_back(record.message);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_THAT(errors[0], HasSubstr("died: signal 11 (SIGSEGV)"));
    EXPECT_THAT(errors[1], HasSubstr("Could not start a transcription worker to list compute devices: transcription worker "
                                     "crashed (signal 11 (SIGSEGV)"));
    EXPECT_THAT(errors[2], HasSubstr("Transcription GPU marked unavailable: a worker with GPU backends transcription worker "
                                     "crashed (signal 11 (SIGSEGV)"));
}

// Stops a worker with SIGSTOP twice, once before a batch run and once in the middle of a stream.
// Neither request is retried; the next transcription starts a fresh worker, three in all.
TEST_F(Supervisor, AStoppedWorkerIsNoticedAtTheModelsOwnPaceAndReplaced)
{
    EngineTimeouts timeouts;
    timeouts.run_slack = 5s;
    auto engine = start_engine_supervisor(launch_with("", timeouts));
    ASSERT_TRUE(has_value(load(engine, { model(), Backend::Auto, {}, false })));
    // This run gives the supervisor a measured pace. Without it the next time-out would rest on
    // the more generous estimate for a first run.
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    auto const started = logs.matching("Started transcription worker (pid ");
    ASSERT_EQ(started.size(), 1u);
    auto const pid = pid_t(std::stoul(started[0].substr(started[0].find("pid ") + 4)));

    // Frozen, as a worker stuck in a driver is: it neither answers nor dies. The reply must come
    // before the old fixed bound of five minutes (the ask gives up after four).
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto const hung = transcribe(engine, speech());
    EXPECT_THAT(error_of(hung), HasSubstr("transcription worker did not respond within ")) << logs.all_text();
    EXPECT_THAT(logs.matching("did not answer transcription within "), ::testing::SizeIs(1));
    EXPECT_THAT(logs.matching("Retrying"), IsEmpty());

    // The next run loads the same model in a fresh worker.
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    EXPECT_THAT(logs.matching("Starting a fresh transcription worker for the loaded model"), ::testing::SizeIs(1));
    auto const restarted = logs.matching("Started transcription worker (pid ");
    ASSERT_EQ(restarted.size(), 2u);

    // A live stream's feed at its own pace, the same way: the finalize then finds no worker, and
    // the dictation falls back to a batch run in a fresh one.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::size_t fed = 0;
    ASSERT_TRUE(ask<Reply<std::monostate>>(engine, [&](auto reply) {
        return command::BeginStream { std::move(reply), {}, {}, abandoned, [&](StreamProgress const&) { ++fed; }, 7, 0, 0 };
    }).has_value());
    auto const audio = speech("#en#live words");
    auto const half = std::ptrdiff_t(audio.size() / 2);
    engine.send(command::FeedStream { { audio.begin(), audio.begin() + half }, 7 });
    // The second "Started" record belongs to the worker that now serves the stream; the first
    // worker's pid is no longer of use.
    auto const second = pid_t(std::stoul(restarted[1].substr(restarted[1].find("pid ") + 4)));
    // Commands are handled in order: another stream's finalize answers once the first feed was.
    (void)ask<Reply<std::optional<StreamFinal>>>(engine,
        [&](auto reply) { return command::FinalizeStream { std::move(reply), 99, 0, false }; });
    EXPECT_EQ(fed, 1u);
    // The worker is stopped only after the first feed has been counted. Stopping it sooner could
    // make that feed time out instead of the second one.
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    engine.send(command::FeedStream { { audio.begin() + half, audio.end() }, 7 });
    auto const final = ask<Reply<std::optional<StreamFinal>>>(engine,
        [&](auto reply) { return command::FinalizeStream { std::move(reply), 7, 0, false }; });
    // Losing the worker in a stream is reported as a success without a result, so the caller can
    // tell "use a batch run" from a real error.
    ASSERT_TRUE(has_value(final)) << error_of(final);
    EXPECT_FALSE(final.value());
    EXPECT_THAT(logs.matching("did not answer stream feed within "), ::testing::SizeIs(1));
    EXPECT_EQ(text_of(transcribe(engine, speech())), "hello there");
    EXPECT_THAT(logs.matching("Started transcription worker (pid "), ::testing::SizeIs(3));
}

// The expected time of a first run is ten times the load time plus 2 s for each second of audio.
// After that it is the slowest run so far plus the audio's length times the highest measured rate.
// The time-out is four times the expected time plus 10 s.
TEST(RequestTimeouts, RunsAndStreamFeedsFollowTheModelsPace)
{
    EngineTimeouts const t; // margin 4, slack 10 s; a first run: ten loads and 2 s per audio second
    // Builds a pace from a load of 1 s followed by the given runs, each a duration and a number of
    // samples.
    auto const paced = [](std::initializer_list<std::pair<std::chrono::nanoseconds, std::size_t>> runs, bool gpu = false) {
        RunPace pace;
        pace.note_load(1s, gpu);
        for (auto const& [duration, samples] : runs)
            pace.note_run(duration, samples);
        return pace;
    };
    struct Case {
        char const* name;
        RunPace pace;
        std::size_t samples;
        std::chrono::nanoseconds expected;
        std::chrono::nanoseconds timeout;
    };
    // First row: 10 × 1 s + 10 × 2 s = 30 s, and 4 × 30 + 10 = 130 s. Fourth row: 15 s for 60 s of
    // audio is a rate of 0.25, so 600 s need 15 + 150 = 165 s, and 4 × 165 + 10 = 670 s. Last row:
    // the 4 s run sets both parts, 4 + 4 = 8 s.
    Case const cases[] = {
        { "first run after a 1 s load", paced({}), 10 * 16000, 30s, 130s },
        { "after a run of 2 s for a clip of 1 s", paced({ { 2s, 16000 } }), 5 * 16000, 12s, 58s },
        { "a short clip counts as one second", paced({ { 1s, 1600 } }), 0, 1s, 14s },
        { "ten minutes after a 15 s run of a minute", paced({ { 15s, 60 * 16000 } }), 600 * 16000, 165s, 670s },
        { "the slowest run and the highest rate are kept", paced({ { 4s, 16000 }, { 1s, 16000 } }), 16000, 8s, 42s },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(expected_run_time(t, c.pace, c.samples), c.expected) << c.name;
        EXPECT_EQ(run_timeout(t, c.pace, c.samples), c.timeout) << c.name;
    }
    // Runs on the CPU say nothing about a worker on the GPU, and the other way round.
    auto switched = paced({ { 2s, 16000 } });
    // Changing between CPU and GPU discards the runs, so the first-run estimate applies again with
    // the new load time: 10 × 0.5 s + 2 s = 7 s. Loading again on the same kind of device keeps
    // them, as `same` shows.
    switched.note_load(500ms, true);
    EXPECT_EQ(switched.runs, 0u);
    EXPECT_EQ(expected_run_time(t, switched, 16000), 7s);
    auto same = paced({ { 2s, 16000 } });
    same.note_load(500ms, false);
    EXPECT_EQ(same.runs, 1u);

    // A feed is a run over its backlog and new samples at the stream's pace; a finalize has no new samples.
    auto const stream = paced({ { 1s, 16000 } });
    // The backlog is in milliseconds: 1000 ms are 16000 samples, which with the 16000 new ones
    // make 2 s of audio. A negative backlog, as in the next line, counts as none.
    EXPECT_EQ(feed_timeout(t, stream, 1000, 16000), run_timeout(t, stream, 2 * 16000));
    EXPECT_EQ(feed_timeout(t, stream, -5, 0), run_timeout(t, stream, 0));
}

}
