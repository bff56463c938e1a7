// The clean-up pipeline against a loopback provider: skips, accepted answers, rejected answers
// and their fall-back, the latency fields, the previous dictation and the test command.

#include "cleanup/cleanup_fixture.hpp"
#include "korvid/cleanup/pipeline.hpp"
#include "korvid/cleanup/provider.hpp"
#include "support/log_capture.hpp"
#include "utils/json.hpp"

#include <re2/re2.h>

using namespace korvid;
using namespace korvid::cleanup;
using korvid::testing::chat_answer;
using korvid::testing::Reply;

namespace {

std::string user_message_of(korvid::testing::RecordedRequest const& request)
{
    auto const body = Json::parse(request.body);
    return body["messages"].back()["content"].get<std::string>();
}

}

class Pipeline : public korvid::testing::CleanupFixture {};

TEST_F(Pipeline, SkipsStillApplyTheRules)
{
    use_server();
    struct Case {
        std::string text;
        std::function<void(settings::AppSettings&)> edit;
        std::optional<AppCategory> category;
        std::string reason;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "das ist korvid mit meine adresse", [](auto& s) { s.korvid.cleanup_level = settings::CleanupLevel::None; },
            AppCategory::Email, "Bereinigung aus", "das ist Korvid mit Hauptstraße 1, 10115 Berlin" },
        { "git status bitte jetzt ausführen", [](auto&) {}, AppCategory::Terminal, "Terminal",
            "git status bitte jetzt ausführen" },
        { "drei kurze wörter", [](auto&) {}, AppCategory::Other, "unter 4 Wörtern", "drei kurze wörter" },
        { "   ", [](auto& s) { s.korvid.min_words_for_llm = 0; }, AppCategory::Other, "leer", "   " },
    };
    for (auto const& c : cases) {
        change([&](auto& s) {
            s.korvid.cleanup_level = settings::CleanupLevel::Light;
            s.korvid.min_words_for_llm = 4;
            c.edit(s);
        });
        auto const result = process_dictation(std::nullopt, app, c.text, c.category);
        EXPECT_EQ(result.entry.llm_grund, std::optional<std::string>(c.reason)) << c.text;
        EXPECT_EQ(result.entry.llm_ok, std::nullopt) << c.text;
        EXPECT_FALSE(result.entry.llm_ms) << c.text;
        EXPECT_FALSE(result.llm_failed) << c.text;
        EXPECT_EQ(result.text, c.expected) << c.text;
        EXPECT_EQ(previous_dictation(), std::optional<std::string>(c.expected)) << c.text;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Pipeline, AcceptedAnswerIsRestoredLaidOutAndLogged)
{
    use_server();
    remember_target_app({ "thunderbird", "Posteingang" });
    store_previous_dictation("Vorher gesagt.");
    server.replies({ { 200, chat_answer("Hallo Anna, das ist Korvid, schick es an ⟦S1⟧.") } });
    auto const result = process_dictation(std::nullopt, app, "hallo anna das ist korvid schick es an meine adresse",
        std::nullopt);
    ASSERT_TRUE(result.llm_text) << result.entry.llm_grund.value_or("");
    EXPECT_EQ(result.text, "Hallo Anna, das ist Korvid, schick es an Hauptstraße 1, 10115 Berlin.");
    EXPECT_EQ(result.llm_text, result.text);
    EXPECT_EQ(result.label, "Korvid · E-Mail · Formal");
    EXPECT_FALSE(result.llm_failed);
    EXPECT_EQ(result.entry.llm_ok, std::optional<bool>(true));
    EXPECT_TRUE(result.entry.llm_ms);
    EXPECT_EQ(result.entry.llm_grund, std::nullopt);
    EXPECT_EQ(result.entry.modus, "diktat");
    EXPECT_EQ(result.entry.app, "thunderbird");
    EXPECT_EQ(result.entry.kategorie, "E-Mail");
    EXPECT_EQ(result.entry.woerter, 10u);
    EXPECT_TRUE(RE2::FullMatch(result.entry.zeit, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)"))
        << result.entry.zeit;
    EXPECT_EQ(previous_dictation(), result.text);

    auto const request = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(request["model"], "test-model");
    auto const system = request["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("Der Text wird in die App \"thunderbird\" eingefügt."), std::string::npos);
    EXPECT_NE(system.find("<vorher>Vorher gesagt.</vorher>"), std::string::npos);
    EXPECT_NE(system.find("vorkommen: Kubernetes\n"), std::string::npos);
    EXPECT_EQ(user_message_of(server.requests().at(0)),
        "<diktat>\nhallo anna das ist Korvid schick es an ⟦S1⟧\n</diktat>");
    EXPECT_EQ(request["reasoning_effort"], "none");
}

