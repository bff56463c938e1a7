// Cloud speech recognition: the WAV bytes, the time limit, the language and prompt fields, and
// the request against a transcription endpoint on 127.0.0.1 that checks the multipart body.

#include "korvid/cloud_asr/cloud_asr.hpp"
#include "llm_client/provider_server.hpp"
#include "platform/credentials/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>


using namespace korvid;
using namespace korvid::cloud_asr;
using korvid::testing::Reply;

namespace {

std::uint32_t u32_at(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::int16_t i16_at(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

settings::AppSettings base_settings()
{
    settings::AppSettings s;
    s.selected_language = "de";
    s.spoken_languages = { "de" };
    s.korvid.cloud_asr_enabled = true;
    s.korvid.cloud_asr_model = "whisper-large-v3";
    return s;
}

}

TEST(CloudAsrWav, HeaderAndClampedSamples)
{
    auto const empty = wav_bytes({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 16), 16u);
    EXPECT_EQ(u32_at(empty, 24), 16000u);
    EXPECT_EQ(u32_at(empty, 28), 32000u);
    EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);

    std::vector<float> const samples = { 0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f };
    auto const wav = wav_bytes(samples);
    ASSERT_EQ(wav.size(), 44u + 14u);
    EXPECT_EQ(u32_at(wav, 4), 36u + 14u);
    std::int16_t const expected[] = { 0, 32767, -32767, 32767, -32767, 16383, -16383 };
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(i16_at(wav, 44 + 2 * i), expected[i]) << samples[i];
}

TEST(CloudAsrFields, TimeLimitLanguageAndPrompt)
{
    EXPECT_EQ(time_limit(0).count(), 4000);
    EXPECT_EQ(time_limit(16000 * 20).count(), 5000);
    EXPECT_EQ(time_limit(16000 * 60).count(), 7000);
    EXPECT_EQ(time_limit(16000 * 600).count(), 30000);

    struct Case { std::string selected; std::vector<std::string> spoken; std::optional<std::string> expected; };
    std::vector<Case> const cases = {
        { "de-DE", {}, "de" }, { "  DE ", {}, "de" }, { "pt_BR", {}, "pt" }, { "Auto", {}, "auto" },
        { "auto", { "en-US" }, "en" }, { "auto", { "de", "en" }, std::nullopt }, { "", { " " }, std::nullopt },
    };
    for (auto const& c : cases) {
        auto s = base_settings();
        s.selected_language = c.selected;
        s.spoken_languages = c.spoken;
        EXPECT_EQ(request_language(s), c.expected) << c.selected;
    }

    auto s = base_settings();
    s.spoken_languages = { "de", "en-GB" };
    EXPECT_EQ(prompt_text(s), MIXED_LANGUAGE_EXAMPLE);
    s.korvid.dictionary = "# Kommentar\nKubernetes\nkorvid -> Korvid\nGitLab\n";
    EXPECT_EQ(prompt_text(s), std::string(MIXED_LANGUAGE_EXAMPLE) + " Kubernetes, GitLab");
    s.spoken_languages = { "de" };
    EXPECT_EQ(prompt_text(s), "Kubernetes, GitLab");

    std::vector<std::string> const terms = { std::string(590, 'a'), std::string(20, 'b'), "c" };
    EXPECT_EQ(join_prompt_terms(terms, 0), std::string(590, 'a'));
    EXPECT_EQ(join_prompt_terms({ std::string(500, 'a'), std::string(200, 'b'), "c" }, 0), std::string(500, 'a'));
}

class CloudAsr : public ::testing::Test {
protected:
    settings::AppSettings settings_for(std::string const& path = "/openai/v1///")
    {
        auto s = base_settings();
        s.korvid.cloud_asr_base_url = server.base(path);
        return s;
    }

    korvid::testing::TempDir dir;
    std::shared_ptr<credentials::MemoryCredentialStore> keys = std::make_shared<credentials::MemoryCredentialStore>();
    settings::SettingsStore store { dir.path(), keys, settings::SettingsEnvironment {}, std::chrono::hours(1) };
    korvid::testing::ProviderServer server;
};

TEST_F(CloudAsr, PostsTheMultipartFormAndReadsTheText)
{
    ASSERT_TRUE(settings::set_cloud_asr_api_key(store, "  gsk_test_key_123  ").has_value());
    auto s = settings_for();
    EXPECT_TRUE(is_configured(s, store));
    s.korvid.cloud_asr_model = "   ";
    s.korvid.dictionary = "Kubernetes";
    server.replies({ { 200, R"({"text":"  Hallo Welt  ","x_groq":{"id":"1"}})" } });
    std::vector<float> const samples(16000, 0.25f);
    auto text = transcribe(samples, s, store);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "Hallo Welt");

