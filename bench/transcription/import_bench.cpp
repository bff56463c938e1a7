// A 10-hour import through the background queue as the application runs it (the real worker
// with the reference engine, a history database and recordings folder of the bench's own), for a
// 16 kHz WAV file and an Opus file, against a 60 s file of the same kind: the peak memory of the
// process that imports, and of it with its worker (tree), the time until
// the entry exists, until the job's first progress event and its first percent, and how long a
// cancel takes to end the job once it is half-way into the file's first hour.
//
// Each case runs in a process of its own, so that one case's peak does not hide another's. The
// files (1.2 GB of WAV, about 100 MB of Opus) are written once into the build folder; ffmpeg makes
// the Opus file from the WAV's first minute.

#include "events/event_names.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "credentials/credential_store.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "managers/transcription_jobs/transcription_jobs.hpp"
#include "settings/settings.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include "fixtures.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace korvid;
namespace fs = std::filesystem;
namespace history = korvid::managers::history;
namespace jobs = korvid::managers::transcription_jobs;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> speech_minute()
{
    std::vector<float> out;
    auto const pause = transcribe::fixtures::silence(0.6);
    for (int i = 0; out.size() < 60 * 16000; ++i) {
        auto const sentence = transcribe::fixtures::tone_audio("the quick brown fox number " + std::to_string(i));
        out.insert(out.end(), sentence.begin(), sentence.end());
        out.insert(out.end(), pause.begin(), pause.end());
    }
    out.resize(60 * 16000);
    return out;
}

// `minutes` of speech as a 16 kHz WAV file, written a minute at a time.
fs::path speech_wav(int minutes)
{
    fs::path const path = fmt::format("{}/bench/import-{}min.wav", KORVID_BINARY_DIR, minutes);
    if (fs::exists(path))
        return path;
    auto const minute = speech_minute();
    auto const partial = fs::path(path).concat(".part");
    auto writer = audio_toolkit::audio::WavFileWriter::create(partial).value();
    for (int i = 0; i < minutes; ++i)
        (void)writer.append(minute);
    (void)writer.finish();
    fs::rename(partial, path);
    return path;
}

fs::path speech_opus(int minutes)
{
    fs::path const path = fmt::format("{}/bench/import-{}min.opus", KORVID_BINARY_DIR, minutes);
    if (fs::exists(path))
        return path;
    auto const partial = fs::path(path).concat(".part.opus");
    auto const outcome = korvid::testing::run_program("/usr/bin/ffmpeg",
        { "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", std::to_string(minutes - 1), "-i",
            speech_wav(1).string(), "-c:a", "libopus", "-b:a", "24k", "-compression_level", "0", partial.string() },
        { { "PATH", "/usr/bin:/bin" } }, "");
    if (outcome.exit_code != 0)
        return {};
    fs::rename(partial, path);
    return path;
}

