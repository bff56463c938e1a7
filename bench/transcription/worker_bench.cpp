// 60 s of reference audio through the real worker process: the engine's own time (as the worker
// reports it) apart from what is ours: framing and the process hand-off, and the clean-up.

#include "credentials/credential_store.hpp"
#include "managers/model/model_manager.hpp"
#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "audio_toolkit/chunking/chunking.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "managers/transcription/job/transcription_job.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "utils/logging.hpp"

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <iterator>

using namespace korvid;
using namespace korvid::managers::transcription;
namespace history = korvid::managers::history;
namespace fs = std::filesystem;

namespace {

constexpr double kAudioSeconds = 60.0;

// Built once and shared by the three benchmarks. The members are destroyed in reverse order, so
// the manager goes before the settings store it was given, and the directory under both goes last.
// Two callbacks in the constructor keep `this`, so a Rig must stay where it was built.
struct Rig {
    korvid::testing::TempDir dir;
    std::unique_ptr<settings::SettingsStore> store;
    std::optional<TranscriptionManager> manager;
    std::vector<float> audio;

    Rig()
    {
        // Log records are dropped, so writing them out adds nothing to the measured times.
        log::set_record_sink([](log::Level, std::string_view, std::string_view) { });
        // The same "data" directory is handed to the model manager below. The stem of the file
        // written here, "tone", is the id that the settings select and load_model() asks for, so
        // the three have to change together.
        auto const models = dir.path() / "data" / "models";
        fs::create_directories(models);
        transcribe::fixtures::write_model(models / "tone.gguf");
        settings::SettingsEnvironment environment;
        environment.system_languages = { "en-US" };
        environment.is_catalog_language = [](std::string_view) { return true; };
        store = std::make_unique<settings::SettingsStore>(dir.path() / "settings",
            std::make_shared<credentials::MemoryCredentialStore>(), environment, std::chrono::milliseconds(0));
        // English is fixed here and has to agree with the "en" that the first benchmark passes as
        // the user's choice and the job benchmark stores with the text.
        settings::update_settings(*store, [](settings::AppSettings& s) {
            s.selected_model = "tone";
            s.selected_language = "en";
            s.custom_words = { "Korvid", "OpenAI" };
        });
        managers::model::ModelManagerOptions options;
        options.app_data_dir = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        options.hub_inputs = [this] { return managers::model::HubCacheInputs { (dir.path() / "hf").string(), dir.path(), {}, {} }; };
        options.shipped_model_files = {};
        auto model_manager = managers::model::ModelManager::create(*store, std::make_shared<events::NullEventEmitter>(), options);
        TranscriptionManagerOptions manager_options;
        // The worker is the korvid program from the build directory, so that has to be built
        // before the benchmark can run.
        manager_options.worker.executable = fs::path(KORVID_BINARY_DIR) / "korvid";
        manager.emplace(*store, std::move(model_manager).value(), TranscriptionServices {}, manager_options);
        // Loading happens here, outside every timed loop. Without a model there is nothing to
        // measure, so a failure ends the program.
        if (!manager->load_model("tone"))
            std::abort();

        audio = speech(kAudioSeconds);
    }

