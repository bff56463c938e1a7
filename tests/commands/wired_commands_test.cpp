// The commands whose bodies live in other subsystems, through the real dispatcher on a real data
// folder: the provider model list and the clean-up test against a provider on 127.0.0.1, the
// training folder over the real history, and the input diagnostics.

#include "command_fixture.hpp"

#include "korvid/cleanup/pipeline.hpp"
#include "llm_client/provider_server.hpp"
#include "support/pcm_wav.hpp"

#include <re2/re2.h>

namespace korvid::commands::testing {
namespace {

using korvid::testing::chat_answer;
using korvid::testing::ProviderServer;
using korvid::testing::Reply;

// Adds a local HTTP server that plays the provider. Tests queue its answers with replies() and
// read what arrived from requests(). googletest builds a new fixture object for each test, so
// request counts start from zero.
class WiredCommands : public CommandFixture {
protected:
    // The custom provider on the test server (or `base_url`), chosen, with a model and a key, set
    // up through the settings commands as the page does it.
    void use_custom_provider(std::string const& key, std::optional<std::string> base_url = std::nullopt)
    {
        // Without base_url the provider points at the test server. A failed ASSERT in this helper
        // returns from the helper alone; the calling test goes on with the failure recorded.
        ASSERT_TRUE(call("change_post_process_base_url_setting",
            { { "providerId", "custom" }, { "baseUrl", base_url.value_or(server.base()) } }));
        ASSERT_TRUE(call("change_post_process_api_key_setting", { { "providerId", "custom" }, { "apiKey", key } }));
        ASSERT_TRUE(call("change_post_process_model_setting", { { "providerId", "custom" }, { "model", "test-model" } }));
        ASSERT_TRUE(call("set_post_process_provider", { { "providerId", "custom" } }));
    }

