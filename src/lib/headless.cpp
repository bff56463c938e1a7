#include "lib/headless.hpp"

#include "credentials/credential_store.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/engine_init.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

namespace korvid {

namespace {

namespace fs = std::filesystem;
namespace transcription = managers::transcription;
using Clock = std::chrono::steady_clock;

class NullModelEvents final : public managers::model::ModelEventSink {
public:
    void emit(std::string_view, Json const&) override { }
};

void out_line(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void err_line(std::string const& line)
{
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::uint64_t whole_ms(Clock::duration duration)
{
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    return ns <= 0 ? 0 : std::uint64_t(ns) / 1'000'000;
}

Json finite_or_null(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

std::optional<fs::path> executable_dir()
{
    std::error_code error;
    auto const exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return exe.parent_path();
}

// The application around the managers: stores and both managers, built as the windowed start
// would build them, without any window.
struct HeadlessApp {
    std::unique_ptr<settings::SettingsStore> store;
    std::optional<transcription::TranscriptionManager> transcription;
    std::shared_ptr<managers::model::ModelManager> models;
};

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

struct WavFormat {
    int bits;
    char const* kind;
};

WavFormat wav_format(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return { 8, "Int" };
    case SF_FORMAT_PCM_16: return { 16, "Int" };
    case SF_FORMAT_PCM_24: return { 24, "Int" };
    case SF_FORMAT_PCM_32: return { 32, "Int" };
    case SF_FORMAT_FLOAT: return { 32, "Float" };
    case SF_FORMAT_DOUBLE: return { 64, "Float" };
    default: return { 0, "Int" };
    }
}

struct SndFile {
    SNDFILE* file { nullptr };
    ~SndFile()
    {
        if (file)
            sf_close(file);
    }
};

// The samples of a 16 kHz mono 16-bit PCM WAV file, each divided by 32767; or the exit code.
std::variant<std::vector<float>, int> read_wav(std::string const& path)
{
    SF_INFO info {};
    SndFile header { sf_open(path.c_str(), SFM_READ, &info) };
    if (!header.file) {
        err_line(fmt::format("error: cannot open {}: {}", path, sf_strerror(nullptr)));
        return 2;
    }
    auto const major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        err_line(fmt::format("error: cannot open {}: {}", path, "not a WAV file"));
        return 2;
    }
    auto const format = wav_format(info.format);
    if (info.samplerate != 16000 || info.channels != 1 || format.bits != 16 || std::string_view(format.kind) != "Int") {
        err_line(fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}", info.samplerate,
            info.channels, format.bits, format.kind));
        return 2;
    }

    SF_INFO again {};
    SndFile body { sf_open(path.c_str(), SFM_READ, &again) };
    if (!body.file) {
        err_line(fmt::format("error: failed to read {}: {}", path, sf_strerror(nullptr)));
        return 2;
    }
    std::vector<short> raw(std::size_t(std::max<sf_count_t>(again.frames, 0)));
    auto const read = sf_read_short(body.file, raw.data(), sf_count_t(raw.size()));
    if (read != sf_count_t(raw.size())) {
        err_line(fmt::format("error: failed to read {}: {}", path, sf_strerror(body.file)));
        return 2;
    }
    std::vector<float> samples(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        samples[i] = float(raw[i] / 32767.0);
    return samples;
}

int transcribe_file(HeadlessApp& app, CliArgs const& cli)
{
    auto const& path = *cli.transcribe_file;
    auto read = read_wav(path);
    if (auto* code = std::get_if<int>(&read))
        return *code;
    auto const& samples = std::get<std::vector<float>>(read);
    double const audio_seconds = double(samples.size()) / 16000.0;

    auto const model_id = cli.model.value_or(settings::get_settings(*app.store).selected_model);
    if (model_id.empty()) {
        err_line("error: no model selected (pass --model or pick one in the app)");
        return 2;
    }

    auto& manager = *app.transcription;
    std::string const requested_device
        = cli.device_index ? fmt::format("index {}", *cli.device_index) : std::string("settings");
    auto const load_started = Clock::now();
    if (auto loaded = manager.load_model(model_id, cli.device_index); !loaded) {
        err_line(fmt::format("error: load_model('{}') failed: {}", model_id, loaded.error().message()));
        return 1;
    }
    auto const load_ms = whole_ms(Clock::now() - load_started);
    std::optional<std::string> bound_backend;
    if (auto info = manager.loaded_model_info())
        bound_backend = info->backend;

    std::size_t const runs = std::max<std::size_t>(cli.repeat.value_or(1), 1);
    std::vector<std::uint64_t> run_ms;
    std::string text;
    for (std::size_t run = 1; run <= runs; ++run) {
        if (!manager.loaded_model_info()) {
            if (auto reloaded = manager.load_model(model_id, cli.device_index); !reloaded) {
                err_line(fmt::format("error: reload before run {} failed: {}", run, reloaded.error().message()));
                return 1;
            }
        }
        auto const started = Clock::now();
        auto result = manager.transcribe(started, samples, std::nullopt);
        auto const duration = whole_ms(Clock::now() - started);
        if (auto* error = std::get_if<transcription::TranscriptionError>(&result)) {
            err_line(fmt::format("error: transcribe failed: {}", error->text));
            return 1;
        }
        run_ms.push_back(duration);
        text = std::move(std::get<transcription::TranscriptionOutput>(result).text);
    }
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

int run_headless(HeadlessApp& app, CliArgs const& cli)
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
    return transcribe_file(app, cli);
}

// Stores and managers as the windowed start builds them; none on a failure already reported.
std::optional<int> build_app(HeadlessApp& app)
{
    auto store = settings::open_app_settings_store(credentials::open_platform_credential_store());
    if (!store) {
        err_line(fmt::format("error: {}", store.error().message()));
        return 1;
    }
    app.store = std::move(store).value();
    auto const resources = executable_dir();
    auto models = managers::model::ModelManager::create(*app.store, std::make_shared<NullModelEvents>(),
        managers::model::ModelManagerOptions::from_process(resources));
    if (!models) {
        err_line(fmt::format("error: {}", models.error().message()));
        return 1;
    }
    app.models = std::move(models).value();
    auto services = transcription::recording_services(std::make_shared<transcription::RecordingServices>());
    services.resource_dir = resources;
    app.transcription.emplace(*app.store, app.models, std::move(services));
    transcription::init_transcription_engine(*app.transcription);
    return std::nullopt;
}

}

int run_headless_guarded(CliArgs const& cli)
{
    int exit_code = 1;
    std::thread headless([&] {
        HeadlessApp app;
        try {
            if (auto failed = build_app(app))
                exit_code = *failed;
            else
                exit_code = run_headless(app, cli);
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
    headless.join();
    return exit_code;
}

}
