// The language-model client against a provider on 127.0.0.1: bodies and headers as sent, the
// reasoning switch and its retry, answers of both formats, failures with scrubbed texts, the
// shared client's reused connection, deadlines, model lists and the prewarm.

#include "llm_client/llm_client.hpp"
#include "llm_client/provider_server.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::llm_client;
using korvid::testing::chat_answer;
using korvid::testing::LogCapture;
using korvid::testing::ProviderServer;
using korvid::testing::Reply;

namespace {

PostProcessProvider provider_at(std::string base, std::string id = "custom",
    PostProcessApiFormat format = PostProcessApiFormat::OpenAi)
{
    PostProcessProvider provider;
    provider.id = std::move(id);
    provider.label = "Test";
    provider.base_url = std::move(base);
    provider.api_format = format;
    return provider;
}

Json body_of(korvid::testing::RecordedRequest const& request) { return Json::parse(request.body); }

}

TEST(LlmClientUrls, LocalHostsChooseTheLocalClient)
{
    struct Case { char const* base; bool local; };
    Case const cases[] = {
        { "http://localhost:1234/v1//", true },
        { "http://127.0.0.1:8080/v1", true },
        { "http://127.4.5.6/v1", true },
        { "http://[::1]:8080/v1", true },
        { "http://api.localhost/v1", true },
        { "http://LOCALHOST/v1", true },
        { "http://localhost.example.com/v1", false },
        // The local network is reached directly too, never through a proxy.
        { "http://10.0.0.1/v1", true },
        { "http://printer.local/v1", true },
        { "http://203.0.113.1/v1", false },
        { "https://api.openai.com/v1", false },
        { "not a url", false },
    };
    for (auto const& c : cases) {
        auto client = build_client(c.base);
        ASSERT_TRUE(client.has_value()) << c.base;
        EXPECT_EQ((*client)->local, c.local) << c.base;
    }
    // One client per slot for the whole run.
    EXPECT_EQ(build_client("http://127.0.0.1:1/").value(), build_client("http://localhost:2/").value());
}

