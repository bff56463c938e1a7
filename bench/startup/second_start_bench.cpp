// A compositor's or desktop's key binding runs `korvid --start-transcription` on the press: the
// time from that second process's exec to the running instance starting the dictation (its log
// line "TranscribeAction::start called"), against a bare connect that hands the same request to
// the instance's socket from this process. Goal: the second start within 50 ms of the bare
// connect (the difference, "beyond_bare_ms", is what the second start itself costs; the rest is
// the running instance's own time). Also `--stop-transcription` and `--start-command-mode`.
//
// KORVID_BENCH_SECOND_START names another build's korvid to time as the second start (a build
// before a change, for comparison); the running instance stays this build's.
//
// The running instance is the built korvid under Xvfb with a private D-Bus session and a
// PulseAudio daemon whose microphone plays silence, with a model installed.

#include "fixtures.hpp"
#include "shell/app_process.hpp"
#include "shell/single_instance.hpp"
#include "support/pulse_server.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvid;
using Clock = std::chrono::steady_clock;

// The instance's log as it grows; a line is seen within a fraction of a millisecond.
class LogWatch {
public:
    explicit LogWatch(fs::path file) : m_file(std::move(file)) { }

    std::size_t count(std::string_view text)
    {
        read_new();
        std::size_t found = 0;
        for (auto at = m_text.find(text); at != std::string::npos; at = m_text.find(text, at + 1))
            ++found;
        return found;
    }

    // Waits until `text` is in the log `times` times; false after `bound`.
    bool wait_for(std::string_view text, std::size_t times, std::chrono::milliseconds bound = 30s)
    {
        auto const deadline = Clock::now() + bound;
        while (count(text) < times) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(200us);
        }
        return true;
    }

private:
    void read_new()
    {
        std::ifstream in(m_file, std::ios::binary);
        in.seekg(std::streamoff(m_text.size()));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_text += more;
    }
    fs::path m_file;
    std::string m_text;
};

// One running korvid for every case of the run.
struct Running {
    std::unique_ptr<testing::PulseServer> pulse;
    std::unique_ptr<testing::XServer> x;
    std::unique_ptr<testing::SessionBus> bus;
    testing::AppHome home;
    std::unique_ptr<testing::AppProcess> app;
    std::string problem;

    Running()
    {
        pulse = std::make_unique<testing::PulseServer>();
        if (!pulse->problem().empty()) {
            problem = pulse->problem();
            return;
        }
        pulse->start_feeding([](std::uint64_t) { return 0.0f; });
        auto server = testing::XServer::start();
        auto session = testing::SessionBus::start();
        if (!server || !session) {
            problem = !server ? server.error().message() : session.error().message();
            return;
        }
        x = std::move(server).value();
        bus = std::move(session).value();
        home.display = x->display();
        home.bus = bus->address();
        home.extra_environment = { { "PULSE_SERVER", pulse->server() } };
        transcribe::fixtures::write_model(home.data() / "korvid" / "models" / "tone.gguf");
        home.write_settings({ { "start_hidden", true }, { "selected_model", "tone" }, { "debug_mode", true }, { "log_level", "trace" } });
        auto started = testing::AppProcess::start(home, { "--debug" });
        if (!started) {
            problem = started.error().message();
            return;
        }
        app = std::move(started).value();
        if (auto ready = app->wait_until_ready(120s); !ready)
            problem = ready.error().message();
    }

    ~Running()
    {
        if (app) {
            app->click_tray("quit");
            app->wait_for_exit(30s);
        }
        if (pulse)
            pulse->stop_feeding();
    }

    fs::path socket() const { return home.root / "runtime" / "korvid" / "instance.sock"; }
};

Running& running()
{
    static Running instance;
    return instance;
}

enum class Road { SecondStart, BareConnect };

fs::path second_start_program()
{
    char const* other = std::getenv("KORVID_BENCH_SECOND_START");
    return other && *other ? fs::path(other) : testing::korvid_executable();
}

// Hands `verb` over by the road; gives the time until the instance logged `heard` once more.
std::optional<double> hand_over(Running& r, LogWatch& log, Road road, std::string const& verb, std::string_view heard)
{
    auto const before = log.count(heard);
    auto const environment = r.home.environment();
    auto const started = Clock::now();
    if (road == Road::SecondStart) {
        auto child = platform::process::spawn({ second_start_program(), { verb }, environment });
        if (!child)
            return std::nullopt;
        child->stdin_write.reset();
        if (!log.wait_for(heard, before + 1))
            return std::nullopt;
        auto const elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        child->child->wait_for(30s);
        return elapsed;
    }
    if (!shell::send_second_start(r.socket(), { { testing::korvid_executable().string(), verb }, "/" }))
        return std::nullopt;
    if (!log.wait_for(heard, before + 1))
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Back to idle between rounds, by the bare road so the rounds measure only their own start.
bool settle(Running& r, LogWatch& log)
{
    constexpr std::string_view kIdle = "Operation cancellation completed - returned to idle state";
    auto const before = log.count(kIdle);
    if (!shell::send_second_start(r.socket(), { { testing::korvid_executable().string(), "--cancel" }, "/" }))
        return false;
    return log.wait_for(kIdle, before + 1);
}

void run_case(benchmark::State& state, Road road, std::string const& verb, std::string const& binding)
{
    auto& r = running();
    if (!r.problem.empty()) {
        state.SkipWithError(r.problem.c_str());
        return;
    }
    LogWatch log(r.home.log_file());
    auto const heard = "TranscribeAction::start called for binding: " + binding;
    std::vector<double> times;
    for (auto _ : state) {
        auto elapsed = hand_over(r, log, road, verb, heard);
        if (!elapsed) {
            state.SkipWithError(("the instance did not hear " + verb).c_str());
            return;
        }
        state.SetIterationTime(*elapsed / 1000.0);
        times.push_back(*elapsed);
        state.PauseTiming();
        // The start runs to its end before the cancellation, as a user's release comes later.
        bool const settled = log.wait_for("TranscribeAction::start completed", log.count("TranscribeAction::start called"))
            && settle(r, log);
        state.ResumeTiming();
        if (!settled) {
            state.SkipWithError("the instance did not return to idle");
            return;
        }
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}

// Filled by the bare connect's case, read by the second start's.
double g_bare_median_ms = 0.0;

void BM_BareConnectToDictationStart(benchmark::State& state)
{
    run_case(state, Road::BareConnect, "--start-transcription", "transcribe");
    g_bare_median_ms = state.counters["median_ms"];
}
BENCHMARK(BM_BareConnectToDictationStart)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

void BM_SecondStartToDictationStart(benchmark::State& state)
{
    run_case(state, Road::SecondStart, "--start-transcription", "transcribe");
    state.counters["beyond_bare_ms"] = state.counters["median_ms"] - g_bare_median_ms;
}
BENCHMARK(BM_SecondStartToDictationStart)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

void BM_SecondStartToCommandModeStart(benchmark::State& state)
{
    run_case(state, Road::SecondStart, "--start-command-mode", "korvid_command");
    state.counters["beyond_bare_ms"] = state.counters["median_ms"] - g_bare_median_ms;
}
BENCHMARK(BM_SecondStartToCommandModeStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}
