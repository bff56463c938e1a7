// From a key event at the X server to the message on the coordinator's channel, through the
// key-hook implementation: XTest types on a private Xvfb, the listener sees the raw event, the
// hotkey manager matches it, the manager thread routes it. Each press and each release is one
// sample; the distribution is reported as counters.

#include "shortcut/shortcut_fixture.hpp"

#include "shortcut/commands.hpp"
#include "shortcut/vesko_keys.hpp"
#include "support/x_server.hpp"
#include "vesko_keys/x_keyboard.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace korvid;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

void BM_KeyHookPressToCoordinator(benchmark::State& state)
{
    auto server = korvid::testing::XServer::start();
    if (!server) {
        state.SkipWithError(server.error().message().c_str());
        return;
    }
    korvid::testing::ShortcutHarness harness([](settings::AppSettings& s) {
        s.keyboard_implementation = settings::KeyboardImplementation::VeskoKeys;
    });
    harness.app->key_hook_options = [display = (*server)->display()] {
        vesko::keys::ListenerOptions options;
        options.display = display;
        return options;
    };
    shortcut::initialize_shortcuts(*harness.app);
    korvid::testing::XTestKeyboard keyboard((*server)->display());
    keyboard.press(XK_Control_L);
    keyboard.sync();
    std::this_thread::sleep_for(100ms);

    std::vector<double> samples_us;
    auto measure = [&](bool down) -> bool {
        auto const start = std::chrono::steady_clock::now();
        keyboard.key(XK_space, down);
        auto message = harness.coordinator.recv_until(start + 2s);
        auto const end = std::chrono::steady_clock::now();
        auto const* input = message ? std::get_if<transcription_coordinator::InputMessage>(&*message) : nullptr;
        if (!input || input->is_pressed != down)
            return false;
        samples_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        return true;
    };
    for (auto _ : state) {
        if (!measure(true) || !measure(false)) {
            state.SkipWithError("a shortcut event did not arrive");
            break;
        }
    }
    keyboard.release(XK_Control_L);
    keyboard.sync();
    state.counters["median_us"] = percentile(samples_us, 0.5);
    state.counters["p90_us"] = percentile(samples_us, 0.9);
    state.counters["p99_us"] = percentile(samples_us, 0.99);
    state.counters["min_us"] = percentile(samples_us, 0.0);
    state.counters["max_us"] = percentile(samples_us, 1.0);
    state.counters["samples"] = static_cast<double>(samples_us.size());
}

}

BENCHMARK(BM_KeyHookPressToCoordinator)->Iterations(500)->Unit(benchmark::kMicrosecond);