TEST(LlmClientUrls, RedactsCredentialsQueryAndFragment)
{
    struct Case { char const* url; char const* expected; };
    Case const cases[] = {
        { "https://user:secret@api.example.com/v1/models?key=abc#frag", "https://api.example.com/v1/models" },
        { "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1" },
        { "no url at all", "<invalid URL>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
    EXPECT_EQ(normalize_base_url("http://h/v1///"), "http://h/v1");
}

TEST(LlmClientHeaders, KeysByFormatRefusedControlCharactersAndPlainHttp)
{
    auto headers = build_headers(provider_at("https://api.example.com/v1"), "sk-1").value().headers;
    EXPECT_EQ(headers, (std::vector<std::string> { "Content-Type: application/json", "User-Agent: Korvid/0.10.2",
                           "X-Title: Korvid", "Authorization: Bearer sk-1" }));
    headers = build_headers(provider_at("https://api.example.com/v1", "anthropic", PostProcessApiFormat::Anthropic), "k")
                  .value()
                  .headers;
    EXPECT_EQ(headers.back(), "anthropic-version: 2023-06-01");
    EXPECT_EQ(headers[3], "x-api-key: k");
    EXPECT_EQ(build_headers(provider_at("https://h/v1"), "").value().headers.size(), 3u);

    EXPECT_EQ(build_headers(provider_at("https://h/v1"), "bad\n").error().message(),
        "Invalid authorization header value: failed to parse header value");
    EXPECT_EQ(build_headers(provider_at("https://h/v1", "a", PostProcessApiFormat::Anthropic), "bad\n").error().message(),
        "Invalid API key header value: failed to parse header value");
    EXPECT_TRUE(build_headers(provider_at("https://h/v1"), "with\ttab").has_value());

    // A key never travels unencrypted beyond the local network.
    auto refused = build_headers(provider_at("http://203.0.113.9:9/v1?x=1"), "sk-secret");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(),
        "Refusing to send the API key to http://203.0.113.9:9/v1: keys are sent only over https or to a local server");
    EXPECT_TRUE(build_headers(provider_at("http://localhost:9/v1"), "sk").has_value());
    EXPECT_TRUE(build_headers(provider_at("http://10.1.2.3:9/v1"), "sk").has_value());
}

TEST(LlmClientHeaders, KeysOverPlainHttpOnlyToThisMachineAndTheLocalNetwork)
{
    struct Case {
        char const* url;
        bool key_may_travel;
        bool private_network;
    };
    Case const cases[] = {
        { "https://api.example.com/v1", true, false },
        { "http://127.0.0.1:8080/v1", true, false },
        { "http://[::1]:8080/v1", true, false },
        { "http://10.0.0.1/v1", true, true },
        { "http://172.16.0.1/v1", true, true },
        { "http://172.31.255.254/v1", true, true },
        { "http://192.168.178.20:11434/v1", true, true },
        { "http://[fd12:3456::1]/v1", true, true },
        { "http://[fc00::1]/v1", true, true },
        { "http://[fe80::1]/v1", true, true },
        { "http://[::ffff:192.168.1.2]/v1", true, true },
        { "http://gpu-box.local:8000/v1", true, true },
        { "http://GPU-BOX.LOCAL./v1", true, true },
        // Public addresses and names, and look-alikes of private ones.
        { "http://172.32.0.1/v1", false, false },
        { "http://172.15.255.255/v1", false, false },
        { "http://192.169.0.1/v1", false, false },
        { "http://11.0.0.1/v1", false, false },
        { "http://169.254.169.254/v1", false, false },
        { "http://[2001:db8::1]/v1", false, false },
        { "http://[fec0::1]/v1", false, false },
        { "http://[::ffff:8.8.8.8]/v1", false, false },
        { "http://192.168.1.2.example.com/v1", false, false },
        { "http://local/v1", false, false },
        { "http://example.local.com/v1", false, false },
        { "ftp://10.0.0.1/v1", false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(key_may_travel_to(c.url), c.key_may_travel);
        auto const host = url_host(c.url);
        ASSERT_TRUE(host);
        EXPECT_EQ(is_private_network_host(*host), c.private_network);
        EXPECT_EQ(build_headers(provider_at(c.url), "sk-secret").has_value(), c.key_may_travel);
    }
}

class LlmClient : public ::testing::Test {
protected:
    ProviderServer server;
    LogCapture logs { LogCapture::Options { LOG_TARGET, false } };
};

TEST_F(LlmClient, ChatRequestCarriesTheSchemaByteExactAndTheHeaders)
{
    server.replies({ { 200, chat_answer("Hallo Welt.") } });
    auto const schema = Json::parse(R"({"type":"object","properties":{"transcription":{"type":"string"}},"required":["transcription"],"additionalProperties":false})");
    auto answer = send_chat_completion(provider_at(server.base("/v1//")), "sk-test", "m-1", "Text ä",
        std::string("System"), schema, false);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, std::optional<std::string>("Hallo Welt."));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body,
        R"({"model":"m-1","messages":[{"role":"system","content":"System"},{"role":"user","content":"Text ä"}],)"
        R"("stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
        R"("strict":true,"schema":{"type":"object","properties":{"transcription":{"type":"string"}},)"
        R"("required":["transcription"],"additionalProperties":false}}}})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("User-Agent"), "Korvid/0.10.2");
    EXPECT_EQ(requests[0].header("X-Title"), "Korvid");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(logs.contains_text("sk-test"));
}

TEST_F(LlmClient, EmptyKeySendsNoAuthentication)
{
    server.replies({ { 200, chat_answer("x") } });
    ASSERT_TRUE(send_completion(provider_at(server.base()), "", "m", "p", false).has_value());
    auto anthropic = provider_at(server.base(), "a", PostProcessApiFormat::Anthropic);
    server.replies({ { 200, R"({"content":[{"type":"text","text":"x"}]})" } });
    ASSERT_TRUE(send_completion(anthropic, "", "m", "p", false).has_value());
    for (auto const& request : server.requests()) {
        EXPECT_FALSE(request.has_header("Authorization"));
        EXPECT_FALSE(request.has_header("x-api-key"));
    }
}

TEST_F(LlmClient, ReasoningFieldByProvider)
{
    struct Case { std::string path; std::string id; char const* expected; };
    std::vector<Case> const cases = {
        { "/v1", "openrouter", R"({"effort":"none","exclude":true})" },
        { "/api.deepseek.com/v1", "custom", R"({"type":"disabled"})" },
        { "/generativelanguage.googleapis.com/v1beta/openai", "custom", R"("minimal")" },
        { "/v1", "custom", R"("none")" },
    };
    char const* keys[] = { "reasoning", "thinking", "reasoning_effort", "reasoning_effort" };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        server.clear();
        server.replies({ { 200, chat_answer("x") } });
        auto const& c = cases[i];
        ASSERT_TRUE(send_chat_completion(provider_at(server.base(c.path), c.id), "", "reason-" + std::to_string(i),
            "u", std::nullopt, std::nullopt, true)
                        .has_value());
        auto const body = body_of(server.requests().at(0));
        int fields = body.contains("reasoning") + body.contains("thinking") + body.contains("reasoning_effort");
        EXPECT_EQ(fields, 1) << c.path;
        EXPECT_EQ(body[keys[i]].dump(), c.expected) << c.path;
    }
}

