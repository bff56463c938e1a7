// Start-up cost of the one program behind every start: `korvid --help` and a speech-engine
// worker's start up to its Hello answer, each against an empty program that needs exactly the
// shared libraries korvid needs (goal: within 2x); the worker's peak memory and the whole
// process tree of `korvid --transcribe-file` against whisper.cpp's own whisper-cli on the same
// base-sized model, threads, decoding and speech (goal: at most 1.1x for the worker); and the
// wall time of that recognition against whisper-cli's (goal: under 5 % more; "x_cli", the
// median of paired runs' ratios), whole and without the recognition itself, which both run
// through the same whisper.cpp code and which a busy machine stretches most
// ("around_overhead_pct": korvid's start, load, hand-over and exit beyond whisper-cli's, as a
// share of whisper-cli's whole time).
//
// The model has whisper base's dimensions with random weights (no package ships real weights)
// and a decoder that ends the text at once: both programs do a base model's encoder work on the
// 11 s speech sample that set-up keeps, but next to no decoding, so korvid's own share weighs
// more than it would beside a real transcript.

#include "audio_toolkit/audio/wav_writer.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "engine_supervisor/supervisor/worker_process.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"
#include "whisper_model.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace process = korvid::platform::process;
namespace protocol = korvid::engine_supervisor::protocol;
using Clock = std::chrono::steady_clock;

std::string const kKorvid = std::string(KORVID_BINARY_DIR) + "/korvid";
// whisper-cli's default and the speech-engine library's: up to four.
int const kThreads = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));

double ms_since(Clock::time_point started)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The processor time of every child reaped so far, user and system, in milliseconds: unlike the
// wall time it hardly moves with the machine's load.
double children_cpu_ms()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](timeval const& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The model in korvid's models folder (under a data folder of the bench's own) and the speech
// as the 16 kHz mono 16-bit WAV file that both programs read.
struct Material {
    korvid::testing::TempDir dir;
    fs::path data_home;
    fs::path model;
    fs::path wav;
    std::vector<float> speech;

    Material()
    {
        data_home = dir.path() / "data";
        fs::create_directories(data_home / "korvid" / "models");
        model = data_home / "korvid" / "models" / "ggml-base.bin";
        transcribe::fixtures::WhisperModelOptions base;
        base.n_state = 512;
        base.n_head = 8;
        base.n_audio_layer = 6;
        base.n_text_layer = 6;
        base.ends_at_once = true;
        transcribe::fixtures::write_whisper_model(model, base);
        speech = transcribe::fixtures::jfk_samples(dir.path());
        wav = dir.path() / "jfk.wav";
        if (!speech.empty() && !korvid::audio_toolkit::audio::save_wav_file(wav, speech))
            speech.clear();
    }

    // korvid's environment: its data folder here, logging only errors.
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        return { { "XDG_DATA_HOME", data_home.string() }, { "XDG_CONFIG_HOME", (dir.path() / "config").string() },
            { "XDG_CACHE_HOME", (dir.path() / "cache").string() }, { "HOME", dir.path().string() },
            { "KORVID_LOG", "error" }, { "VESKO_TRANSCRIBE_WORKER_LOG", "ERROR" } };
    }
};

Material& material()
{
    static Material m;
    return m;
}

std::optional<std::string> missing_material()
{
    if (material().speech.empty())
        return "the speech sample could not be decoded (run scripts/setup.sh)";
    if (!fs::exists(KORVID_WHISPER_CLI))
        return std::string(KORVID_WHISPER_CLI) + " is missing (run bench/startup/whisper_cli.sh with this build folder once)";
    return std::nullopt;
}

// Standard output and error are read to their end, so that no child blocks on a full pipe.
class Drain {
public:
    explicit Drain(process::Fd fd)
        : m_fd(std::move(fd))
        , m_thread([this] {
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(m_fd.get(), buffer, sizeof buffer)) > 0)
                m_text.append(buffer, std::size_t(got));
        })
    {
    }
    ~Drain() { join(); }
    std::string const& join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_text;
    }

private:
    process::Fd m_fd;
    std::string m_text;
    std::thread m_thread;
};

// The peak resident size of a live process in KiB ("VmHWM"); 0 once it is gone.
std::uint64_t peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

