// The clean-up pipeline's own time around a model answer for a 300-word dictation (rules,
// prompt, answer cleaning, checks, restore and layout), and what a language-model request to a
// warm loopback server with a reused connection costs over a bare keep-alive client.

#include "korvid/cleanup/pipeline.hpp"
#include "korvid/cleanup/prompts.hpp"
#include "korvid/cleanup/provider.hpp"
#include "llm_client/llm_client.hpp"
#include "llm_client/provider_server.hpp"

#include <benchmark/benchmark.h>

using namespace korvid;
using namespace korvid::cleanup;

namespace {

std::string dictation_of(std::size_t words)
{
    char const* pool[] = { "äh", "also", "wir", "treffen", "uns", "morgen", "um", "drei", "im", "büro", "korvid",
        "und", "besprechen", "das", "release", "meine", "adresse", "komma", "danke", "kubernetes" };
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (i)
            text += ' ';
        text += pool[(i * 7) % 20];
    }
    return text;
}

settings::KorvidSettings profile()
{
    settings::KorvidSettings profile = settings::default_korvid_settings();
    profile.dictionary = "Kubernetes\nGitLab\nkorvid -> Korvid\nrelease -> Release\nkomma -> ,\n";
    profile.snippets = { { "meine adresse", "Hauptstraße 1, 10115 Berlin" } };
    return profile;
}

void BM_PipelineOwnTime300Words(benchmark::State& state)
{
    auto const spoken = dictation_of(300);
    auto const settings = profile();
    // A model answer of the dictation's length that keeps every token, as a real answer would.
    auto const model_answer = [&] {
        auto stages = apply_dictation_rules(spoken, settings, true);
        return "<think>x</think>" + stages.protected_text.text;
    }();
    for (auto _ : state) {
        auto stages = apply_dictation_rules(spoken, settings, true);
        CleanupPromptContext context;
        context.app_name = "thunderbird";
        context.previous = "Das vorherige Diktat.";
        context.terms = stages.rules.terms;
        context.category = AppCategory::Email;
        context.tone = settings::ToneStyle::Formal;
        context.has_snippets = !stages.protected_text.expansions.empty();
        context.german_and_english = true;
        auto system = cleanup_system_prompt(context);
        auto user = cleanup_user_message(stages.protected_text.text);
        auto accepted = accept_answer(clean_model_answer(model_answer), stages, spoken, settings.cleanup_level);
        if (accepted.is_error())
            state.SkipWithError(accepted.error().message().c_str());
        benchmark::DoNotOptimize(system);
        benchmark::DoNotOptimize(user);
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_PipelineOwnTime300Words)->Unit(benchmark::kMicrosecond);

korvid::testing::ProviderServer& server()
{
    static korvid::testing::ProviderServer instance;
    static bool const ready = [] {
        instance.replies({ { 200, korvid::testing::chat_answer("Wir treffen uns morgen um drei.") } });
        return true;
    }();
    (void)ready;
    return instance;
}

void BM_WarmLoopbackRequest(benchmark::State& state)
{
    settings::PostProcessProvider provider;
    provider.id = "custom";
    provider.base_url = server().base();
    auto send = [&] {
        return llm_client::send_chat_completion(provider, "sk-bench-key-0123456789", "m", "<diktat>\nx\n</diktat>",
            std::string("System"), std::nullopt, false);
    };
    if (send().is_error()) // warms the shared client's connection
        state.SkipWithError("no answer");
    for (auto _ : state) {
        auto answer = send();
        benchmark::DoNotOptimize(answer);
    }
    server().clear();
}
BENCHMARK(BM_WarmLoopbackRequest)->Unit(benchmark::kMicrosecond);

// The same exchange through a bare keep-alive client: the server's own time plus the least a
// client must do.
void BM_WarmLoopbackBareClient(benchmark::State& state)
{
    httplib::Client client("127.0.0.1", server().port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::string const body = R"({"model":"m","messages":[{"role":"system","content":"System"},{"role":"user","content":"x"}],"stream":false})";
    for (auto _ : state) {
        auto response = client.Post("/v1/chat/completions", body, "application/json");
        if (!response)
            state.SkipWithError("no answer");
        benchmark::DoNotOptimize(response);
    }
    server().clear();
}
BENCHMARK(BM_WarmLoopbackBareClient)->Unit(benchmark::kMicrosecond);

}
