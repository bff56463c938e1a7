// Our own time between the release of the shortcut and the paste call for a 300-word
// dictation, without the recognition, any model and the fixed delays: the coordinator's
// release handling, the audio filter, the clean-up rules, the history entry with its SQLite
// write, the hook lookup, the hand-over and the latency line. The WAV save runs beside the
// recognition and is measured on its own.

#include "actions/pipeline.hpp"
#include "korvid/audio_filter/audio_filter.hpp"
#include "korvid/training/training.hpp"
#include "managers/audio/recording_files.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "transcription_hook/transcription_hook.hpp"

#include "credentials/credential_store.hpp"
#include "support/temp_dir.hpp"
#include "utils/logging.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace korvid;
namespace fs = std::filesystem;

// One instance serves both benchmarks through setup(). The app keeps a plain pointer to the store,
// so the store is declared before it and outlives this struct's reference to the app; the folder
// comes first and is therefore removed last, after the history kept inside it.
struct Setup {
    testing::TempDir dir;
    std::unique_ptr<settings::SettingsStore> store;
    std::shared_ptr<events::NullEventEmitter> events = std::make_shared<events::NullEventEmitter>();
    std::shared_ptr<actions::DictationApp> app = std::make_shared<actions::DictationApp>();
    std::string text;
    std::vector<float> samples;

    Setup()
    {
        // The sink drops the records it is given, so the measured path does not pay for printing
        // them.
        log::set_record_sink([](log::Level, std::string_view, std::string_view) { });
        settings::SettingsEnvironment environment;
        environment.system_languages = { "de-DE", "en-US" };
        environment.ui_language = "de";
        environment.is_catalog_language = [](std::string_view) { return true; };
        store = std::make_unique<settings::SettingsStore>(dir / "settings", std::make_shared<credentials::MemoryCredentialStore>(),
            environment, std::chrono::milliseconds(0));
        settings::update_settings(*store, [](settings::AppSettings& s) {
            s.korvid.enabled = true;
            s.korvid.cleanup_level = settings::CleanupLevel::None; // the rules run, the model does not
            s.korvid.latency_log = true;
            // The last entry maps a misspelling to the right name. The misspelling is one of the
            // 20 words the text cycles through, so it occurs 15 times in 300 words and gives the
            // replacement work in every round.
            s.korvid.dictionary = "Korvid\nVesko\nkorwid -> Korvid\n";
        });
        app->settings = store.get();
        app->events = events;
        app->data_folder = dir.path();
        auto history = managers::history::HistoryManager::create_in(dir.path(), managers::history::HistorySettings::from_store(*store), *events);
        // If this throws, the static in setup() stays unconstructed, and a later call would try to
        // build it again.
        if (!history)
            throw std::runtime_error(history.error().message());
        app->history = std::make_shared<managers::history::HistoryManager>(std::move(history).value());
        static char const* const words[] = { "heute", "schreibe", "ich", "dem", "team", "am", "dritten", "märz", "um", "zehn",
            "uhr", "dass", "korwid", "den", "bericht", "fertig", "hat", "und", "wir", "morgen" };
        for (int i = 0; i < 300; ++i)
            text += std::string(i ? " " : "") + words[i % 20];
        // 300 words at 150 a minute: two minutes of 16 kHz audio.
        samples.resize(120 * 16000);
        // A quiet tone of about 127 Hz (0.05 radians a sample at 16 kHz), so the filter gets a
        // signal instead of silence. The index stays below 2 million, which a float holds exactly.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.1f * std::sin(float(i) * 0.05f);
    }
};

// Built on the first call, which both benchmarks make before their loops, so the construction is
// never timed. The history is shared as well: entries from earlier rounds and repetitions stay in
// it.
Setup& setup()
{
    static Setup s;
    return s;
}

