// Push-to-talk on sway as a user binds it: the lines the shortcuts panel gives bind Ctrl+Space's
// press to `korvid --start-transcription` and its release to `korvid --stop-transcription`, the
// keyboard presses the key, and the korvid running in the session starts the dictation (its log
// line "TranscribeAction::start called") and stops it ("TranscribeAction::stop called"). Times
// from the key's press, and from its release, to those lines: the whole road a compositor binding
// takes, sway's own exec included.
//
// KORVID_BENCH_SECOND_START names another build's korvid for the lines to run (a build before a
// change, for comparison); the running instance stays this build's.
//
// headless sway, a PulseAudio daemon whose microphone plays silence, korvid with a model.

#include "fixtures.hpp"
#include "platform/wayland/layers.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/sway_session.hpp"
#include "utils/json.hpp"

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvid;
using Clock = std::chrono::steady_clock;
using platform::input::KeyDirection;

// A key the bench's own keyboard cannot send leaves every figure after it meaningless.
void sent(Result<void> key)
{
    if (!key) {
        std::fprintf(stderr, "the bench's keyboard failed: %s\n", key.error().message().c_str());
        std::abort();
    }
}

std::string text_of(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_in(std::string const& text, std::string_view line)
{
    std::size_t found = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++found;
    return found;
}

struct Session {
    testing::PulseServer pulse;
    std::unique_ptr<testing::SwaySession> sway;
    std::unique_ptr<platform::input::InputSimulator> keyboard;
    platform::process::SpawnedChild korvid;
    std::vector<std::thread> readers;
    std::string problem;

    fs::path log_file() const { return sway->runtime_dir() / ".local" / "share" / "korvid" / "logs" / "korvid.log"; }
    std::size_t count(std::string_view line) const { return count_in(text_of(log_file()), line); }

    // Waits until `line` is in the log `times` times; the moment it was seen, or none after 30 s.
    std::optional<Clock::time_point> seen(std::string_view line, std::size_t times) const
    {
        auto const deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (count(line) >= times)
                return Clock::now();
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

    Session()
    {
        if (!pulse.problem().empty()) {
            problem = pulse.problem();
            return;
        }
        pulse.start_feeding([](std::uint64_t) { return 0.0f; });
        auto session = testing::SwaySession::start();
        if (!session) {
            problem = session.error().message();
            return;
        }
        sway = std::move(session).value();
        auto simulator = platform::wayland::open_virtual_keyboard_simulator(sway->display());
        if (!simulator) {
            problem = simulator.error().message();
            return;
        }
        keyboard = std::move(simulator).value();
        // The daemon runs as this process's user; its socket must be reachable for the session's.
        auto const socket = fs::path(pulse.server().substr(std::string_view("unix:").size()));
        for (auto folder = socket.parent_path(); folder != folder.root_path(); folder = folder.parent_path())
            if (fs::status(folder).permissions() != fs::perms::none)
                fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
        auto const data = sway->runtime_dir() / ".local" / "share" / "korvid";
        transcribe::fixtures::write_model(data / "models" / "tone.gguf");
        std::ofstream(data / "settings_store.json")
            << Json { { "settings", { { "start_hidden", true }, { "selected_model", "tone" } } } }.dump(2);
        if (auto const* user = ::getpwnam("korvid-wayland"); user && ::geteuid() == 0) {
            (void)!::chown(sway->runtime_dir().c_str(), user->pw_uid, user->pw_gid);
            for (auto const& entry : fs::recursive_directory_iterator(sway->runtime_dir()))
                (void)!::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
        }
        auto started = sway->spawn_client(testing::binary_dir() + "/korvid", { "--debug" },
            { { "PULSE_SERVER", pulse.server() }, { "JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR) },
                { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } });
        if (!started) {
            problem = started.error().message();
            return;
        }
        korvid = std::move(started).value();
        korvid.stdin_write.reset();
        for (int fd : { korvid.stdout_read.get(), korvid.stderr_read.get() })
            readers.emplace_back([fd] {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) { }
            });
        if (!testing::eventually([&] { return fs::exists(log_file()); }, 120s)) {
            problem = "korvid wrote no log";
            return;
        }
        // The lines the panel gives for Ctrl+Space.
        for (auto const* line : { "bindsym --no-repeat Ctrl+space exec {} --start-transcription",
                 "bindsym --release Ctrl+space exec {} --stop-transcription" }) {
            char const* other = std::getenv("KORVID_BENCH_SECOND_START");
            auto const program = other && *other ? std::string(other) : testing::binary_dir() + "/korvid";
            auto bound = sway->command(fmt::format(fmt::runtime(line), program));
            if (!bound) {
                problem = bound.error().message();
                return;
            }
        }
        // Ready when a second start is taken over: the instance listens and its coordinator runs.
        if (!testing::eventually([&] {
                (void)sway->run_client(testing::binary_dir() + "/korvid", { "--cancel" });
                return count("Operation cancellation completed") > 0;
            }, 120s, 500ms))
            problem = "korvid did not take a second start over";
    }

    ~Session()
    {
        if (korvid.child) {
            korvid.child->kill();
            korvid.child->wait_for(30s);
        }
        for (auto& reader : readers)
            reader.join();
        pulse.stop_feeding();
    }
};

Session& session()
{
    static Session running;
    return running;
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

constexpr char kStart[] = "TranscribeAction::start called for binding: transcribe";
constexpr char kStarted[] = "TranscribeAction::start completed";
constexpr char kStop[] = "TranscribeAction::stop called for binding: transcribe";
constexpr char kIdle[] = "Operation cancellation completed - returned to idle state";

// Press to start; the dictation is cancelled between rounds, so each round starts from idle.
void BM_SwayBindingPressToDictationStart(benchmark::State& state)
{
    auto& s = session();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        auto const starts = s.count(kStart);
        sent(s.keyboard->key(XK_Control_L, KeyDirection::Press));
        std::this_thread::sleep_for(60ms);
        auto const pressed = Clock::now();
        sent(s.keyboard->key(XK_space, KeyDirection::Press));
        auto const heard = s.seen(kStart, starts + 1);
        if (!heard) {
            state.SkipWithError("the press started no dictation");
            return;
        }
        times.push_back(ms_between(pressed, *heard));
        state.SetIterationTime(times.back() / 1000.0);
        state.PauseTiming();
        auto const idle = s.count(kIdle);
        bool settled = s.seen(kStarted, s.count(kStart)).has_value();
        (void)s.sway->run_client(testing::binary_dir() + "/korvid", { "--cancel" });
        settled = settled && s.seen(kIdle, idle + 1);
        // Let go after the cancellation: the release finds nothing held.
        sent(s.keyboard->key(XK_space, KeyDirection::Release));
        sent(s.keyboard->key(XK_Control_L, KeyDirection::Release));
        std::this_thread::sleep_for(200ms);
        state.ResumeTiming();
        if (!settled) {
            state.SkipWithError("the dictation did not return to idle");
            return;
        }
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}
BENCHMARK(BM_SwayBindingPressToDictationStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// Release to stop, after a held dictation of one second.
void BM_SwayBindingReleaseToDictationStop(benchmark::State& state)
{
    auto& s = session();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto const starts = s.count(kStart);
        auto const stops = s.count(kStop);
        sent(s.keyboard->key(XK_Control_L, KeyDirection::Press));
        std::this_thread::sleep_for(60ms);
        sent(s.keyboard->key(XK_space, KeyDirection::Press));
        bool const started = s.seen(kStarted, starts + 1).has_value();
        std::this_thread::sleep_for(1s);
        state.ResumeTiming();
        if (!started) {
            state.SkipWithError("the press started no dictation");
            return;
        }
        auto const released = Clock::now();
        sent(s.keyboard->key(XK_space, KeyDirection::Release));
        auto const heard = s.seen(kStop, stops + 1);
        sent(s.keyboard->key(XK_Control_L, KeyDirection::Release));
        if (!heard) {
            state.SkipWithError("the release did not stop the dictation");
            return;
        }
        times.push_back(ms_between(released, *heard));
        state.SetIterationTime(times.back() / 1000.0);
        state.PauseTiming();
        // The silence's transcription ends before the next round.
        std::this_thread::sleep_for(1500ms);
        state.ResumeTiming();
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}
BENCHMARK(BM_SwayBindingReleaseToDictationStop)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();

}
