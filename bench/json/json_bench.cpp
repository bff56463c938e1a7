// Parsing grows with the text: an object's member names are checked in linear work overall, and
// a hostile nesting depth is refused at the limit instead of being followed.

#include "utils/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string wide_object(std::size_t members)
{
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i)
        text += fmt::format("{}\"member{}\":{}", i == 0 ? "" : ",", i, i);
    return text + "}";
}

void BM_ParseWideObject(benchmark::State& state)
{
    auto const text = wide_object(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto parsed = korvid::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseWideObject)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

void BM_RefuseDeepNesting(benchmark::State& state)
{
    std::string const text = std::string(50000, '[') + std::string(50000, ']');
    for (auto _ : state) {
        auto parsed = korvid::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_RefuseDeepNesting);

}