    auto const request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer gsk_test_key_123");
    EXPECT_EQ(request.header("User-Agent"), "Korvid/0.10.2");
    EXPECT_TRUE(request.has_header("Content-Length"));
    EXPECT_EQ(request.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    auto const& parts = request.parts;
    ASSERT_EQ(parts.size(), 6u);
    std::vector<std::string> names;
    for (auto const& part : parts)
        names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string> { "file", "model", "response_format", "temperature", "language", "prompt" }));
    EXPECT_EQ(parts[0].file_name, "korvid.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    auto const wav = wav_bytes(samples);
    EXPECT_EQ(parts[0].data, std::string(wav.begin(), wav.end()));
    EXPECT_EQ(parts[1].data, "whisper-large-v3");
    EXPECT_EQ(parts[2].data, "json");
    EXPECT_EQ(parts[3].data, "0");
    EXPECT_EQ(parts[4].data, "de");
    EXPECT_EQ(parts[5].data, "Kubernetes");
}

TEST_F(CloudAsr, FailuresInGerman)
{
    std::string const key = "gsk_secret_key_0123456789";
    ASSERT_TRUE(settings::set_cloud_asr_api_key(store, key).has_value());
    korvid::testing::LogCapture logs;

    server.replies({ { 401, R"({"error":")" + key + std::string(1000, 'e') + "\"}" } });
    auto failed = transcribe({}, settings_for(), store);
    ASSERT_TRUE(failed.is_error());
    auto const prefix = std::string("Cloud-Erkennung: Status 401 Unauthorized: ");
    EXPECT_EQ(failed.error().message().rfind(prefix, 0), 0u);
    EXPECT_EQ(failed.error().message().size(), prefix.size() + BODY_EXCERPT_CHARS);
    EXPECT_EQ(failed.error().message().find(key), std::string::npos);

    // The status comes with its reason phrase.
    server.replies({ { 429, R"({"error":"rate"})" } });
    EXPECT_EQ(transcribe({}, settings_for(), store).error().message(),
        R"(Cloud-Erkennung: Status 429 Too Many Requests: {"error":"rate"})");

    server.replies({ { 200, R"({"transcript":"x"})" } });
    EXPECT_EQ(transcribe({}, settings_for(), store).error().message().rfind("Cloud-Erkennung: unerwartete Antwort (", 0), 0u);
    server.replies({ { 200, "<html>" } });
    EXPECT_EQ(transcribe({}, settings_for(), store).error().message().rfind("Cloud-Erkennung: unerwartete Antwort (", 0), 0u);

    // 0 samples give a 4 s limit; a slower answer is a time-out.
    server.replies({ { 200, R"({"text":"spät"})", std::chrono::milliseconds(4600) } });
    EXPECT_EQ(transcribe({}, settings_for(), store).error().message(), "Zeitlimit der Cloud-Erkennung überschritten");

    int port = 0;
    {
        korvid::testing::ProviderServer gone;
        port = gone.port();
    }
    auto s = base_settings();
    // A refused connection is no time-out, by address and by name.
    for (std::string host : { "127.0.0.1", "localhost", "[::1]" }) {
        s.korvid.cloud_asr_base_url = "http://" + host + ":" + std::to_string(port) + "/v1";
        auto const refused = transcribe({}, s, store).error().message();
        EXPECT_EQ(refused.rfind("Cloud-Erkennung nicht erreichbar: ", 0), 0u) << refused;
    }

    // The key never travels unencrypted beyond the local network.
    s.korvid.cloud_asr_base_url = "http://203.0.113.7/openai/v1";
    EXPECT_EQ(transcribe({}, s, store).error().message(),
        "Cloud-Erkennung: der API-Schlüssel wird nur über HTTPS gesendet (http://203.0.113.7/openai/v1/audio/transcriptions)");
    EXPECT_FALSE(logs.contains_text(key));
}

TEST_F(CloudAsr, NotConfiguredWithoutSwitchOrKey)
{
    auto s = settings_for();
    EXPECT_FALSE(is_configured(s, store));
    ASSERT_TRUE(settings::set_cloud_asr_api_key(store, "key").has_value());
    s.korvid.cloud_asr_enabled = false;
    EXPECT_FALSE(is_configured(s, store));
}

// A server that answers 200 and then breaks off its body: the answer came, it is not the one
// expected; the service was reached. Cut short after a failure status, the body counts as empty.
TEST_F(CloudAsr, ABodyCutShortIsAnUnexpectedAnswer)
{
    ASSERT_TRUE(settings::set_cloud_asr_api_key(store, "gsk_key").has_value());
    httplib::Server cutting;
    int status = 200;
    cutting.Post("/v1/audio/transcriptions", [&](httplib::Request const&, httplib::Response& response) {
        response.status = status;
        response.set_content_provider(400, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(R"({"text":"Hal)", 12);
            return false; // the connection closes with 388 bytes still owed
        });
    });
    int const port = cutting.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { cutting.listen_after_bind(); });
    auto s = base_settings();
    s.korvid.cloud_asr_base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";

    auto const cut = transcribe({}, s, store);
    ASSERT_TRUE(cut.is_error());
    EXPECT_EQ(cut.error().message().rfind("Cloud-Erkennung: unerwartete Antwort (", 0), 0u) << cut.error().message();

    status = 503;
    auto const failed = transcribe({}, s, store);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "Cloud-Erkennung: Status 503 Service Unavailable: ");
    cutting.stop();
    serving.join();
}
