/*
 * Carries out one command-line request without a window and turns the outcome into an exit code. A
 * thread builds the engine core, serves device or model listings and then, if a file was given,
 * loads a model, transcribes the file one or more times and prints the text with its timings as
 * lines or JSON. Results go to stdout and errors to stderr. Code 2 means the input could not be
 * used (unreadable file, no model chosen), code 1 that something failed while working. The model
 * is unloaded and the output flushed before the code is returned.
 */
#include "lib/headless.hpp"

#include "audio_toolkit/audio/wav_reader.hpp"
#include "lib/engine_core.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "managers/transcription/cleanup.hpp"
#include "managers/transcription/engine_init.hpp"
#include "managers/transcription/job/transcription_job.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

namespace korvid {

namespace {

namespace transcription = managers::transcription;
using Clock = std::chrono::steady_clock;

// Writes by length, so the text is never taken as a format string. Nothing is flushed here;
// run_headless_guarded() does that at the end.
void out_line(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Flushes stdout first, so that results printed before the error also appear before it when both
// streams go to one place.
void err_line(std::string const& line)
{
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// Cuts off rather than rounds: 1,999,999 ns gives 1. Zero and negative spans give 0, which keeps
// the cast to unsigned from wrapping.
std::uint64_t whole_ms(Clock::duration duration)
{
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    return ns <= 0 ? 0 : std::uint64_t(ns) / 1'000'000;
}

// JSON has no form for NaN or infinity, so those become null.
Json finite_or_null(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// An empty list is a valid answer with code 0; only a listing that failed gives 1.
int list_devices(transcription::TranscriptionManager const& manager)
{
    auto const devices = manager.list_compute_devices();
    if (!devices) {
        err_line(fmt::format("error: {}", transcription::kDevicesUnavailableText));
        return 1;
    }
    if (devices->empty()) {
        out_line(fmt::format("No {} compute devices registered.", kSpeechEngineName));
        return 0;
    }
    out_line(fmt::format("{} compute devices:", kSpeechEngineName));
    for (auto const& device : *devices) {
        // A device without an index shows `-`, and one without a description shows its name. The
        // memory is divided in whole numbers, so 1572864 prints as 1MB.
        out_line(fmt::format("  index={} kind={} name={} vram={}MB",
            device.index ? std::to_string(*device.index) : std::string("-"), device.kind,
            device.description.empty() ? device.name : device.description, device.memory_total / 1048576));
    }
    return 0;
}

int list_models(managers::model::ModelManager const& models, bool json)
{
    auto const available = models.get_available_models();
    if (json) {
        try {
            Json list = Json::array();
            for (auto const& info : available)
                list.push_back(managers::model::to_json(info));
            out_line(list.dump(2));
        } catch (std::exception const& error) {
            err_line(fmt::format("error: failed to serialize models: {}", error.what()));
            return 1;
        }
        return 0;
    }
    if (available.empty()) {
        out_line("No models available.");
        return 0;
    }
    // Width of the longest id in bytes. With `tiny` and `large-v3` it is 8, so `tiny` gets 4
    // spaces of padding; the subtraction below cannot go under zero.
    std::size_t width = 0;
    for (auto const& info : available)
        width = std::max(width, info.id.size());
    out_line("Available models (✓ = installed):");
    for (auto const& info : available) {
        out_line(fmt::format("  {}  {}{}  {}{}", info.is_downloaded ? "✓" : " ", info.id,
            std::string(width - info.id.size(), ' '), info.name, info.is_recommended ? "  [recommended]" : ""));
    }
    return 0;
}

using TranscriptionResult = Result<transcription::TranscriptionOutput, transcription::TranscriptionError>;

// A file longer than one slice is read a slice at a time, cut at pauses and run chunk by chunk,
// as the background job does with a long recording, so that memory stays the same for any
// length (the whole file and its copies used to be held at once). The chunks' texts are joined
// and cleaned up as one batch run's text is.
TranscriptionResult transcribe_in_slices(transcription::TranscriptionManager& manager,
    audio_toolkit::audio::SpeechWavReader& reader, std::optional<Error>& read_failure)
{
    auto fail = [](std::string text) { return transcription::TranscriptionError { std::move(text), std::nullopt }; };
    // When the run is repeated, the same reader comes back from the end of the previous run, so it
    // must start over. A file error also fills `read_failure`, by which the caller tells it from
    // an engine error.
    if (auto rewound = reader.seek(0); !rewound) {
        read_failure = rewound.error();
        return fail(rewound.error().message());
    }
    // Taken before the wait for the model, so the chunker is given the cancel count from the start
    // of this run.
    auto const generation = manager.engine_state().cancel_generation.load();
    manager.touch();
    manager.wait_for_loading();
    auto const loaded = manager.loaded_model_info();
    if (!loaded)
        return fail(transcription::kModelNotLoadedText);
    // One settings snapshot serves the language choice, the chunk plan and the clean-up, so a
    // change made meanwhile cannot mix into a run.
    auto const settings = settings::get_settings(manager.settings_store());
    auto const model_id = manager.get_current_model().value_or(settings.selected_model);
    auto const choice = manager.choose_language_for_model(settings, model_id, loaded->capabilities.supports_streaming);
    audio_toolkit::vad::VadEnvironment const environment { settings.korvid.mic_sensitivity, manager.resource_dir() };
    transcription::ChunkedTranscription chunked(manager, generation,
        transcription::ChunkedTranscription::PendingPlan { *loaded, settings, choice }, model_id,
        transcription::chunker_vad_factory(settings.vad_backend, environment));
    // A chunk that fails ends the reading early; the error itself is collected from finish()
    // below.
    while (reader.position() < reader.size() && !chunked.has_error()) {
        auto slice = reader.read(transcription::kJobSliceSamples);
        if (!slice) {
            read_failure = slice.error();
            return fail(slice.error().message());
        }
        chunked.push(std::move(slice).value());
    }
    auto finished = std::move(chunked).finish();
    if (!finished)
        return transcription::run_error_to_transcription_error(finished.error());
    auto& done = finished.value();
    auto merged = transcription::merge_transcripts(done.transcripts);
    transcription::RawTranscription const raw { std::move(done.plan), std::move(merged.text), std::move(merged.language) };
    auto const recorded = transcription::transcript_language(raw);
    auto const evidence = transcription::resolve_language_source(raw, settings.selected_language, raw.returned_language);
    auto text = transcription::postprocess_transcript(raw.text, settings, !raw.plan.options.vocabulary.empty(), evidence,
        raw.plan.model_languages);
    // Reached only on success. The model may be gone afterwards, which is why transcribe_file()
    // checks for it before each run.
    manager.maybe_unload_immediately("transcription");
    return transcription::TranscriptionOutput { std::move(text), recorded.language, recorded.source };
}

// The engine's one-time preparation lists and logs the compute devices. A run that lists no
// devices has it after the model's load: the load's own worker has reported the devices by
// then, so no worker is started only to list them.
class EngineInit {
public:
    EngineInit(transcription::TranscriptionManager& manager, bool now)
        : m_manager(manager)
    {
        if (now)
            run();
    }
    void run()
    {
        // Marked done before the work starts, so a second call does nothing, even after a first
        // one that threw.
        if (std::exchange(m_done, true))
            return;
        transcription::init_transcription_engine(m_manager);
    }

private:
    transcription::TranscriptionManager& m_manager;
    bool m_done { false };
};

// Expects `cli.transcribe_file` to be set; run_headless() checks it. The file is opened before the
// model is loaded, so a bad path fails without the cost of a load.
int transcribe_file(EngineCore& app, CliArgs const& cli, EngineInit& engine_init)
{
    auto opened = audio_toolkit::audio::SpeechWavReader::open(*cli.transcribe_file);
    if (!opened) {
        err_line(fmt::format("error: {}", opened.error().message()));
        return 2;
    }
    auto reader = std::move(opened).value();
    // Up to one slice the file is read whole and run as one batch, as a dictation is.
    bool const in_slices = reader.size() > transcription::kJobSliceSamples;
    std::vector<float> samples;
    if (!in_slices) {
        auto read = reader.read(reader.size());
        if (!read) {
            err_line(fmt::format("error: {}", read.error().message()));
            return 2;
        }
        samples = std::move(read).value();
    }
    double const audio_seconds = double(reader.size()) / audio_toolkit::audio::kSpeechSampleRate;

    auto const model_id = cli.model.value_or(settings::get_settings(*app.settings).selected_model);
    if (model_id.empty()) {
        err_line("error: no model selected (pass --model or pick one in the app)");
        return 2;
    }

    auto& manager = *app.transcription;
    std::string const requested_device
        = cli.device_index ? fmt::format("index {}", *cli.device_index) : std::string("settings");
    auto const load_started = Clock::now();
    auto loaded = manager.load_model(model_id, cli.device_index);
    auto const load_ms = whole_ms(Clock::now() - load_started);
    // Comes after the load time is taken, so it is not counted, and before the check, so the
    // devices are logged even when the load failed.
    engine_init.run();
    if (!loaded) {
        err_line(fmt::format("error: load_model('{}') failed: {}", model_id, loaded.error().message()));
        return 1;
    }
    std::optional<std::string> bound_backend;
    if (auto info = manager.loaded_model_info())
        bound_backend = info->backend;

    // Both a missing count and 0 give one run, so `run_ms` is not empty after the loop.
    std::size_t const runs = std::max<std::size_t>(cli.repeat.value_or(1), 1);
    std::vector<std::uint64_t> run_ms;
    std::string text;
    for (std::size_t run = 1; run <= runs; ++run) {
        // The previous run may have unloaded the model. Reloading happens before the clock starts
        // and is added to neither the run time nor `load_ms`.
        if (!manager.loaded_model_info()) {
            if (auto reloaded = manager.load_model(model_id, cli.device_index); !reloaded) {
                err_line(fmt::format("error: reload before run {} failed: {}", run, reloaded.error().message()));
                return 1;
            }
        }
        auto const started = Clock::now();
        std::optional<Error> read_failure;
        auto result = in_slices ? transcribe_in_slices(manager, reader, read_failure)
                                : manager.transcribe(started, samples, std::nullopt);
        auto const duration = whole_ms(Clock::now() - started);
        // Checked first, because a read failure also sets an error in `result` and would otherwise
        // end with code 1 instead of 2.
        if (read_failure) {
            err_line(fmt::format("error: {}", read_failure->message()));
            return 2;
        }
        if (!result) {
            err_line(fmt::format("error: transcribe failed: {}", result.error().text));
            return 1;
        }
        run_ms.push_back(duration);
        text = std::move(result.value().text);
    }
    // `rtf` is seconds of audio handled per second of the best run: 30 s in 1500 ms gives 20. A
    // best time of 0 ms gives 0 instead of a division by zero.
    auto const best_ms = run_ms.empty() ? 0 : *std::min_element(run_ms.begin(), run_ms.end());
    double const rtf = best_ms == 0 ? 0.0 : audio_seconds / (double(best_ms) / 1000.0);

    if (!cli.json) {
        out_line(fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x", model_id,
            requested_device, bound_backend.value_or("?"), audio_seconds, load_ms, best_ms, rtf));
        out_line(fmt::format("text: {}", text));
        return 0;
    }
    Json report = Json::object();
    report["audio_secs"] = finite_or_null(audio_seconds);
    report["best_ms"] = best_ms;
    report["bound_backend"] = bound_backend ? Json(*bound_backend) : Json(nullptr);
    report["load_ms"] = load_ms;
    report["model"] = model_id;
    report["requested_device"] = requested_device;
    report["rtf"] = finite_or_null(rtf);
    report["text"] = text;
    report["transcribe_ms"] = run_ms;
    out_line(json::dump(report));
    return 0;
}

// A successful listing ends the request unless a file is to follow, so devices and models asked
// for together without a file print only the devices.
int run_headless(EngineCore& app, CliArgs const& cli, EngineInit& engine_init)
{
    if (cli.list_devices) {
        if (int code = list_devices(*app.transcription); code != 0)
            return code;
        if (!cli.transcribe_file)
            return 0;
    }
    if (cli.list_models) {
        if (int code = list_models(*app.models, cli.json); code != 0)
            return code;
        if (!cli.transcribe_file)
            return 0;
    }
    if (!cli.transcribe_file)
        return 0;
    return transcribe_file(app, cli, engine_init);
}

}

int run_headless_guarded(CliArgs const& cli)
{
    int exit_code = 1;
    // An exception leaving a thread's function would end the process, so building the core and
    // serving the request happen inside the try. `app` is declared outside it because the unload
    // below needs it after a failure too.
    std::thread headless([&] {
        EngineCore app;
        try {
            if (auto built = build_engine_core(app, {}); !built) {
                err_line(fmt::format("error: {}", built.error().message()));
                exit_code = 1;
            } else {
                EngineInit engine_init(*app.transcription, !cli.transcribe_file || cli.list_devices);
                exit_code = run_headless(app, cli, engine_init);
                // A file that fails before its load still leaves the devices in the log.
                engine_init.run();
            }
        } catch (std::exception const& panic) {
            err_line(fmt::format("error: headless transcription panicked: {}", panic.what()));
            exit_code = 1;
        } catch (...) {
            err_line("error: headless transcription panicked: unknown panic");
            exit_code = 1;
        }
        if (app.transcription)
            app.transcription->unload_model();
        std::fflush(stdout);
        std::fflush(stderr);
    });
    // The join also makes the thread's write to `exit_code` visible here.
    headless.join();
    return exit_code;
}

}
