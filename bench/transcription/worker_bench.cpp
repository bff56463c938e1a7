// 60 s of reference audio through the real worker process: the engine's own time (as the worker
// reports it) apart from what is ours: framing and the process hand-off, and the clean-up.

#include "credentials/credential_store.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "utils/logging.hpp"

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

using namespace korvid;
using namespace korvid::managers::transcription;
namespace fs = std::filesystem;

namespace {

constexpr double kAudioSeconds = 60.0;

struct Rig {
    korvid::testing::TempDir dir;
    std::unique_ptr<settings::SettingsStore> store;
    std::optional<TranscriptionManager> manager;
    std::vector<float> audio;

    Rig()
    {
        log::set_record_sink([](log::Level, std::string_view, std::string_view) { });
        auto const models = dir.path() / "data" / "models";
        fs::create_directories(models);
        transcribe::fixtures::write_model(models / "tone.gguf");
        settings::SettingsEnvironment environment;
        environment.system_languages = { "en-US" };
        environment.is_catalog_language = [](std::string_view) { return true; };
        store = std::make_unique<settings::SettingsStore>(dir.path() / "settings",
            std::make_shared<credentials::MemoryCredentialStore>(), environment, std::chrono::milliseconds(0));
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
        manager_options.worker.executable = fs::path(KORVID_BINARY_DIR) / "korvid";
        manager.emplace(*store, std::move(model_manager).value(), TranscriptionServices {}, manager_options);
        if (!manager->load_model("tone"))
            std::abort();

        std::vector<std::string> segments;
        std::size_t samples = 0;
        for (int i = 0; samples < std::size_t(kAudioSeconds * 16000); ++i) {
            segments.push_back("uhm the quick brown fox jumps over the lazy dog number " + std::to_string(i));
            samples = transcribe::fixtures::tone_audio(segments).size();
        }
        audio = transcribe::fixtures::tone_audio(segments);
        audio.resize(std::size_t(kAudioSeconds * 16000));
    }
};

Rig& rig()
{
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
    auto prepared = r.manager->prepare_transcription(r.audio).value();
    double engine_ms = 0, handoff_ms = 0, cleanup_ms = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto result = r.manager->transcribe_once(r.manager->engine_state().cancel_generation.load(), r.audio,
            prepared.plan, prepared.model_id);
        double const wall = ms_since(started);
        auto const& transcript = result.value();
        double const engine = transcript.timings.decode_ms + transcript.timings.encode_ms + transcript.timings.mel_ms;
        auto const clean_start = std::chrono::steady_clock::now();
        auto cleaned = postprocess_transcript(transcript.text, prepared.settings, false,
            OutputLanguageEvidence::of(OutputLanguageEvidence::Kind::UserSelected, "en"), prepared.plan.model_languages);
        cleanup_ms += ms_since(clean_start);
        benchmark::DoNotOptimize(cleaned);
        engine_ms += engine;
        handoff_ms += wall - engine;
    }
    double const n = double(state.iterations());
    state.counters["audio_s"] = kAudioSeconds;
    state.counters["engine_ms"] = engine_ms / n;
    state.counters["handoff_ms"] = handoff_ms / n;
    state.counters["cleanup_ms"] = cleanup_ms / n;
    state.counters["ours_pct_of_audio"] = (handoff_ms + cleanup_ms) / n / (kAudioSeconds * 1000.0) * 100.0;
}
BENCHMARK(BM_SixtySecondsThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The whole batch path as a dictation or the headless mode calls it: plan, run, clean-up.
void BM_SixtySecondsTranscribe(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state) {
        auto result = r.manager->transcribe(std::chrono::steady_clock::now(), r.audio, std::nullopt);
        benchmark::DoNotOptimize(result);
    }
    state.counters["x_real_time"] = benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SixtySecondsTranscribe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}