std::uint64_t peak_kib(std::string const& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

// The peaks of this process and of its descendants (the speech-engine worker), added up.
std::uint64_t tree_peak_kib()
{
    std::vector<std::string> tree { std::to_string(::getpid()) };
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        total += peak_kib(tree[i]);
        std::error_code error;
        for (auto const& task : fs::directory_iterator("/proc/" + tree[i] + "/task", error)) {
            std::ifstream children(task.path() / "children");
            std::string child;
            while (children >> child)
                tree.push_back(child);
        }
    }
    return total;
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The "transcription-job" events with the time each came.
class TimedEvents final : public events::EventEmitter {
public:
    Result<void> emit(std::string_view name, Json const& payload) override
    {
        if (name != events::TranscriptionJobChanged::name)
            return {};
        std::lock_guard lock(m_mutex);
        m_events.push_back({ Clock::now(), payload });
        m_changed.notify_all();
        return {};
    }
    Result<void> emit_to(std::string_view, std::string_view name, Json const& payload) override { return emit(name, payload); }

    // The time of the first event of the entry that `match` accepts, waiting for it.
    std::optional<Clock::time_point> wait_for(std::int64_t id, std::function<bool(Json const&)> const& match,
        std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Clock::time_point> found;
        m_changed.wait_for(lock, limit, [&] {
            for (auto const& [at, payload] : m_events) {
                if (payload["entry_id"].get<std::int64_t>() == id && match(payload["status"])) {
                    found = at;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<Clock::time_point, Json>> m_events;
};

struct Figures {
    double entry_ms { -1 };
    double first_event_ms { -1 };
    double first_percent_ms { -1 };
    double done_ms { -1 };
    double cancel_ms { -1 };
    double peak_mib { -1 };
    double tree_peak_mib { -1 };
};

bool running(Json const& status) { return status["state"] == "running"; }
bool percent(Json const& status) { return running(status) && status["percent"].get<int>() > 0; }
bool ended(Json const& status) { return status["state"] == "finished" || status["state"] == "failed"; }

// One file imported to its end, then again cancelled `cancel_after` into its decoding.
Figures import_file(fs::path const& file, std::chrono::seconds limit, std::chrono::milliseconds cancel_after)
{
    // KORVID_BENCH_LOG=1 shows the application's log lines on standard error.
    static bool const show_log = std::getenv("KORVID_BENCH_LOG") != nullptr;
    log::set_record_sink([](log::Level, std::string_view target, std::string_view text) {
        if (show_log)
            std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(text.size()), text.data());
    });
    korvid::testing::TempDir dir;
    auto const models = dir.path() / "data" / "models";
    fs::create_directories(models);
    transcribe::fixtures::write_model(models / "tone.gguf");
    settings::SettingsEnvironment environment;
    environment.system_languages = { "en-US" };
    environment.is_catalog_language = [](std::string_view) { return true; };
    settings::SettingsStore store(dir.path() / "settings", std::make_shared<credentials::MemoryCredentialStore>(),
        environment, std::chrono::milliseconds(0));
    settings::update_settings(store, [](settings::AppSettings& s) {
        s.selected_model = "tone";
        s.selected_language = "en";
        s.vad_backend = settings::VadBackend::Earshot;
    });
    managers::model::ModelManagerOptions options;
    options.app_data_dir = [&]() -> Result<fs::path> { return dir.path() / "data"; };
    options.hub_inputs = [&] { return managers::model::HubCacheInputs { (dir.path() / "hf").string(), dir.path(), {}, {} }; };
    options.shipped_model_files = {};
    auto model_manager = managers::model::ModelManager::create(store, std::make_shared<events::NullEventEmitter>(), options);
    managers::transcription::TranscriptionManagerOptions manager_options;
    manager_options.worker.executable = fs::path(KORVID_BINARY_DIR) / "korvid";
    managers::transcription::TranscriptionManager manager(store, std::move(model_manager).value(),
        managers::transcription::TranscriptionServices {}, manager_options);
    if (!manager.load_model("tone"))
        return {};
    auto events = std::make_shared<TimedEvents>();
    history::HistorySettings const retention { [] { return settings::RecordingRetentionPeriod::Never; },
        [] { return std::uint64_t(500); } };
    auto history = std::make_shared<history::HistoryManager>(
        history::HistoryManager::create_in(dir.path() / "history", retention, *events).value());
    jobs::TranscriptionJobsServices services { manager, history, events, nullptr, {}, {},
        korvid::managers::transcription::no_post_processing, nullptr, history::kDictationPollInterval };
    auto queue = jobs::TranscriptionJobs::start(std::move(services)).value();

    Figures figures;
    auto const started = Clock::now();
    auto entry = jobs::queue_file_transcription(*queue, file);
    if (!entry)
        return figures;
    figures.entry_ms = ms_between(started, Clock::now());
    auto const id = entry.value().id;
    if (auto at = events->wait_for(id, running, limit))
        figures.first_event_ms = ms_between(started, *at);
    if (auto at = events->wait_for(id, percent, limit))
        figures.first_percent_ms = ms_between(started, *at);
    if (auto at = events->wait_for(id, ended, limit))
        figures.done_ms = ms_between(started, *at);
    figures.peak_mib = double(peak_kib("self")) / 1024.0;
    figures.tree_peak_mib = double(tree_peak_kib()) / 1024.0;

    auto again = jobs::queue_file_transcription(*queue, file);
    if (!again)
        return figures;
    auto const second = again.value().id;
    events->wait_for(second, running, limit);
    std::this_thread::sleep_for(cancel_after);
    auto const cancelled = Clock::now();
    queue->cancel(second);
    if (auto at = events->wait_for(second, ended, limit))
        figures.cancel_ms = ms_between(cancelled, *at);
    return figures;
}

// The case in a child process of its own; its figures come back through a pipe.
// KORVID_BENCH_IN_PROCESS=1 runs it in this process instead, for a heap profiler.
Figures in_child(fs::path const& file, std::chrono::seconds limit, std::chrono::milliseconds cancel_after)
{
    if (std::getenv("KORVID_BENCH_IN_PROCESS"))
        return import_file(file, limit, cancel_after);
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto const figures = import_file(file, limit, cancel_after);
        (void)!::write(fds[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(fds[1]);
    Figures figures;
    if (::read(fds[0], &figures, sizeof figures) != sizeof figures)
        figures = {};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return figures;
}

void report(benchmark::State& state, Figures const& figures, Figures const& minute)
{
    state.counters["entry_ms"] = figures.entry_ms;
    state.counters["first_event_ms"] = figures.first_event_ms;
    state.counters["first_percent_ms"] = figures.first_percent_ms;
    state.counters["done_s"] = figures.done_ms / 1000.0;
    state.counters["cancel_ms"] = figures.cancel_ms;
    state.counters["peak_mib"] = figures.peak_mib;
    state.counters["minute_peak_mib"] = minute.peak_mib;
    state.counters["tree_peak_mib"] = figures.tree_peak_mib;
    state.counters["minute_tree_peak_mib"] = minute.tree_peak_mib;
    if (minute.peak_mib > 0)
        state.counters["peak_x_minute"] = figures.peak_mib / minute.peak_mib;
    if (minute.tree_peak_mib > 0)
        state.counters["tree_x_minute"] = figures.tree_peak_mib / minute.tree_peak_mib;
}

void ImportTenHours(benchmark::State& state, bool opus)
{
    auto const minute = opus ? speech_opus(1) : speech_wav(1);
    auto const hours = opus ? speech_opus(600) : speech_wav(600);
    if (minute.empty() || hours.empty()) {
        state.SkipWithError("the Opus files could not be made (ffmpeg)");
        return;
    }
    for (auto _ : state) {
        auto const small = std::getenv("KORVID_BENCH_LONG_ONLY")
            ? Figures {}
            : in_child(minute, std::chrono::seconds(120), std::chrono::milliseconds(0));
        auto const large = in_child(hours, std::chrono::seconds(1800), std::chrono::milliseconds(3000));
        if (large.done_ms < 0)
            state.SkipWithError("an import did not end");
        report(state, large, small);
    }
}

void ImportTenHourWav(benchmark::State& state) { ImportTenHours(state, false); }
void ImportTenHourOpus(benchmark::State& state) { ImportTenHours(state, true); }

}

BENCHMARK(ImportTenHourWav)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(ImportTenHourOpus)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
