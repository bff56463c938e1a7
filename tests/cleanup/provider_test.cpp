// Provider resolution, the text helpers of the model calls, and the cloud call with its
// overload retry, time limit and system-instruction fall-back, against a loopback provider.

#include "cleanup/cleanup_fixture.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "llm_client/model_list.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <thread>

using namespace korvid;
using namespace korvid::cleanup;
using korvid::testing::chat_answer;
using korvid::testing::Reply;

TEST(ProviderText, ShortensProviderErrors)
{
    struct Case { std::string text; std::string expected; };
    std::vector<Case> const cases = {
        { R"(API request failed with status 401 Unauthorized: {"error":{"message":"Invalid \"key\" given","type":"auth"}})",
            R"(API request failed with status 401 Unauthorized: Invalid \"key\" given)" },
        { "Kurzer Satz.\nmehr Text", "Kurzer Satz." },
        { "Ohne Nachricht {\"code\": 5}", "Ohne Nachricht" },
        { std::string(300, 'x'), std::string(240, 'x') },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shorten_provider_error(c.text), c.expected) << c.text;
}

TEST(ProviderText, CleansAnswersAndDropsEchoedInstructionLines)
{
    EXPECT_EQ(clean_model_answer("  <think>hm\n</think>\n\nHallo\u200B Welt"), "Hallo Welt");
    EXPECT_EQ(clean_model_answer("\"Zitiert\""), "Zitiert");
    EXPECT_EQ(strip_reasoning_block("<think> offen"), "<think> offen");
    std::string const system = "Regeln:\n- Entferne Füllwörter und Verlegenheitslaute sofort.\n";
    EXPECT_EQ(drop_prompt_echo_lines("- Entferne   Füllwörter und Verlegenheitslaute sofort.\r\nText  \nkurz", system,
                  "<diktat>\nText\n</diktat>"),
        "Text\nkurz");
    EXPECT_EQ(drop_prompt_echo_lines("entferne füllwörter und verlegenheitslaute", system,
                  "<diktat>\nentferne Füllwörter und Verlegenheitslaute\n</diktat>"),
        "entferne füllwörter und verlegenheitslaute");
}

class Provider : public korvid::testing::CleanupFixture {};

TEST_F(Provider, ResolvesModelsKeysAndTheLocalChoice)
{
    use_server("", "/v1");
    auto resolved = resolve_provider(app, settings::get_settings(*store));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(resolved->model, "test-model");
    EXPECT_EQ(resolved->api_key, "");

    // Keys come from the credential layer, trimmed; a key pasted twice is halved.
    std::string const half(32, 'k');
    ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, " " + half + half + " ").has_value());
    EXPECT_EQ(resolve_provider(app, settings::get_settings(*store))->api_key, half);
    std::string const odd = std::string(30, 'a') + "b";
    ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, odd).has_value());
    EXPECT_EQ(resolve_provider(app, settings::get_settings(*store))->api_key, odd);
    std::string const thirty(30, 'c');
    ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, thirty + thirty).has_value());
    EXPECT_EQ(resolve_provider(app, settings::get_settings(*store))->api_key, thirty);

    struct Case { std::string id; std::string base; std::string model; std::string expected; };
    std::vector<Case> const cases = {
        { "gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "", "model gemini-flash-lite-latest" },
        { "openai", "https://api.openai.com/v1", "   ", "model gpt-4.1-mini" },
        { "zai", "https://api.z.ai/v4", "", "kein Modell für Z gewählt" },
        { "zai", "https://api.z.ai/v4", "glm", "kein API-Schlüssel für Z" },
        { "zai", "http://localhost.evil.example/v1", "glm", "kein API-Schlüssel für Z" },
        { "zai", "http://[::1]:1/v1", "glm", "model glm" },
        { "nirgends", "", "", "kein KI-Anbieter gewählt" },
        { LOCAL_PROVIDER_ID, "", "", "lokales Modell nicht heruntergeladen" },
    };
    for (auto const& c : cases) {
        auto current = settings::get_settings(*store);
        current.post_process_provider_id = c.id;
        std::erase_if(current.post_process_providers, [&](auto const& p) { return p.id == c.id; });
        if (c.id != "nirgends") {
            settings::PostProcessProvider provider;
            provider.id = c.id;
            provider.label = c.id == "zai" ? "Z" : c.id;
            provider.base_url = c.base;
            current.post_process_providers.push_back(provider);
        }
        current.post_process_models[c.id] = c.model;
        ASSERT_TRUE(settings::set_post_process_api_key(*store, c.id, c.id == "zai" ? "" : "key-0123456789").has_value());
        auto result = resolve_provider(app, current);
        EXPECT_EQ(result.has_value() ? "model " + result->model : result.error().message(), c.expected) << c.id << c.base;
    }
}