TEST_F(LlmClient, RejectedReasoningIsRetriedOnceAndRemembered)
{
    auto const provider = provider_at(server.base("/reject"));
    server.replies({ { 422, R"({"error":"unknown field reasoning_effort"})" }, { 200, chat_answer("ok") } });
    auto answer = send_chat_completion(provider, "", "model-a", "u", std::nullopt, std::nullopt, true);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, std::optional<std::string>("ok"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(body_of(requests[0]).contains("reasoning_effort"));
    EXPECT_FALSE(body_of(requests[1]).contains("reasoning_effort"));
    EXPECT_TRUE(reasoning_rejected(provider.base_url, "model-a"));
    EXPECT_EQ(logs.count("Retry without reasoning fields succeeded"), 1);

    server.clear();
    ASSERT_TRUE(send_chat_completion(provider, "", "model-a", "u", std::nullopt, std::nullopt, true).has_value());
    requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(body_of(requests[0]).contains("reasoning_effort"));

    server.clear();
    server.replies({ { 200, chat_answer("ok") } });
    ASSERT_TRUE(send_chat_completion(provider, "", "model-b", "u", std::nullopt, std::nullopt, true).has_value());
    EXPECT_TRUE(body_of(server.requests().at(0)).contains("reasoning_effort"));
}

TEST_F(LlmClient, FailedRetryAndUnflaggedRejectionEndInTheStatusText)
{
    auto const provider = provider_at(server.base("/fail-retry"));
    server.replies({ { 400, "first" }, { 400, "second" } });
    auto answer = send_chat_completion(provider, "", "m", "u", std::nullopt, std::nullopt, true);
    EXPECT_EQ(answer.error().message(), "API request failed with status 400 Bad Request: second");
    EXPECT_FALSE(reasoning_rejected(provider.base_url, "m"));
    EXPECT_EQ(server.requests().size(), 2u);

    server.clear();
    server.replies({ { 400, "plain" } });
    answer = send_chat_completion(provider, "", "m", "u", std::nullopt, std::nullopt, false);
    EXPECT_EQ(answer.error().message(), "API request failed with status 400 Bad Request: plain");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LlmClient, ChatAnswers)
{
    struct Case { std::string body; std::optional<std::string> answer; std::string error; };
    std::vector<Case> const cases = {
        { R"({"choices":[]})", std::nullopt, "" },
        { R"({"choices":[{"message":{"content":"eins"}},{"message":{"content":"zwei"}}]})", "eins", "" },
        { R"({"choices":[{"message":{"content":null}}],"extra":1})", std::nullopt, "" },
        { chat_answer("komplett", "length"), std::nullopt, "Response was truncated at the provider's output token limit" },
        { R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", std::nullopt,
            "Failed to parse API response (kind: decode): error decoding response body" },
        { "not json", std::nullopt, "Failed to parse API response (kind: decode): error decoding response body" },
    };
    for (auto const& c : cases) {
        server.replies({ { 200, c.body } });
        auto answer = send_chat_completion(provider_at(server.base()), "", "m", "u", std::nullopt, std::nullopt, false);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error().message();
            EXPECT_EQ(*answer, c.answer) << c.body;
        } else {
            ASSERT_TRUE(answer.is_error()) << c.body;
            EXPECT_EQ(answer.error().message(), c.error) << c.body;
        }
    }
}

