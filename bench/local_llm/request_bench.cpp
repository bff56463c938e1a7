// A clean-up request of 300 words through the manager to a warm korvid-llm. The figure asked
// for is `own_ms`: the request's wall time minus the generation time the worker itself reports
// ("ms" of its reply, read from the manager's debug line), i.e. manager, pipes and JSON.

#include "korvid/local_llm/local_llm.hpp"
#include "korvid_llm/tiny_model.hpp"
#include "support/temp_dir.hpp"
#include "utils/logging.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

namespace {

namespace fs = std::filesystem;
using namespace korvid;
using namespace korvid::local_llm;

std::atomic<std::uint64_t> g_model_ms { 0 };

std::string three_hundred_words()
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += (i ? " " : "") + std::string(i % 2 ? "hallo" : "welt");
    return text;
}

void BM_LocalCompleteOwnTime(benchmark::State& state)
{
    ::setenv("OMP_WAIT_POLICY", "passive", 1);
    platform::process::ignore_sigpipe();
    log::set_file_log_level(static_cast<std::uint8_t>(log::Level::Debug));
    log::set_record_sink([](log::Level, std::string_view, std::string_view message) {
        constexpr std::string_view prefix = "Korvid: lokal bereinigt in ";
        if (message.starts_with(prefix))
            g_model_ms.store(std::stoull(std::string(message.substr(prefix.size()))));
    });
    korvid::testing::TempDir data;
    auto const model = data.path() / "llm" / LOCAL_MODEL_FILE_NAME;
    fs::create_directories(model.parent_path());
    korvid::testing::write_tiny_model(model, { "Ja." });
    LocalLlmConfig config;
    config.data_folder = data.path();
    config.program_dir = fs::path(KORVID_BINARY_DIR);
    config.model_size = fs::file_size(model);
    LocalLlm llm(config);
    auto const user = three_hundred_words();
    if (!llm.local_complete("Sei knapp.", user, 16, std::chrono::seconds(120))) { // warm: loaded, prefix computed
        state.SkipWithError("the warm-up request failed");
        return;
    }
    double own_ms = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto const answer = llm.local_complete("Sei knapp.", user, 16, std::chrono::seconds(120));
        auto const wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!answer)
            state.SkipWithError("a request failed");
        own_ms += wall - static_cast<double>(g_model_ms.load());
    }
    state.counters["own_ms"] = own_ms / static_cast<double>(state.iterations());
    log::set_record_sink({});
}
BENCHMARK(BM_LocalCompleteOwnTime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
