// Salvaging a stored settings object that holds many keys no version knows (a file edited by
// hand or by another tool): the cost must grow with the number of keys, not with its square.

#include "settings/settings_json.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"

#include "settings/settings_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

using namespace korvid;

namespace {

void BM_SalvageWithUnknownKeys(benchmark::State& state)
{
    log::set_record_sink([](log::Level, std::string_view, std::string_view) { });
    auto const stored = korvid::testing::current_stored_form([&](Json& s) {
        for (std::int64_t i = 0; i < state.range(0); ++i)
            s[fmt::format("retired_{}", i)] = i;
        s["hold_threshold_ms"] = "not a number";
    });
    auto const environment = korvid::testing::test_environment();
    for (auto _ : state)
        benchmark::DoNotOptimize(settings::salvage_settings(stored, environment));
    state.SetComplexityN(state.range(0));
}

}

BENCHMARK(BM_SalvageWithUnknownKeys)->RangeMultiplier(4)->Range(1875, 30000)->Unit(benchmark::kMillisecond)->Complexity();