TEST_F(LlmClient, MessagesFormatRequestAndAnswers)
{
    auto const provider = provider_at(server.base("/anthropic/"), "anthropic", PostProcessApiFormat::Anthropic);
    struct Case { std::string body; std::optional<std::string> answer; std::string error; };
    std::vector<Case> const cases = {
        { R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hallo "},{"type":"text","text":"Welt"}],"stop_reason":"end_turn"})",
            "Hallo Welt", "" },
        { R"({"content":[{"type":"thinking","thinking":"hm"}],"stop_reason":null})", std::nullopt, "" },
        { R"({"content":[{"type":"text","text":"voll"}],"stop_reason":"max_tokens"})", std::nullopt,
            "Response was truncated at the 4096 token limit" },
        { R"({"stop_reason":"end_turn"})", std::nullopt,
            "Failed to parse API response (kind: decode): error decoding response body" },
    };
    for (auto const& c : cases) {
        server.clear();
        server.replies({ { 200, c.body } });
        auto answer = send_completion(provider, "key-1", "claude-x", "Prompt", true);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error().message();
            EXPECT_EQ(*answer, c.answer) << c.body;
        } else {
            EXPECT_EQ(answer.error().message(), c.error) << c.body;
        }
    }
    auto const request = server.requests().at(0);
    EXPECT_EQ(request.path, "/anthropic/messages");
    EXPECT_EQ(request.body, R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"Prompt"}]})");
    EXPECT_EQ(request.header("x-api-key"), "key-1");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
}

TEST_F(LlmClient, ErrorBodiesKeepTheStatusButLoseTheKey)
{
    std::string const key = "sk-live-abcdef0123456789";
    server.replies({ { 401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})" } });
    auto answer = send_chat_completion(provider_at(server.base()), key, "m", "u", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(),
        R"(API request failed with status 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED]"}})");

    std::string long_body(5000, 'x');
    server.replies({ { 500, long_body } });
    answer = send_chat_completion(provider_at(server.base()), key, "m", "u", std::nullopt, std::nullopt, false);
    EXPECT_EQ(answer.error().message().size(),
        std::string("API request failed with status 500 Internal Server Error: ").size() + ERROR_BODY_LIMIT);
    EXPECT_FALSE(logs.contains_text(key));
}

TEST_F(LlmClient, RefusedConnectionGivesTheErrorChain)
{
    int port = 0;
    {
        ProviderServer gone;
        port = gone.port();
    }
    auto const base = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/v1";
    auto answer = send_chat_completion(provider_at(base), "sk-zz", "m", "u", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(answer.is_error());
    auto const& text = answer.error().message();
    auto const prefix = "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" + std::to_string(port)
        + "/v1/chat/completions): caused by: ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-zz"), std::string::npos) << text;
    EXPECT_TRUE(logs.contains(korvid::log::Level::Error, text, LOG_TARGET));
}

TEST_F(LlmClient, SharedClientReusesItsConnection)
{
    server.replies({ { 200, chat_answer("x") } });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send_chat_completion(provider_at(server.base()), "", "m", "u", std::nullopt, std::nullopt, false)
                        .has_value());
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

