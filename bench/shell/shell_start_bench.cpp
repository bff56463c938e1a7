// Cold start of the windowed korvid: from the spawn to its main loop running (no model loaded),
// and the memory of korvid with its web processes once it runs and two seconds later (the
// proportional sum is the fair one; the plain resident sum counts each shared library per process).
// Under Xvfb with openbox and a private D-Bus session; every start gets fresh folders.

#include "shell/app_process.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace korvid;

void BM_WindowedColdStart(benchmark::State& state)
{
    auto server = testing::XServer::start({ .window_manager = true });
    if (!server) {
        state.SkipWithError(server.error().message().c_str());
        return;
    }
    auto bus = testing::SessionBus::start();
    if (!bus) {
        state.SkipWithError(bus.error().message().c_str());
        return;
    }
    testing::ProcessTreeMemory ready_memory;
    testing::ProcessTreeMemory settled_memory;
    for (auto _ : state) {
        state.PauseTiming();
        testing::AppHome home;
        home.display = (*server)->display();
        home.bus = (*bus)->address();
        home.write_settings({ { "start_hidden", false } });
        state.ResumeTiming();

        auto app = testing::AppProcess::start(home);
        if (!app) {
            state.SkipWithError(app.error().message().c_str());
            return;
        }
        auto ready = (*app)->wait_until_ready();

        state.PauseTiming();
        if (!ready) {
            state.SkipWithError(ready.error().message().c_str());
            return;
        }
        ready_memory = testing::memory_with_children((*app)->pid());
        std::this_thread::sleep_for(2s);
        settled_memory = testing::memory_with_children((*app)->pid());
        (*app)->click_tray("quit");
        (*app)->wait_for_exit(30s);
        app->reset();
        state.ResumeTiming();
    }
    state.counters["pss_ready_MB"] = double(ready_memory.proportional_kb) / 1024.0;
    state.counters["pss_2s_MB"] = double(settled_memory.proportional_kb) / 1024.0;
    state.counters["rss_sum_2s_MB"] = double(settled_memory.resident_kb) / 1024.0;
}
BENCHMARK(BM_WindowedColdStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}