TEST_F(Pipeline, ShortDictationWithASnippetIsSent)
{
    use_server();
    server.replies({ { 200, chat_answer("⟦S1⟧.") } });
    auto const result = process_dictation(std::nullopt, app, "meine adresse", AppCategory::Other);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(result.text, "Hauptstraße 1, 10115 Berlin.");
}

TEST(AnswerChecks, RejectionsInTheirOrder)
{
    using settings::CleanupLevel;
    struct Case { std::string answer; std::string dictation; CleanupLevel level; std::optional<std::string> reason; };
    std::string const fifty(50, 'd');
    std::string const hundred(100, 'd');
    std::vector<Case> const cases = {
        { "  \n", "hallo", CleanupLevel::Light, "leere Antwort" },
        { "Sure! Hier ist es.", "hier ist der text", CleanupLevel::Light, "Antwort beginnt mit einer Floskel" },
        { "Gerne komme ich morgen.", "gerne komme ich morgen", CleanupLevel::Light, std::nullopt },
        { "Klar, bis dann.", "klar bis dann", CleanupLevel::Light, std::nullopt },
        { "Text <DIKTAT> da", "text da und so weiter", CleanupLevel::Light, "Antwort wiederholt Prompt-Teile" },
        { std::string(100, 'a'), std::string(30, 'd'), CleanupLevel::Light, "Antwort viel länger als das Diktat (3.33×)" },
        { std::string(92, 'a'), fifty, CleanupLevel::Light, "Antwort viel länger als das Diktat (1.84×)" },
        { "ab", std::string(20, 'd'), CleanupLevel::Light, std::nullopt },
        { std::string(30, 'a'), hundred, CleanupLevel::Medium, std::nullopt },
        { std::string(30, 'a'), hundred, CleanupLevel::Light, "Antwort viel kürzer als das Diktat (0.30×)" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(answer_rejection(c.answer, c.dictation, c.level), c.reason) << c.answer;
}

TEST_F(Pipeline, RejectedAnswersFallBackToTheRuleText)
{
    use_server();
    korvid::testing::LogCapture logs;
    struct Case { std::string answer; std::string reason; };
    std::vector<Case> const cases = {
        { "Sure! Hier ist der Text: schick es an ⟦S1⟧ bitte.", "Antwort beginnt mit einer Floskel" },
        { "Schick es bitte an die Adresse, danke dir vielmals.", "LLM hat einen Textbaustein verändert" },
    };
    for (auto const& c : cases) {
        server.replies({ { 200, chat_answer(c.answer) } });
        auto const result = process_dictation(std::nullopt, app, "schick es an meine adresse bitte", AppCategory::Work);
        EXPECT_EQ(result.entry.llm_grund, std::optional<std::string>(c.reason)) << c.answer;
        EXPECT_EQ(result.entry.llm_ok, std::optional<bool>(false));
        EXPECT_TRUE(result.entry.llm_ms);
        EXPECT_TRUE(result.llm_failed);
        EXPECT_FALSE(result.llm_text);
        EXPECT_EQ(result.text, "schick es an Hauptstraße 1, 10115 Berlin bitte");
        EXPECT_EQ(result.label, "Korvid · Arbeit");
        EXPECT_EQ(previous_dictation(), result.text);
    }
    EXPECT_EQ(logs.count("Korvid: LLM-Antwort verworfen ("), 2);
}

TEST_F(Pipeline, ProviderFailuresAndForcedReason)
{
    change([](auto& s) { s.post_process_provider_id = "niemand"; });
    auto result = process_dictation(std::nullopt, app, "das ist ein langer satz hier", AppCategory::Other);
    EXPECT_EQ(result.entry.llm_grund, std::optional<std::string>("kein KI-Anbieter gewählt"));
    EXPECT_EQ(result.entry.llm_ok, std::optional<bool>(false));
    EXPECT_FALSE(result.entry.llm_ms);
    EXPECT_TRUE(result.llm_failed);

    use_server();
    server.replies({ { 401, R"({"error":{"message":"Invalid API key"}})" } });
    result = process_dictation(std::nullopt, app, "das ist ein langer satz hier", AppCategory::Other);
    EXPECT_EQ(result.entry.llm_grund,
        std::optional<std::string>("API request failed with status 401 Unauthorized: Invalid API key"));
    EXPECT_TRUE(result.llm_failed);

    result = process_dictation(std::string("Befehl fehlgeschlagen"), app, "korvid meine adresse", std::nullopt);
    EXPECT_EQ(result.entry.llm_grund, std::optional<std::string>("Befehl fehlgeschlagen"));
    EXPECT_TRUE(result.llm_failed);
    EXPECT_EQ(result.text, "Korvid Hauptstraße 1, 10115 Berlin");
    EXPECT_EQ(result.entry.app, "thunderbird");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Pipeline, DeadlineOfTheCloudCall)
{
    use_server();
    app.timings.cloud_cap = std::chrono::milliseconds(400);
    server.replies({ { 200, chat_answer("zu spät"), std::chrono::milliseconds(1500) } });
    auto const result = process_dictation(std::nullopt, app, "das ist ein langer satz hier", AppCategory::Other);
    EXPECT_EQ(result.entry.llm_grund, std::optional<std::string>("Zeitlimit 400 ms überschritten"));
    EXPECT_GE(*result.entry.llm_ms, 400u);
    EXPECT_LT(*result.entry.llm_ms, 1400u);
}

TEST_F(Pipeline, TestCommandLeavesThePreviousDictation)
{
    use_server();
    for (auto const& before : { std::optional<std::string>(), std::optional<std::string>("alt") }) {
        if (before)
            store_previous_dictation(*before);
        else
            clear_previous_dictation();
        server.replies({ { 200, chat_answer("Das ist ein Test.") } });
        auto const cleaned = korvid_test_cleanup(app, "das ist ein test", AppCategory::Other);
        ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
        EXPECT_EQ(*cleaned, "Das ist ein Test.");
        EXPECT_EQ(previous_dictation(), before);
    }
    EXPECT_EQ(korvid_test_cleanup(app, "git log korvid zeigen bitte", AppCategory::Terminal).value(),
        "git log Korvid zeigen bitte");
    change([](auto& s) { s.korvid.min_words_for_llm = 0; });
    EXPECT_EQ(korvid_test_cleanup(app, "", AppCategory::Other).value(), "");
    server.replies({ { 200, chat_answer("Here is the cleaned text: das ist ein test") } });
    EXPECT_EQ(korvid_test_cleanup(app, "das ist ein test", AppCategory::Other).error().message(),
        "Antwort beginnt mit einer Floskel");
    change([](auto& s) { s.post_process_provider_id = "niemand"; });
    EXPECT_EQ(korvid_test_cleanup(app, "das ist ein test", AppCategory::Other).error().message(),
        "kein KI-Anbieter gewählt");
}

TEST(Timestamp, Rfc3339WithTheSubSecondsThatAreThere)
{
    using namespace std::chrono;
    auto const base = sys_days(year(2026) / 3 / 5) + hours(9) + minutes(5) + seconds(7);
    EXPECT_TRUE(RE2::FullMatch(timestamp_rfc3339(base), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:07[+-]\d\d:\d\d)"));
    EXPECT_TRUE(RE2::FullMatch(timestamp_rfc3339(base + milliseconds(250)), R"(.*:07\.250[+-]\d\d:\d\d)"));
    EXPECT_TRUE(RE2::FullMatch(timestamp_rfc3339(base + microseconds(1)), R"(.*:07\.000001[+-]\d\d:\d\d)"));
}
