// The clean-up pipeline on the real korvid-llm with tiny models: the local provider's answer
// accepted or refused by the checks, and the local model stepping in for a refusing cloud.

#include "support/build_paths.hpp"
#include "cleanup/cleanup_fixture.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid_llm/llm_fixture.hpp"
#include "support/log_capture.hpp"

using namespace korvid;
using namespace korvid::cleanup;
using korvid::testing::Reply;

namespace fs = std::filesystem;

// Adds a local model to the fixture. m_local owns it and app.local_llm is a plain pointer to it,
// so the pointer has to be set again whenever m_local is replaced.
class LocalCleanup : public korvid::testing::CleanupFixture {
protected:
    // Runs once before the first test of the suite. The environment variable has to be in place
    // before a model program starts and inherits it; "passive" lets waiting OpenMP threads sleep
    // instead of spin. With SIGPIPE ignored, writing to a program that has ended gives an error
    // and does not end the test.
    static void SetUpTestSuite()
    {
        korvid::testing::keep_to_one_cpu();
        ::setenv("OMP_WAIT_POLICY", "passive", 1);
        platform::process::ignore_sigpipe();
    }

    // The tiny model at the local model's place, answering `answer` (no byte may repeat).
    void install_model(std::string const& answer)
    {
        auto const path = m_data.path() / "llm" / local_llm::LOCAL_MODEL_FILE_NAME;
        fs::create_directories(path.parent_path());
        korvid::testing::write_tiny_model(path, { answer });
        local_llm::LocalLlmConfig config;
        config.data_folder = m_data.path();
        config.program_dir = fs::path(korvid::testing::binary_dir());
        // Taken from the file just written, so the configured size always fits the tiny model.
        config.model_size = fs::file_size(path);
        m_local = std::make_unique<local_llm::LocalLlm>(std::move(config));
        app.local_llm = m_local.get();
    }

    korvid::testing::TempDir m_data;
    std::unique_ptr<local_llm::LocalLlm> m_local;
};

// Goes through three outcomes with one provider: no model installed, an answer accepted, and the
// same answer refused. min_words_for_llm is 0 because the dictations have only two words.
TEST_F(LocalCleanup, LocalAnswerAcceptedOrRefused)
{
    change([](auto& s) {
        s.post_process_provider_id = LOCAL_PROVIDER_ID;
        s.korvid.min_words_for_llm = 0;
    });
    auto missing = process_dictation(std::nullopt, app, "klar tom", AppCategory::Other);
    EXPECT_EQ(missing.entry.llm_grund, std::optional<std::string>("lokales Modell nicht heruntergeladen"));

    // The ten characters of this answer are all different, as install_model requires.
    install_model("Klar, Tom!");
    // "klar tom" itself begins with "klar", so the opening of the answer counts as dictated and
    // passes the check.
    auto accepted = process_dictation(std::nullopt, app, "klar tom", AppCategory::Personal);
    ASSERT_TRUE(accepted.llm_text) << accepted.entry.llm_grund.value_or("");
    EXPECT_EQ(accepted.text, "Klar, Tom!");
    EXPECT_EQ(accepted.label, "Korvid · Privat · Casual");
    EXPECT_EQ(accepted.entry.llm_ok, std::optional<bool>(true));
    EXPECT_TRUE(accepted.entry.llm_ms);

    // The same answer to a dictation that does not begin with it is a stock opening.
    auto refused = process_dictation(std::nullopt, app, "hallo tom", AppCategory::Personal);
    EXPECT_EQ(refused.entry.llm_grund, std::optional<std::string>("Antwort beginnt mit einer Floskel"));
    // A refused answer falls back to the dictation, unchanged down to its lower case.
    EXPECT_EQ(refused.text, "hallo tom");
    EXPECT_TRUE(refused.llm_failed);
}

TEST_F(LocalCleanup, LocalModelStepsInWhenTheCloudRefuses)
{
    use_server();
    // Set up before the dictation, so that the line about the local model stepping in is captured.
    korvid::testing::LogCapture logs;
    install_model("Klar, Tom!");
    change([](auto& s) { s.korvid.min_words_for_llm = 0; });
    // The 401 makes the cloud fail while the local model is intact, so the text can only come from
    // the local one.
    server.replies({ { 401, R"({"error":{"message":"bad key"}})" } });
    auto const result = process_dictation(std::nullopt, app, "klar tom", AppCategory::Other);
    EXPECT_EQ(result.text, "Klar, Tom!") << result.entry.llm_grund.value_or("");
    EXPECT_EQ(logs.count("Korvid: Cloud lehnt ab (API request failed with status 401 Unauthorized: bad key), lokales "
                         "Modell springt ein"),
        1)
        << logs.all_text();

    // Both fail: the cloud text, then the local one.
    fs::remove(m_data.path() / "llm" / local_llm::LOCAL_MODEL_FILE_NAME);
    fs::create_directories(m_data.path() / "llm");
    // 64 bytes that are not a model, with model_size set to 64 below, so the size alone does not
    // give the file away. The temporary stream closes at the end of the statement, and the file is
    // complete before it is used.
    std::ofstream(m_data.path() / "llm" / local_llm::LOCAL_MODEL_FILE_NAME) << std::string(64, 'x');
    // The first LocalLlm was configured with the tiny model's size, so a new one is built;
    // app.local_llm must not be used until it is set again below.
    m_local.reset();
    local_llm::LocalLlmConfig config;
    config.data_folder = m_data.path();
    config.program_dir = fs::path(korvid::testing::binary_dir());
    config.model_size = 64;
    m_local = std::make_unique<local_llm::LocalLlm>(std::move(config));
    app.local_llm = m_local.get();
    auto const provider = resolve_provider(app, settings::get_settings(*store)).value();
    // Called directly, not through process_dictation, to see the joined error itself.
    auto const answer = call_provider(app, { "s", "<diktat>\nx\n</diktat>", std::chrono::seconds(5), std::nullopt, provider });
    ASSERT_TRUE(answer.is_error());
    // Only the start is compared: the cloud's error comes first, and the local reason after
    // "lokal: " is left open.
    EXPECT_EQ(answer.error().message().rfind("API request failed with status 401 Unauthorized: bad key; lokal: ", 0), 0u)
        << answer.error().message();
}