// Each thread lists the children it started: korvid's worker comes from its engine thread.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "children");
        pid_t child;
        while (file >> child)
            children.push_back(child);
    }
    return children;
}

struct Finished {
    double wall_ms { 0 };
    double cpu_ms { 0 };
    // The last peak seen of the process and of each descendant, added up (peaks only grow).
    std::uint64_t tree_peak_kib { 0 };
    std::optional<process::ExitStatus> status;
    std::string out, err;
};

// Runs a program to its end. With `watch_memory` the process tree's peaks are read every 10 ms,
// which costs the machine a little: timings come from runs without it.
Finished run_to_end(std::string const& program, std::vector<std::string> arguments,
    std::vector<std::pair<std::string, std::string>> environment, bool watch_memory)
{
    process::SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    Finished finished;
    double const cpu_before = children_cpu_ms();
    auto const started = Clock::now();
    auto spawned = process::spawn(options);
    if (!spawned)
        return finished;
    spawned->stdin_write.reset();
    Drain out(std::move(spawned->stdout_read)), err(std::move(spawned->stderr_read));
    std::map<pid_t, std::uint64_t> peaks;
    pid_t const pid = spawned->child->pid();
    while (!(finished.status = spawned->child->try_wait())) {
        if (watch_memory) {
            std::vector<pid_t> tree { pid };
            for (std::size_t i = 0; i < tree.size(); ++i) {
                for (auto child : children_of(tree[i]))
                    tree.push_back(child);
            }
            for (auto member : tree)
                peaks[member] = std::max(peaks[member], peak_kib(member));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_memory ? 10 : 1));
    }
    finished.wall_ms = ms_since(started);
    finished.cpu_ms = children_cpu_ms() - cpu_before;
    for (auto const& [member, peak] : peaks)
        finished.tree_peak_kib += peak;
    finished.out = out.join();
    finished.err = err.join();
    return finished;
}