void release_to_paste(benchmark::State& state)
{
    auto& s = setup();
    auto& app = *s.app;
    actions::TranscriptionTask task;
    task.app = s.app;
    task.binding_id = "transcribe";
    std::int64_t n = 0;
    for (auto _ : state) {
        auto const released = std::chrono::steady_clock::now();
        // The release reaches the coordinator and becomes the stop.
        transcription_coordinator::CoordinatorDeps deps;
        // This flag plays the recorder. A Start action sets it, any other action clears it, and
        // is_recording reads it back, so the coordinator sees its own start take effect before the
        // release arrives. The callbacks hold it by reference, so it is declared before the
        // coordinator that uses them.
        bool recording = false;
        deps.run_action = [&](transcription_coordinator::ActionOp op, std::string const&, std::string const&, auto) {
            recording = op == transcription_coordinator::ActionOp::Start;
            return true;
        };
        deps.is_recording = [&] { return recording; };
        // A new coordinator in each round keeps key state from leaking into the next one.
        transcription_coordinator::Coordinator machine(deps);
        using transcription_coordinator::InputMessage;
        // The press is dated 120 s before the release, matching the length of the samples, without
        // waiting for it. Handling it falls inside the measured time.
        machine.handle(InputMessage { "transcribe", "k", true, settings::ShortcutActivation::PushToTalk, {}, released - std::chrono::seconds(120), false });
        machine.handle(InputMessage { "transcribe", "k", false, settings::ShortcutActivation::PushToTalk, {}, released, false });
        // The end of the grace period is passed in as a time instead of being slept through, so
        // the grace does not appear in the figure.
        machine.expire(released + transcription_coordinator::kReleaseGrace);

        auto filtered = audio_filter::process(s.samples, 0.0f, 0.0f);
        // No later step reads the filtered samples, because the recognised text is fixed; this
        // keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(filtered.data());
        actions::TranscriptionOutput recognised { s.text, "de", std::nullopt };
        // One call yields all that the later steps take from the clean-up: the text for the hook,
        // the post-processed text for the history and the latency record for the log line.
        auto output = actions::handle_dictation_output(task, recognised, nullptr, {});
        training::DictationToSave entry;
        // The counter gives every entry of one run its own file name. Only the name is stored
        // here; no audio is written.
        entry.file_name = "korvid-bench-" + std::to_string(n++) + ".wav";
        entry.transcription_text = recognised.text;
        entry.post_processed_text = output.post_processed_text;
        entry.language = recognised.language;
        (void)training::save_dictation(*app.history, *app.settings, training::TrainingApp { app.data_folder, {} }, entry);
        // The hook gets the cleaned text, not the recognised one, and its result is what would be
        // pasted.
        auto final_text = transcription_hook::run_transcription_hook(app.data_folder, output.text);
        actions::PasteHandOver hand_over;
        hand_over.dictation.app = s.app;
        hand_over.text = std::move(final_text);
        hand_over.latency = std::move(output.latency);
        hand_over.handed_over_at = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(hand_over.text.data());
        // The latency record is optional, and without one no line is written. The write comes
        // before the clock is read, so its cost counts.
        if (hand_over.latency)
            actions::write_latency_line(app, *hand_over.latency);
        auto const elapsed = std::chrono::steady_clock::now() - released;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
// Ten repetitions of 20 rounds; each repetition is listed beside the mean, median and deviation,
// which shows the spread.
BENCHMARK(release_to_paste)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(10)->ReportAggregatesOnly(false);

void wav_save_beside_recognition(benchmark::State& state)
{
    auto& s = setup();
    for (auto _ : state) {
        // Saves the same two minutes of unfiltered samples each time, 1,920,000 floats, through
        // the history that the other benchmark fills.
        auto saved = managers::audio::save_recording_file(*s.app->history, managers::audio::RecordingOrigin::Dictation, 1, s.samples);
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(wav_save_beside_recognition)->Unit(benchmark::kMillisecond)->Iterations(10);

}
