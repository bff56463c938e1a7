// The same speech through whisper.cpp directly (its own API, same model, threads and options) and
// through korvid's speech-engine worker. The difference is our overhead: framing, the process
// hand-off, result conversion and clean-up. Counter "overhead_pct" on the worker case compares
// its mean with the direct case's mean of the same run.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "support/temp_dir.hpp"
#include "whisper_model.hpp"

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

using namespace korvid::engine_supervisor::protocol;
namespace process = korvid::platform::process;

// The speech and the model file that all cases share, so that both paths work on the same input
// and weights. The directory is declared first and therefore outlives the other members. Empty
// speech means the sample could not be had, which the cases check.
struct Material {
    korvid::testing::TempDir dir;
    std::vector<float> speech;
    std::string model;

    Material()
    {
        speech = transcribe::fixtures::jfk_samples(dir.path());
        model = (dir.path() / "tiny.bin").string();
        transcribe::fixtures::write_whisper_model(model);
    }
};

// Built on the first call, outside the timed loops, and kept until the program exits.
Material& material()
{
    static Material m;
    return m;
}

// hardware_concurrency() may return 0 when the count is unknown, hence the lower bound: 0 gives 1,
// 2 gives 2, 16 gives 4. The number goes to the direct path alone; worker_options() sets none, so
// a fair comparison relies on the worker using as many.
int threads() { return int(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))); }

// Passed from BM_WhisperDirect to BM_WhisperThroughWorker, which are registered in that order. It
// stays 0 when the direct case was filtered out or skipped, and then no overhead is reported.
double g_direct_mean_ms = 0;

// What the worker asks of whisper.cpp for the run options of worker_options().
whisper_full_params direct_params()
{
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads();
    params.language = "en";
    // Token timestamps are extra work inside whisper_full, so they have to be on here if the
    // worker has them on.
    params.token_timestamps = true;
    // A zero increment turns off whisper.cpp's fallback, which decodes again at higher
    // temperatures after a poor result and would make the run times uneven.
    params.temperature_inc = 0.0f;
    params.print_progress = params.print_realtime = params.print_timestamps = false;
    return params;
}

// whisper.cpp logs to standard error unless given a callback; this one drops the text.
void quiet(ggml_log_level, char const*, void*) { }

// The model and the state are set up before the loop, just as the worker has its model loaded
// before its first run. What is timed is the transcription and a walk over its result.
void BM_WhisperDirect(benchmark::State& state)
{
    auto& m = material();
    if (m.speech.empty()) {
        state.SkipWithError("the speech sample could not be decoded (run scripts/setup.sh)");
        return;
    }
    whisper_log_set(quiet, nullptr);
    // The context is created without a state, as the calls below pass their own. The state is
    // freed before the context.
    auto* context = whisper_init_from_file_with_params_no_state(m.model.c_str(), whisper_context_default_params());
    auto* whisper_state = whisper_init_state(context);
    double total_ms = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto params = direct_params();
        int const code = whisper_full_with_state(context, whisper_state, params, m.speech.data(), int(m.speech.size()));
        int tokens = 0;
        // Visits each segment's token count, so that reading the result is part of the direct time
        // too.
        for (int s = 0; s < whisper_full_n_segments_from_state(whisper_state); ++s)
            tokens += whisper_full_n_tokens_from_state(whisper_state, s);
        benchmark::DoNotOptimize(tokens);
        // Timed by hand besides the library's own clock, because the mean has to be available to
        // the worker case later in the same run.
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (code != 0)
            state.SkipWithError("whisper_full failed");
    }
    // The lower bound of 1 avoids a division by zero when no pass was completed.
    g_direct_mean_ms = total_ms / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["mean_ms"] = g_direct_mean_ms;
    whisper_free_state(whisper_state);
    whisper_free(context);
}
BENCHMARK(BM_WhisperDirect)->Unit(benchmark::kMillisecond)->Iterations(8);

// One exchange with the worker: encode the request, write it, then read and parse the one reply.
// An encoding or write failure, an ended stream and an unreadable reply all give nullopt, so
// callers cannot tell them apart.
std::optional<Response> ask(process::Fd const& input, FrameReader& reader, Request const& request,
    std::span<float const> samples = {})
{
    auto frame = encode_request_frame(request, samples);
    if (!frame || !korvid::platform::system::write_all(input.get(), frame->data(), frame->size()))
        return std::nullopt;
    auto length = reader.read_frame_start();
    if (!length || !*length)
        return std::nullopt;
    auto section = reader.read_frame_section(**length);
    // A reply also ends with an audio length field. Its value is not used, but it has to be
    // consumed, or the next call would take it for the start of a frame.
    auto audio = reader.read_length();
    if (!section || !audio)
        return std::nullopt;
    auto response = parse_worker_response(*section);
    return response ? std::optional<Response>(*response) : std::nullopt;
}

// A running worker with the tiny model loaded.
struct LoadedWorker {
    process::SpawnedChild spawned;
    // Optional because a reader needs the worker's output descriptor, which exists only after the
    // spawn.
    std::optional<FrameReader> reader;
    std::thread drain;
    // Stays false when the spawn fails or the load is not answered with LoadedResponse. Check it
    // before run(), which dereferences the reader.
    bool ready { false };