TEST_F(LlmClient, DeadlineEndsASlowAnswer)
{
    server.replies({ { 200, chat_answer("late"), std::chrono::milliseconds(1500) } });
    CallOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto const started = std::chrono::steady_clock::now();
    auto answer = send_chat_completion(provider_at(server.base()), "", "m", "u", std::nullopt, std::nullopt, false, options);
    ASSERT_TRUE(answer.is_error());
    EXPECT_NE(answer.error().message().find("HTTP request failed (kind: request, timeout, url: "), std::string::npos)
        << answer.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

TEST(LlmClientModels, NamesByShapeAndTheGeminiFilter)
{
    EXPECT_EQ(model_names(Json::parse(
                  R"({"data":[{"id":"a"},{"name":"b"},{"id":5,"name":"c"},{"other":1},"bare"]})")),
        (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(model_names(Json::parse(R"(["x", 1, "y"])")), (std::vector<std::string> { "x", "y" }));
    EXPECT_TRUE(model_names(Json::parse(R"({"models":[]})")).empty());
    EXPECT_EQ(filter_gemini_models({ "models/gemini-2.5-flash", "gemini-2.5-flash", "models/models/gemini-pro",
                  "text-embedding-004", "gemini-embedding-001", "gemini-2.5-flash-preview-tts", "gemini-live-2.5",
                  "gemini-2.0-flash-image", "imagen-3" }),
        (std::vector<std::string> { "gemini-2.5-flash", "gemini-pro" }));
}

TEST_F(LlmClient, ModelListRequestsAndFailures)
{
    server.replies({ { 200, R"({"data":[{"id":"m1"},{"id":"m2"}]})" } });
    auto models = fetch_models(provider_at(server.base("/v1/")), "");
    ASSERT_TRUE(models.has_value()) << models.error().message();
    EXPECT_EQ(*models, (std::vector<std::string> { "m1", "m2" }));
    EXPECT_EQ(server.requests().at(0).path, "/v1/models");
    EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));

    server.replies({ { 200, R"(["models/gemini-2.5-pro","gemini-tts","gemini-2.5-pro","gemma"])" } });
    models = fetch_models(provider_at(server.base("/generativelanguage.googleapis.com/v1beta/openai")), "");
    EXPECT_EQ(*models, (std::vector<std::string> { "gemini-2.5-pro" }));

    server.replies({ { 401, R"({"error":"invalid key"})" } });
    EXPECT_EQ(fetch_models(provider_at(server.base()), "k").error().message(),
        R"(Model list request failed (401 Unauthorized): {"error":"invalid key"})");

    auto const saved = timings().model_list_timeout;
    timings().model_list_timeout = std::chrono::milliseconds(200);
    server.replies({ { 200, "[]", std::chrono::milliseconds(1000) } });
    auto slow = fetch_models(provider_at(server.base()), "");
    timings().model_list_timeout = saved;
    ASSERT_TRUE(slow.is_error());
    EXPECT_EQ(slow.error().message().rfind("Failed to fetch models (kind: request, timeout, url: ", 0), 0u)
        << slow.error().message();
}

TEST_F(LlmClient, PrewarmOpensTheConnectionTheRequestUses)
{
    LogCapture debug_logs { LogCapture::Options { LOG_TARGET, true } };
    server.handler([](auto const& request) {
        return request.method == "GET" ? Reply { 404, "not here" } : Reply { 200, chat_answer("x") };
    });
    prewarm(server.base("/warm//"));
    ASSERT_TRUE(send_chat_completion(provider_at(server.base("/warm")), "sk-1", "m", "u", std::nullopt, std::nullopt,
        false)
                    .has_value());
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/warm/");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_FALSE(requests[0].has_header("X-Title"));
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    EXPECT_EQ(debug_logs.count("LLM-Verbindung vorgewärmt in "), 1) << debug_logs.all_text();

    int port = 0;
    {
        ProviderServer gone;
        port = gone.port();
    }
    prewarm("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(debug_logs.count("LLM-Vorwärmen fehlgeschlagen: "), 1) << debug_logs.all_text();

    // A host that does not answer within the prewarm's bound.
    auto const saved = timings().prewarm_timeout;
    timings().prewarm_timeout = std::chrono::milliseconds(200);
    server.handler([](auto const&) { return Reply { 200, "", std::chrono::milliseconds(1000) }; });
    auto const started = std::chrono::steady_clock::now();
    prewarm(server.base("/slow"));
    timings().prewarm_timeout = saved;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(debug_logs.count("LLM-Vorwärmen fehlgeschlagen: "), 2) << debug_logs.all_text();
}
