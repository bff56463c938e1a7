// Prompt and generation speed of korvid-llm's request path on a tiny llama.cpp model, and what
// the reuse of a repeated 1,000-token instruction saves.
//
// Runs on one CPU with one llama.cpp thread, so the figures compare code paths rather than how
// busy the machine is.

#include "bin/korvid-llm/session.hpp"
#include "korvid_llm/llm_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace korvid::llm;

namespace {

constexpr std::size_t INSTRUCTION_TOKENS = 1000;

struct Fixture {
    Fixture()
    {
        korvid::testing::keep_to_one_cpu();
        if (init_backend().is_error())
            std::abort();
    }
    std::unique_ptr<LlmSession> open(korvid::testing::TinyModel const& spec)
    {
        auto session = open_session({ models.write(spec).string(), 0, 4096, 1 });
        if (session.is_error())
            std::abort();
        return std::move(session).value();
    }
    korvid::testing::TinyModels models;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// A system text that makes a prompt of exactly INSTRUCTION_TOKENS tokens before the user text.
std::string instruction(LlmSession const& session)
{
    auto const overhead = prompt_tokens_for(session, "", "").value().size();
    return std::string(INSTRUCTION_TOKENS - overhead, 'i');
}

void forget(LlmSession& session)
{
    llama_memory_clear(llama_get_memory(session.context.get()), true);
    session.cached_tokens.clear();
}

void BM_PromptProcessing(benchmark::State& state)
{
    auto session = fixture().open({ "ok" });
    Request const request { 1, instruction(*session), "", 0 };
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        forget(*session);
        auto const before = session->counters.prompt_tokens;
        benchmark::DoNotOptimize(handle_request(*session, request));
        tokens += session->counters.prompt_tokens - before;
    }
    state.counters["prompt_tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PromptProcessing)->Unit(benchmark::kMillisecond);

void BM_Generation(benchmark::State& state)
{
    auto session = fixture().open({ "ab", false });
    Request const request { 1, "s", "u", 256 };
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        auto const before = session->counters.generated_tokens;
        benchmark::DoNotOptimize(handle_request(*session, request));
        tokens += session->counters.generated_tokens - before;
    }
    state.counters["generated_tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Generation)->Unit(benchmark::kMillisecond);

// A clean-up request after the same 1,000-token instruction, with the previous request's memory
// kept (reused) or dropped (fresh). Saving counts the prompt tokens reuse did not compute.
void BM_RepeatedInstruction(benchmark::State& state)
{
    bool const reuse = state.range(0) != 0;
    auto session = fixture().open({ "ok" });
    auto const system = instruction(*session);
    handle_request(*session, { 0, system, "", 0 });
    std::uint64_t computed = 0, prompt_total = 0, requests = 0;
    for (auto _ : state) {
        if (!reuse)
            forget(*session);
        // A different dictation each time: the user text varies, the instruction does not.
        Request const request { requests, system, "Diktat Nummer " + std::to_string(requests), 16 };
        auto const before = session->counters.prompt_tokens;
        benchmark::DoNotOptimize(handle_request(*session, request));
        computed += session->counters.prompt_tokens - before;
        prompt_total += prompt_tokens_for(*session, request.system, request.user).value().size();
        ++requests;
    }
    auto const saved = 1.0 - static_cast<double>(computed) / static_cast<double>(prompt_total);
    state.counters["prompt_tokens_computed"] = benchmark::Counter(static_cast<double>(computed) / static_cast<double>(requests));
    state.counters["prompt_compute_saved"] = saved;
    if (reuse && saved < 0.9)
        state.SkipWithError("reuse of the instruction saved less than 90% of the prompt compute");
}
BENCHMARK(BM_RepeatedInstruction)->Arg(0)->Arg(1)->ArgName("reuse")->Unit(benchmark::kMillisecond);

}