    // Starts the process, then the draining of its standard error, and only then sends the load
    // request, so messages written during loading cannot fill the pipe and stall it.
    explicit LoadedWorker(std::string const& model)
    {
        process::SpawnOptions options;
        options.program = std::string(KORVID_BINARY_DIR) + "/korvid";
        options.arguments = { "--transcribe-worker", "--cpu-only" };
        options.environment = { { "VESKO_TRANSCRIBE_WORKER_LOG", "error" } };
        auto started = process::spawn(options);
        if (!started)
            return;
        spawned = std::move(*started);
        reader.emplace(spawned.stdout_read.get());
        // Standard error is drained so that the worker never blocks on it.
        drain = std::thread([fd = spawned.stderr_read.get()] {
            char buffer[4096];
            // Ends when the worker's standard error closes or a read fails; the text is thrown
            // away.
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        auto loaded = ask(spawned.stdin_write, *reader, LoadRequest { model, Backend::Auto, {} });
        ready = loaded && std::holds_alternative<LoadedResponse>(*loaded);
    }
    ~LoadedWorker()
    {
        // Closing the worker's input is the only sign to finish it gets here, so this comes before
        // the wait of up to 10 seconds.
        spawned.stdin_write.reset();
        if (spawned.child)
            spawned.child->wait_for(std::chrono::seconds(10));
        // The thread uses the bare descriptor number, so it must end before the members that own
        // it are destroyed. It was never started if the spawn failed.
        if (drain.joinable())
            drain.join();
    }

    // The round trip and whisper_full's own time inside the worker, in milliseconds.
    std::optional<std::pair<double, double>> run(RunOptions const& options, std::span<float const> speech)
    {
        // The clock covers encoding the request, both pipe transfers, the work in the worker and
        // the parsing of the reply.
        auto const started = std::chrono::steady_clock::now();
        auto answer = ask(spawned.stdin_write, *reader, RunRequest { options }, speech);
        double const round_trip = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // Any other kind of response counts as a failure, even if it was read correctly.
        if (!answer || !std::holds_alternative<TranscriptResponse>(*answer))
            return std::nullopt;
        auto const& timings = std::get<TranscriptResponse>(*answer).transcript.timings;
        return std::pair { round_trip, double(timings.mel_ms + timings.encode_ms + timings.decode_ms) };
    }
};

// The counterpart of direct_params(): language and temperature increment must match there, or the
// two paths do different work.
RunOptions worker_options()
{
    RunOptions run;
    run.language = "en";
    run.whisper = WhisperRunOptions {};
    run.whisper->temperature_inc = 0.0f;
    return run;
}

// Loads the model once, then times complete round trips. The spawn and the load lie outside the
// loop.
void BM_WhisperThroughWorker(benchmark::State& state)
{
    auto& m = material();
    LoadedWorker worker(m.model);
    if (m.speech.empty() || !worker.ready) {
        state.SkipWithError("the worker did not load the model (run scripts/setup.sh)");
        return;
    }
    double total_ms = 0, engine_ms = 0;
    for (auto _ : state) {
        auto times = worker.run(worker_options(), m.speech);
        if (!times) {
            state.SkipWithError("the worker did not answer with a transcript");
            break;
        }
        total_ms += times->first;
        engine_ms += times->second;
    }
    auto const runs = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["mean_ms"] = total_ms / runs;
    // whisper_full's own time inside the worker; the rest of mean_ms is hand-off and conversion.
    state.counters["engine_ms"] = engine_ms / runs;
    // For example, a direct mean of 200 ms and a worker mean of 210 ms give 5 percent.
    if (g_direct_mean_ms > 0)
        state.counters["overhead_pct"] = 100.0 * (total_ms / runs - g_direct_mean_ms) / g_direct_mean_ms;
}
BENCHMARK(BM_WhisperThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(8);

// Both paths in turns, so that a changing machine load falls on both alike.
void BM_WhisperPaired(benchmark::State& state)
{
    auto& m = material();
    LoadedWorker worker(m.model);
    if (m.speech.empty() || !worker.ready) {
        state.SkipWithError("the worker did not load the model (run scripts/setup.sh)");
        return;
    }
    whisper_log_set(quiet, nullptr);
    auto* context = whisper_init_from_file_with_params_no_state(m.model.c_str(), whisper_context_default_params());
    auto* whisper_state = whisper_init_state(context);
    double direct_ms = 0, worker_ms = 0;
    // The library's own time for a pass covers both paths together; the separate figures are in
    // the counters.
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto params = direct_params();
        whisper_full_with_state(context, whisper_state, params, m.speech.data(), int(m.speech.size()));
        direct_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        auto times = worker.run(worker_options(), m.speech);
        if (!times) {
            state.SkipWithError("the worker did not answer with a transcript");
            break;
        }
        worker_ms += times->first;
    }
    auto const runs = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["direct_ms"] = direct_ms / runs;
    state.counters["worker_ms"] = worker_ms / runs;
    // Both totals cover the same passes, so their ratio equals that of the means: 1,600 ms direct
    // and 1,680 ms through the worker give 5 percent. The tiny lower bound keeps the divisor above
    // zero.
    state.counters["overhead_pct"] = 100.0 * (worker_ms - direct_ms) / std::max(direct_ms, 1e-9);
    whisper_free_state(whisper_state);
    whisper_free(context);
}
BENCHMARK(BM_WhisperPaired)->Unit(benchmark::kMillisecond)->Iterations(16);

}