    ProviderServer server;
};

TEST_F(WiredCommands, ProviderModelListsComeFromTheProvider)
{
    use_custom_provider("sk-test-key-123456");
    // Three entries, two models: an entry is listed by its id, or by its name if it has no id, and
    // one with neither is left out without failing the list.
    server.replies({ { 200, R"({"data":[{"id":"small-model"},{"name":"named-model"},{"other":1}]})" } });
    auto const listed = call("fetch_post_process_models", { { "providerId", "custom" } });
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, Json::array({ "small-model", "named-model" }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/v1/models");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-test-key-123456");

    // The provider's error body repeats the key. The refusal passes the body on for the user to
    // read but must replace the key in it.
    server.replies({ { 401, R"({"error":"bad key sk-test-key-123456"})" } });
    EXPECT_EQ(refusal("fetch_post_process_models", { { "providerId", "custom" } }),
        R"(Model list request failed (401 Unauthorized): {"error":"bad key [REDACTED]"})");

    struct Case {
        Json arguments;
        std::string expected;
    };
    // Three different stages refuse: argument parsing, the provider lookup, and the check for a
    // key, which this test stored for the custom provider alone.
    Case const cases[] = {
        { Json::object(), "invalid args `providerId` for command `fetch_post_process_models`: command "
                          "fetch_post_process_models missing required key providerId" },
        { { { "providerId", "nobody" } }, "Provider 'nobody' not found" },
        { { { "providerId", "openai" } }, "API key is required for OpenAI. Please add an API key to list available models." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("fetch_post_process_models", c.arguments), c.expected) << c.arguments.dump();
}

// The rule looks at where the key would go: the test server also speaks plain http but is local,
// so the previous test could send its key there.
TEST_F(WiredCommands, AKeyTravelsOnlyOverHttpsOrToThisMachine)
{
    // A good answer is queued although none should be fetched, so a request that wrongly reached
    // this server would succeed and show up in the checks below.
    server.replies({ { 200, chat_answer("Das ist ein kleiner Test für die Bereinigung.") } });
    use_custom_provider("sk-test-key-123456", "http://192.0.2.1:9/v1");
    auto const refused = refusal("fetch_post_process_models", { { "providerId", "custom" } });
    EXPECT_EQ(refused, "Refusing to send the API key to http://192.0.2.1:9/v1: keys are sent only over https or to a local server");
    // The clean-up test refuses on the same grounds, and nothing was sent anywhere.
    auto const cleanup = refusal("korvid_test_cleanup",
        { { "text", "das ist ein kleiner test für die bereinigung" }, { "category", "other" } });
    EXPECT_NE(cleanup.find("Refusing to send the API key"), std::string::npos) << cleanup;
    EXPECT_TRUE(server.requests().empty());
}

// Typed text takes the same path as a dictation: it goes to the provider's chat endpoint, and the
// answer is then judged before it is returned.
TEST_F(WiredCommands, TheCleanupTestRunsThePipelineOnTypedText)
{
    use_custom_provider("sk-test-key-123456");
    server.replies({ { 200, chat_answer("Das ist ein kleiner Test für die Bereinigung.") } });
    auto const cleaned = call("korvid_test_cleanup",
        { { "text", "das ist ein kleiner test für die bereinigung" }, { "category", "email" } });
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    EXPECT_EQ(*cleaned, "Das ist ein kleiner Test für die Bereinigung.");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
    // A test leaves no previous dictation for the next prompt.
    EXPECT_EQ(cleanup::previous_dictation(), std::nullopt);

    // The request itself succeeds with status 200; the pipeline refuses the answer because it
    // opens with a preamble instead of the cleaned text.
    server.replies({ { 200, chat_answer("Here is the cleaned text: das ist ein kleiner test") } });
    EXPECT_EQ(refusal("korvid_test_cleanup", { { "text", "das ist ein kleiner test für die bereinigung" }, { "category", "other" } }),
        "Antwort beginnt mit einer Floskel");
    // The category is checked while the arguments are parsed, so this refusal needs no queued
    // answer. "mail" is not a variant, while "email" was accepted above.
    EXPECT_EQ(refusal("korvid_test_cleanup", { { "text", "x" }, { "category", "mail" } }).rfind(
                  "invalid args `category` for command `korvid_test_cleanup`: unknown variant `mail`", 0),
        0u);
}

TEST_F(WiredCommands, TrainingFolderReportOpenerAndHistoryImport)
{
    auto const folder = data / "training";
    auto const empty = call("korvid_training_info");
    ASSERT_TRUE(empty) << empty.error().message();
    // A folder without samples is reported as zeros, not as an error.
    EXPECT_EQ(*empty, (Json { { "dir", folder.string() }, { "samples", 0 }, { "minutes", 0.0 }, { "reviewed", 0 } }));

    ASSERT_TRUE(call("korvid_open_training_dir"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The opener receives the training folder itself, and its own failure text becomes the
    // command's refusal unchanged.
    EXPECT_EQ(opened, std::vector<std::filesystem::path> { folder });
    opener_failure = "no file manager";
    EXPECT_EQ(refusal("korvid_open_training_dir"), "no file manager");

    // Two dictations with 1.5 s recordings and an imported file, which is no sample.
    for (auto const& [name, source] : { std::pair<std::string, std::optional<std::string>> { "a.wav", std::nullopt },
             { "b.wav", std::nullopt }, { "c.wav", "talk.mp3" } }) {
        // 24000 samples at 16000 per second on one channel make 1.5 seconds.
        korvid::testing::write_pcm_wav(history->recordings_dir() / name, 16000, 1, std::vector<std::int16_t>(24000, 100));
        managers::history::HistoryEntry entry;
        entry.file_name = name;
        // The three entries share one timestamp, so the two dictations must count as separate
        // samples even though their times are equal.
        entry.timestamp = 1'750'000'000;
        entry.transcription_text = "hallo welt";
        // A source name marks the entry as an imported file. "c.wav" has one, so the import counts
        // two of the three entries.
        entry.source_name = source;
        ASSERT_TRUE(history->save_entry(entry));
    }
    auto const imported = call("korvid_training_import_history");
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(*imported, 2);
    EXPECT_TRUE(std::filesystem::exists(folder / "audio" / "a.wav"));
    // A second import finds the samples already there.
    EXPECT_EQ(call("korvid_training_import_history").value(), 0);
    auto const info = call("korvid_training_info").value();
    EXPECT_EQ(info["samples"], 2);
    // Two recordings of 1.5 seconds are 3 seconds, or 0.05 minutes, which the report rounds to one
    // decimal as 0.1.
    EXPECT_EQ(info["minutes"], 0.1);
}

TEST_F(WiredCommands, InputDiagnosticsAnswerForThisPlatform)
{
    auto const status = call("get_secure_input_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["enabled"], false);
    EXPECT_EQ((*status)["covered_bindings"], Json::array());
    // A valid duration gets as far as the platform check and is refused there; -1 fails earlier,
    // while the arguments are parsed.
    EXPECT_EQ(refusal("run_keyboard_diagnostic", { { "durationSecs", 5 } }), "The keyboard diagnostic is only supported on macOS");
    EXPECT_EQ(refusal("run_keyboard_diagnostic", { { "durationSecs", -1 } }).rfind("invalid args `durationSecs`", 0), 0u);
}

class NoHistory : public CommandFixture {
protected:
    // Takes the fixture's services and removes just the history, so a refusal can be put down to
    // that one gap.
    CommandServices services() override
    {
        auto s = CommandFixture::services();
        s.history = nullptr;
        return s;
    }
};

// The import must answer with a refusal when there is no history, not reach through the null
// pointer. The message names the field as the dispatcher knows it, "historyManager".
TEST_F(NoHistory, TheImportNeedsTheHistory)
{
    EXPECT_EQ(refusal("korvid_training_import_history"),
        "state not managed for field `historyManager` on command `korvid_training_import_history`. You must call "
        "`.manage()` before using this command");
}

}
}