double mean(std::vector<double> const& values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

double g_empty_ms = 0;
double g_empty_cpu_ms = 0;

void report_against_empty(benchmark::State& state, std::vector<double> const& runs, std::vector<double> const& cpu)
{
    state.counters["mean_ms"] = mean(runs);
    state.counters["cpu_ms"] = mean(cpu);
    if (g_empty_ms > 0)
        state.counters["x_empty"] = mean(runs) / g_empty_ms;
    if (g_empty_cpu_ms > 0)
        state.counters["cpu_x_empty"] = mean(cpu) / g_empty_cpu_ms;
}

void BM_EmptyProgram(benchmark::State& state)
{
    std::vector<double> runs, cpu;
    for (auto _ : state) {
        auto const finished = run_to_end(KORVID_STARTUP_EMPTY, {}, {}, false);
        if (finished.status != process::ExitStatus { false, 0 }) {
            state.SkipWithError("the empty program did not run");
            return;
        }
        runs.push_back(finished.wall_ms);
        cpu.push_back(finished.cpu_ms);
    }
    g_empty_ms = mean(runs);
    g_empty_cpu_ms = mean(cpu);
    state.counters["mean_ms"] = g_empty_ms;
    state.counters["cpu_ms"] = g_empty_cpu_ms;
}
BENCHMARK(BM_EmptyProgram)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_KorvidHelp(benchmark::State& state)
{
    material();
    std::vector<double> runs, cpu;
    for (auto _ : state) {
        auto const finished = run_to_end(kKorvid, { "--help" }, material().environment(), false);
        if (finished.status != process::ExitStatus { false, 0 }) {
            state.SkipWithError("korvid --help failed");
            return;
        }
        runs.push_back(finished.wall_ms);
        cpu.push_back(finished.cpu_ms);
    }
    report_against_empty(state, runs, cpu);
}
BENCHMARK(BM_KorvidHelp)->Unit(benchmark::kMillisecond)->Iterations(40);

// A worker as the application starts one, talked to over its pipes.
class Worker {
public:
    Worker()
    {
        process::SpawnOptions options;
        options.program = kKorvid;
        options.arguments = { "--transcribe-worker", "--cpu-only" };
        options.environment = material().environment();
        options.environment.emplace_back(
            "GLIBC_TUNABLES", korvid::engine_supervisor::worker_glibc_tunables(std::getenv("GLIBC_TUNABLES")));
        options.own_session = true;
        auto spawned = process::spawn(options);
        if (!spawned)
            return;
        m_child = std::move(spawned->child);
        m_input = std::move(spawned->stdin_write);
        m_output = std::move(spawned->stdout_read);
        m_reader.emplace(m_output.get());
        m_errors.emplace(std::move(spawned->stderr_read));
    }
    ~Worker() { finish(); }

    std::optional<protocol::Response> ask(protocol::Request const& request, std::span<float const> samples = {})
    {
        if (!m_child)
            return std::nullopt;
        auto frame = protocol::encode_request_frame(request, samples);
        if (!frame || !korvid::platform::system::write_all(m_input.get(), frame->data(), frame->size()))
            return std::nullopt;
        auto length = m_reader->read_frame_start();
        if (!length || !*length)
            return std::nullopt;
        auto section = m_reader->read_frame_section(**length);
        auto audio = m_reader->read_length();
        if (!section || !audio)
            return std::nullopt;
        auto response = protocol::parse_worker_response(*section);
        return response ? std::optional<protocol::Response>(*response) : std::nullopt;
    }

    std::uint64_t peak() const { return m_child ? peak_kib(m_child->pid()) : 0; }

    void finish()
    {
        m_input.reset();
        if (m_child)
            m_child->wait_for(std::chrono::seconds(20));
        m_child.reset();
    }

private:
    std::unique_ptr<process::Child> m_child;
    process::Fd m_input, m_output;
    std::optional<protocol::FrameReader> m_reader;
    std::optional<Drain> m_errors;
};

void BM_WorkerReady(benchmark::State& state)
{
    std::vector<double> runs, cpu;
    for (auto _ : state) {
        double const cpu_before = children_cpu_ms();
        auto const started = Clock::now();
        Worker worker;
        auto const hello = worker.ask(protocol::HelloRequest { false });
        runs.push_back(ms_since(started));
        if (!hello || !std::holds_alternative<protocol::HelloResponse>(*hello)) {
            state.SkipWithError("the worker did not answer its Hello");
            return;
        }
        state.PauseTiming();
        // Its processor time counts once it is reaped: the start, the Hello and the end of input.
        worker.finish();
        cpu.push_back(children_cpu_ms() - cpu_before);
        state.ResumeTiming();
    }
    report_against_empty(state, runs, cpu);
}
BENCHMARK(BM_WorkerReady)->Unit(benchmark::kMillisecond)->Iterations(20);

// whisper-cli as korvid decodes: greedy, the same threads, the language korvid asks for (German,
// fresh settings' choice); its
// closing timings go to standard error.
std::vector<std::string> whisper_cli_arguments()
{
    auto const& m = material();
    return { "-m", m.model.string(), "-f", m.wav.string(), "-t", std::to_string(kThreads), "-bs", "1", "-l", "de" };
}

std::vector<std::string> korvid_file_arguments()
{
    return { "--transcribe-file", material().wav.string(), "--model", "ggml-base", "--json" };
}

double g_cli_peak_kib = 0;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto const half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

// whisper-cli's own figure from its closing timings, in milliseconds ("load time = 12.34 ms").
double whisper_cli_timing(std::string const& err, std::string const& name)
{
    auto const at = err.find(name + " =");
    return at == std::string::npos ? 0 : std::strtod(err.c_str() + at + name.size() + 2, nullptr);
}

// The same file through whisper-cli and through `korvid --transcribe-file` in pairs, each pair
// run at once after the other so that a changing machine load falls on both alike, the order
// swapped from pair to pair so that neither always runs on the other's warm caches; one pair
// first that is not counted (page cache, model file). The ratio is the median of the pairs'
// ratios, not a ratio of medians, so one slow pair does not move it. Then each once more with
// its memory watched. `--benchmark_repetitions` gives several rounds of it.
void BM_FileRecognition(benchmark::State& state)
{
    if (auto missing = missing_material()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    struct Pair {
        Finished reference, ours;
    };
    auto run_pair = [](bool ours_first) {
        Pair pair;
        if (ours_first)
            pair.ours = run_to_end(kKorvid, korvid_file_arguments(), material().environment(), false);
        pair.reference = run_to_end(KORVID_WHISPER_CLI, whisper_cli_arguments(), {}, false);
        if (!ours_first)
            pair.ours = run_to_end(kKorvid, korvid_file_arguments(), material().environment(), false);
        return pair;
    };
    run_pair(false);
    std::vector<double> cli, korvid, ratio, around_pct, cli_load, korvid_load, korvid_recognition, cli_around, korvid_around;
    bool ours_first = false;
    for (auto _ : state) {
        auto const pair = run_pair(ours_first);
        ours_first = !ours_first;
        auto const& reference = pair.reference;
        auto const& ours = pair.ours;
        auto const report = korvid::Json::parse(ours.out, nullptr, false);
        if (reference.status != process::ExitStatus { false, 0 }) {
            state.SkipWithError(("whisper-cli failed: " + reference.err).c_str());
            return;
        }
        if (ours.status != process::ExitStatus { false, 0 } || !report.is_object()) {
            state.SkipWithError(("korvid --transcribe-file failed: " + ours.err).c_str());
            return;
        }
        cli.push_back(reference.wall_ms);
        korvid.push_back(ours.wall_ms);
        ratio.push_back(ours.wall_ms / std::max(reference.wall_ms, 1e-9));
        cli_load.push_back(whisper_cli_timing(reference.err, "load time"));
        // korvid's own report: the worker's start with the model's load, and the recognition.
        korvid_load.push_back(report.value("load_ms", 0.0));
        korvid_recognition.push_back(report.value("best_ms", 0.0));
        // Everything but the recognition itself (the same whisper.cpp code in both, and the part
        // a loaded machine stretches most): start, model load, hand-over, exit.
        double const cli_recognition = whisper_cli_timing(reference.err, "total time") - cli_load.back();
        cli_around.push_back(reference.wall_ms - cli_recognition);
        korvid_around.push_back(ours.wall_ms - korvid_recognition.back());
        around_pct.push_back(100.0 * (korvid_around.back() - cli_around.back()) / std::max(reference.wall_ms, 1e-9));
    }
    state.counters["cli_ms"] = median(cli);
    state.counters["korvid_ms"] = median(korvid);
    state.counters["x_cli"] = median(ratio);
    state.counters["overhead_pct"] = 100.0 * (median(ratio) - 1.0);
    state.counters["cli_load_ms"] = median(cli_load);
    state.counters["korvid_load_ms"] = median(korvid_load);
    state.counters["korvid_recognition_ms"] = median(korvid_recognition);
    state.counters["cli_around_ms"] = median(cli_around);
    state.counters["korvid_around_ms"] = median(korvid_around);
    state.counters["around_overhead_pct"] = median(around_pct);

    g_cli_peak_kib = double(run_to_end(KORVID_WHISPER_CLI, whisper_cli_arguments(), {}, true).tree_peak_kib);
    auto const tree = double(run_to_end(kKorvid, korvid_file_arguments(), material().environment(), true).tree_peak_kib);
    state.counters["cli_peak_mib"] = g_cli_peak_kib / 1024.0;
    state.counters["tree_peak_mib"] = tree / 1024.0;
    if (g_cli_peak_kib > 0)
        state.counters["tree_x_cli"] = tree / g_cli_peak_kib;
}
BENCHMARK(BM_FileRecognition)->Unit(benchmark::kMillisecond)->Iterations(16);

// The worker alone: its start, the model's load and one recognition of the speech.
void BM_WorkerPeakMemory(benchmark::State& state)
{
    if (auto missing = missing_material()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    auto const& m = material();
    std::vector<double> peaks;
    for (auto _ : state) {
        Worker worker;
        auto const loaded = worker.ask(protocol::LoadRequest { m.model.string(), protocol::Backend::Auto, {} });
        protocol::RunOptions options;
        options.language = "de";
        auto const transcript = worker.ask(protocol::RunRequest { options }, m.speech);
        if (!loaded || !std::holds_alternative<protocol::LoadedResponse>(*loaded) || !transcript
            || !std::holds_alternative<protocol::TranscriptResponse>(*transcript)) {
            state.SkipWithError("the worker did not load the model and transcribe the speech");
            return;
        }
        peaks.push_back(double(worker.peak()));
    }
    state.counters["peak_mib"] = mean(peaks) / 1024.0;
    if (g_cli_peak_kib > 0)
        state.counters["x_cli"] = mean(peaks) / g_cli_peak_kib;
}
BENCHMARK(BM_WorkerPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}