    // Sentences of tone audio, each followed by a pause, cut to the length.
    static std::vector<float> speech(double seconds)
    {
        std::vector<float> out;
        auto const pause = transcribe::fixtures::silence(0.6);
        // At 16,000 samples a second, 60 s are 960,000 samples. Whole sentences with their pauses
        // are added until at least that many are there, and the running number makes each
        // sentence's text differ.
        for (int i = 0; out.size() < std::size_t(seconds * 16000); ++i) {
            auto const sentence = transcribe::fixtures::tone_audio(
                "uhm the quick brown fox jumps over the lazy dog number " + std::to_string(i));
            out.insert(out.end(), sentence.begin(), sentence.end());
            out.insert(out.end(), pause.begin(), pause.end());
        }
        // The loop stops at or past the length, so this only ever cuts, possibly in the middle of
        // a sentence or a pause, and adds no padding.
        out.resize(std::size_t(seconds * 16000));
        return out;
    }
};

Rig& rig()
{
    // Built on the first call, which each benchmark makes before its loop, so model loading stays
    // out of the timings. The rig then lives until the program ends, and a setting changed by one
    // benchmark stays changed for those that run after it.
    static Rig instance;
    return instance;
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SixtySecondsThroughWorker(benchmark::State& state)
{
    auto& r = rig();
    // Planned once ahead of the loop: the plan, settings and model id are reused by each run, and
    // the cost of planning is in none of the counters.
    auto prepared = r.manager->prepare_transcription(r.audio).value();
    double engine_ms = 0, handoff_ms = 0, cleanup_ms = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto result = r.manager->transcribe_once(r.manager->engine_state().cancel_generation.load(), r.audio,
            prepared.plan, prepared.model_id);
        // Taken before the result is unpacked, so the wall time covers the call to the worker and
        // nothing after it.
        double const wall = ms_since(started);
        auto const& transcript = result.value();
        // Whatever the worker does not report under these three counts as hand-off. With a wall
        // time of 900 ms and 850 ms reported here, 50 ms go to handoff_ms.
        double const engine = transcript.timings.decode_ms + transcript.timings.encode_ms + transcript.timings.mel_ms;
        auto const clean_start = std::chrono::steady_clock::now();
        auto cleaned = postprocess_transcript(transcript.text, prepared.settings, false,
            OutputLanguageEvidence::of(OutputLanguageEvidence::Kind::UserSelected, "en"), prepared.plan.model_languages);
        cleanup_ms += ms_since(clean_start);
        // Keeps the compiler from dropping a clean-up whose result is not used otherwise.
        benchmark::DoNotOptimize(cleaned);
        engine_ms += engine;
        handoff_ms += wall - engine;
    }
    double const n = double(state.iterations());
    state.counters["audio_s"] = kAudioSeconds;
    state.counters["engine_ms"] = engine_ms / n;
    state.counters["handoff_ms"] = handoff_ms / n;
    state.counters["cleanup_ms"] = cleanup_ms / n;
    // The share of the audio's length that our own work takes: 50 ms of hand-off and 10 ms of
    // clean-up are 60 ms of 60,000 ms, or 0.1 %.
    state.counters["ours_pct_of_audio"] = (handoff_ms + cleanup_ms) / n / (kAudioSeconds * 1000.0) * 100.0;
}
// The engine works in another process, whose CPU time this process does not see, so real time is
// what gets reported and what decides the number of runs.
BENCHMARK(BM_SixtySecondsThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The whole batch path as a dictation or the headless mode calls it: plan, run, clean-up.
void BM_SixtySecondsTranscribe(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state) {
        auto result = r.manager->transcribe(std::chrono::steady_clock::now(), r.audio, std::nullopt);
        benchmark::DoNotOptimize(result);
    }
    // The library multiplies the value by the iterations and divides by the elapsed time: ten runs
    // in 5 s give 60 * 10 / 5 = 120 times real time.
    state.counters["x_real_time"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SixtySecondsTranscribe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);


// The background job on ten minutes of reference audio: its wall time apart from the engine runs
// of its chunks (each timed from the hand-over to the worker to the answer). Apart from that, the
// work of ours that the job does around the engine, each part timed alone on the same recording:
// reading the WAV a slice at a time, cutting it at pauses, the clean-up of the chunk texts and
// the database update. In the job, reading and cutting run ahead of the engine runs, so of them
// only the slices cut before the first chunk is ready lie outside the engine.
void BM_TenMinuteJob(benchmark::State& state)
{
    constexpr double kJobSeconds = 600.0;
    auto& r = rig();
    events::NullEventEmitter events;
    history::HistorySettings const retention { [] { return settings::RecordingRetentionPeriod::Never; },
        [] { return std::uint64_t(500); } };
    auto store = history::HistoryManager::create_in(r.dir.path() / "history", retention, events).value();
    auto const wav = store.recording_path("korvid-600.wav");
    // Only the sample count outlives this block. The 9,600,000 floats, about 38 MB, are freed
    // before anything is measured.
    std::size_t const total = [&] {
        auto const audio = Rig::speech(kJobSeconds);
        if (!audio_toolkit::audio::save_wav_file(wav, audio))
            std::abort();
        return audio.size();
    }();
    history::HistoryEntry entry;
    // Must be the name the WAV was saved under, as it ties the history entry to the recording.
    entry.file_name = "korvid-600.wav";
    auto const id = store.save_entry(entry).value().id;
    // The compact detector: the Silero model file does not ship with the benchmark.
    settings::update_settings(*r.store, [](settings::AppSettings& s) { s.vad_backend = settings::VadBackend::Earshot; });

    // The context's last callback adds each engine run to this sum by reference. It has to be
    // reset before each job, or the earlier jobs would be counted again.
    auto engine = std::chrono::steady_clock::duration::zero();
    JobContext context { *r.manager, &store, {}, no_post_processing, postprocess_transcript, {},
        std::chrono::milliseconds(200), [&](std::chrono::steady_clock::duration run) { engine += run; } };
    // No audio is passed, because only the plan, the settings and the model id are used from the
    // result.
    auto prepared = r.manager->prepare_transcription({}).value();

    // Reading and cutting as the job does it, a slice at a time; the chunks, when asked for.
    auto read_and_cut = [&](double& reading_ms, double& chunking_ms, std::vector<audio_toolkit::chunking::Chunk>* keep) {
        // A new reader and a new chunker for each call, so every pass starts at the first sample
        // and carries over no state.
        auto reader = audio_toolkit::audio::SpeechWavReader::open(wav.string()).value();
        audio_toolkit::chunking::LongFormChunker chunker(
            current_settings_vad_factory(*r.store, prepared.settings.vad_backend, std::nullopt));
        for (bool flushed = false; !flushed;) {
            std::vector<audio_toolkit::chunking::Chunk> cut;
            auto started = std::chrono::steady_clock::now();
            // Once the reader stands at the last sample, one more round runs with no slice and
            // lets finish() hand out what the chunker still holds. The loop ends only when the
            // position is exactly `total`.
            flushed = reader.position() == total;
            auto slice = flushed ? std::vector<float>() : reader.read(kJobSliceSamples).value();
            reading_ms += ms_since(started);
            started = std::chrono::steady_clock::now();
            cut = flushed ? chunker.finish() : chunker.push(std::move(slice));
            chunking_ms += ms_since(started);
            if (keep)
                std::move(cut.begin(), cut.end(), std::back_inserter(*keep));
        }
    };
    std::vector<protocol::Transcript> transcripts;
    {
        // This pass is for the chunks alone, so both times go into one variable that nobody reads.
        double unused = 0;
        std::vector<audio_toolkit::chunking::Chunk> chunks;
        read_and_cut(unused, unused, &chunks);
        // The chunks are transcribed once ahead of the loop, so the clean-up below can be timed on
        // real texts without running the engine.
        for (auto& chunk : chunks)
            transcripts.push_back(r.manager->transcribe_once(0, std::move(chunk), prepared.plan, prepared.model_id).value());
    }

    double job_ms = 0, engine_ms = 0, reading_ms = 0, chunking_ms = 0, cleanup_ms = 0, database_ms = 0;
    for (auto _ : state) {
        utils::CancelToken cancel;
        engine = {};
        auto started = std::chrono::steady_clock::now();
        auto outcome = run_transcription_job(context, id, cancel);
        job_ms += ms_since(started);
        engine_ms += std::chrono::duration<double, std::milli>(engine).count();
        if (!outcome)
            std::abort();

        // The parts below are timed by hand. Pausing keeps them out of the benchmark's own time,
        // which then covers the job alone.
        state.PauseTiming();
        read_and_cut(reading_ms, chunking_ms, nullptr);
        started = std::chrono::steady_clock::now();
        auto paragraphs = job_paragraphs(transcripts, prepared.plan, prepared.settings);
        cleanup_ms += ms_since(started);

        // Joining the paragraphs to one text is counted as part of the database time.
        started = std::chrono::steady_clock::now();
        std::string text;
        for (auto const& paragraph : paragraphs)
            text += paragraph + "\n\n";
        (void)store.update_transcription(id, { text, std::nullopt, std::nullopt, "en", history::LanguageSource::Selected });
        database_ms += ms_since(started);
        state.ResumeTiming();
    }
    double const n = double(state.iterations());
    state.counters["audio_s"] = kJobSeconds;
    state.counters["chunks"] = double(transcripts.size());
    state.counters["job_ms"] = job_ms / n;
    state.counters["engine_runs_ms"] = engine_ms / n;
    state.counters["outside_engine_ms"] = (job_ms - engine_ms) / n;
    // Both sums run over all iterations, so the count cancels out: a job of 5,200 ms with 5,000 ms
    // of engine runs gives 200 ms outside, or 3.8 %.
    state.counters["outside_engine_pct"] = (job_ms - engine_ms) / job_ms * 100.0;
    state.counters["reading_ms"] = reading_ms / n;
    state.counters["chunking_ms"] = chunking_ms / n;
    state.counters["cleanup_ms"] = cleanup_ms / n;
    state.counters["database_ms"] = database_ms / n;
}
// With a fixed count the library does not call the function repeatedly to find one, which would
// repeat the long set-up before the loop.
BENCHMARK(BM_TenMinuteJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}