TEST_F(Provider, OverloadedCloudIsAskedOnceMore)
{
    use_server();
    korvid::testing::LogCapture logs;
    server.replies({ { 503, R"({"error":{"message":"high demand"}})" }, { 200, chat_answer("zweiter") } });
    auto const provider = resolve_provider(app, settings::get_settings(*store)).value();
    CleanupRequest request { "sys", "user", std::chrono::milliseconds(10'000), std::nullopt, provider };
    auto answer = call_provider(app, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "zweiter");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(logs.count("Korvid: Anbieter überlastet, zweiter Versuch"), 1);

    // Too little time left: no second attempt.
    server.clear();
    server.replies({ { 503, "Service busy" }, { 200, chat_answer("nie") } });
    request.time_limit = std::chrono::milliseconds(1'200);
    answer = call_provider(app, request);
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "API request failed with status 503 Service Unavailable: Service busy");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Provider, TimeLimitAndInstructionInTheMessage)
{
    use_server();
    auto const provider = resolve_provider(app, settings::get_settings(*store)).value();
    server.replies({ { 200, chat_answer("spät"), std::chrono::milliseconds(1500) } });
    auto const started = std::chrono::steady_clock::now();
    auto answer = complete_cloud("sys", "user", std::chrono::milliseconds(300), provider);
    EXPECT_EQ(answer.error().message(), "Zeitlimit 300 ms überschritten");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));

    // A time-out never falls back, even when the text holds a refusal status.
    server.clear();
    // The first refusal also costs the reasoning retry.
    std::string const refusal = R"({"error":{"message":"Developer instruction is not enabled for this model"}})";
    server.replies({ { 400, refusal }, { 400, refusal }, { 200, chat_answer("ohne System") } });
    answer = complete_cloud("Anweisung", "<diktat>\nx\n</diktat>", std::chrono::milliseconds(5000), provider);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Json::parse(requests[1].body)["messages"].size(), 2u);
    auto const retry = Json::parse(requests[2].body);
    ASSERT_EQ(retry["messages"].size(), 1u);
    EXPECT_EQ(retry["messages"][0]["content"], "Anweisung\n\n---\n\n<diktat>\nx\n</diktat>");

    server.replies({ { 200, R"({"choices":[{"message":{"content":null}}]})" } });
    EXPECT_EQ(complete_cloud("s", "u", std::chrono::milliseconds(5000), provider).error().message(), "leere Antwort");
}

TEST_F(Provider, ACancelEndsTheCloudCallAtOnce)
{
    use_server();
    auto const provider = resolve_provider(app, settings::get_settings(*store)).value();
    enum class When { Before, DuringTheTransfer, DuringTheOverloadPause };
    struct Case {
        char const* name;
        When when;
        std::vector<Reply> replies;
        std::size_t requests; // that reached the server
    };
    // The slow answers would arrive well inside the time limit: only the cancel can end the call early.
    Case const cases[] = {
        { "before", When::Before, { { 200, chat_answer("nie") } }, 0 },
        { "during the transfer", When::DuringTheTransfer, { { 200, chat_answer("zu spät"), std::chrono::milliseconds(4000) } }, 1 },
        { "during the overload pause", When::DuringTheOverloadPause,
            { { 503, R"({"error":{"message":"high demand"}})" }, { 200, chat_answer("nie") } }, 1 },
    };
    app.timings.overload_pause = std::chrono::milliseconds(30'000);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear();
        server.replies(c.replies);
        app.cancel = utils::CancelToken();
        if (c.when == When::Before)
            app.cancel.cancel();
        std::thread canceller([&] {
            if (c.when == When::Before)
                return;
            // Cancelled once the request reached the server (and, with a 503, was answered).
            (void)korvid::testing::eventually([&] { return server.requests().size() == 1; }, std::chrono::seconds(30));
            app.cancel.cancel();
        });
        CleanupRequest request { "sys", "user", std::chrono::milliseconds(60'000), std::nullopt, provider };
        auto const started = std::chrono::steady_clock::now();
        auto const answer = call_provider(app, request);
        auto const took = std::chrono::steady_clock::now() - started;
        canceller.join();
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error().message(), local_llm::LOCAL_LLM_CANCELLED);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_LT(took, app.timings.overload_pause); // the pause, too, ends with the cancel
    }
}

TEST_F(Provider, ModelListCommandChecksTheProviderAndItsKey)
{
    use_server("", "/v1/");
    EXPECT_EQ(llm_client::fetch_post_process_models(*store, "fehlt").error().message(), "Provider 'fehlt' not found");
    change([](auto& s) {
        settings::PostProcessProvider apple;
        apple.id = "apple_intelligence";
        s.post_process_providers.push_back(apple);
    });
    EXPECT_EQ(llm_client::fetch_post_process_models(*store, "apple_intelligence").error().message(),
        "Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later.");
    ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, "   ").has_value());
    EXPECT_EQ(llm_client::fetch_post_process_models(*store, PROVIDER_ID).error().message(),
        "API key is required for Testanbieter. Please add an API key to list available models.");
    EXPECT_TRUE(server.requests().empty());

    // The key comes from the credential layer as stored.
    ASSERT_TRUE(settings::set_post_process_api_key(*store, PROVIDER_ID, "sk-listing-0123456789").has_value());
    server.replies({ { 200, R"({"data":[{"id":"m1"}]})" } });
    EXPECT_EQ(llm_client::fetch_post_process_models(*store, PROVIDER_ID).value(), std::vector<std::string> { "m1" });
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-listing-0123456789");
    EXPECT_EQ(server.requests().at(0).path, "/v1/models");
}

TEST_F(Provider, PrewarmStartsOnlyForAnAddress)
{
    prewarm_provider("   ");
    prewarm_provider("");
    prewarm_provider(server.base("/warm/"));
    ASSERT_TRUE(korvid::testing::eventually([&] { return !server.requests().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/warm/");
}
