// The pipeline's steps on their own: the action map, the post-processing rules against a
// loopback provider, the failure details, the latency line and the transcription hook with
// real child processes.

#include "actions/actions.hpp"
#include "actions/pipeline.hpp"
#include "settings/settings.hpp"
#include "transcription_hook/transcription_hook.hpp"
#include "utils/json.hpp"

#include "../llm_client/provider_server.hpp"
#include "credentials/credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"
#include "clipboard/paste.hpp"
#include "support/english_environment.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The loop runs over the default settings themselves, so a binding added there without an action
// fails here, and the message names its id and label.
TEST(ActionMap, EveryShortcutTheUserCanBindHasAnAction)
{
    // A binding in the settings whose id finds no action would be a shortcut that does nothing.
    for (auto const& [id, binding] : settings::get_default_settings().bindings)
        EXPECT_NE(actions::find_action(id), nullptr) << id << " (" << binding.name << ")";
    // Ids are matched as stored: a renamed or differently cased id in an old store finds nothing.
    for (auto const* id : { "Transcribe", "transcribe ", "other", "" })
        EXPECT_EQ(actions::find_action(id), nullptr) << '"' << id << '"';
}

TEST(ActionMap, TestActionOnlyLogs)
{
    // The capture has to exist before the action runs, or its lines would be missed.
    LogCapture log;
    actions::DictationApp app;
    auto const* test = actions::find_action("test");
    test->start(app, "test", "ctrl+t");
    test->stop(app, "test", "ctrl+t");
    // The whole list is compared, so an additional Info line or a swapped order fails as well.
    EXPECT_EQ(log.messages(log::Level::Info),
        (std::vector<std::string> { "Shortcut ID 'test': Started - ctrl+t (App: korvid)", "Shortcut ID 'test': Stopped - ctrl+t (App: korvid)" }));
}

// The rows pin three behaviours: known reasons are reworded, "kein ..." reasons are kept with
// advice appended, and the rest pass through up to a length limit. The quota row matches although
// "EXCEEDED" is in capitals, while "Status 429: slow down" comes back unchanged, so the status
// number alone does not select the quota text.
TEST(FailureDetail, FirstMatchingRowWins)
{
    struct Row {
        std::string reason;
        std::string detail;
    };
    // The last two rows fix the limit at 160 characters, not bytes. Replacing two of 170 letters
    // by "ä" gives 170 bytes but 169 characters; the expected text is "ä" plus 159 letters, which
    // is 160 characters in 161 bytes. A cut by bytes would come out one letter short.
    std::vector<Row> const rows {
        { "lokales Modell nicht heruntergeladen (3 %)", "Das lokale Modell ist noch nicht heruntergeladen. Einstellungen → API." },
        { "kein Modell", "kein Modell. Einstellungen → API, oder dort das lokale Modell laden." },
        { "kein API-Schlüssel für OpenAI", "kein API-Schlüssel für OpenAI. Einstellungen → API, oder dort das lokale Modell laden." },
        { "Status 429: You EXCEEDED your quota", "Kontingent beim KI-Anbieter aufgebraucht. Unter API ein anderes Modell oder einen anderen Anbieter wählen." },
        { "Status 402: insufficient balance", "Der KI-Anbieter sperrt dein Konto wegen der Abrechnung (offener Betrag). Dort bezahlen oder einen anderen Anbieter wählen." },
        { "Status 401: Invalid API key", "API-Schlüssel ungültig. Einstellungen → API." },
        { "Status 429: slow down", "Status 429: slow down" },
        { std::string(170, 'a'), std::string(160, 'a') },
        { std::string(170, 'a').replace(0, 2, "ä"), std::string("ä") + std::string(159, 'a') },
    };
    for (auto const& row : rows)
        EXPECT_EQ(actions::post_process_failure_detail(row.reason), row.detail) << row.reason;
}

// Wires an app to a real settings store in a temporary folder, an event recorder and a loopback
// provider. Members are destroyed in reverse order of declaration, so the fixture lets go of the
// app before the store it points to, and the folder goes last.
class StepsTest : public ::testing::Test {
protected:
    StepsTest()
    {
        auto const environment = korvid::testing::english_environment();
        m_store = std::make_unique<settings::SettingsStore>(m_dir / "settings", std::make_shared<credentials::MemoryCredentialStore>(),
            environment, std::chrono::milliseconds(0));
        // The app gets a plain pointer; the fixture keeps ownership of the store.
        m_app->settings = m_store.get();
        m_app->events = m_events;
        m_app->data_folder = m_dir.path();
    }

    // Makes the loopback server the selected provider. It may be called repeatedly within a test:
    // the earlier "loopback" entry is erased before the new one is added, so a changed flag takes
    // effect and no duplicate id remains.
    void use_provider(bool structured)
    {
        settings::update_settings(*m_store, [&](settings::AppSettings& s) {
            // A provider of its own: the built-in ones keep their structured-output flag.
            std::erase_if(s.post_process_providers, [](auto const& p) { return p.id == "loopback"; });
            settings::PostProcessProvider provider;
            provider.id = "loopback";
            provider.label = "Loopback";
            provider.base_url = m_provider.base();
            provider.supports_structured_output = structured;
            s.post_process_providers.push_back(provider);
            // The ids have to agree: "loopback" names the provider, the selection and the key of
            // its model, and "p1" names both the prompt and the selected prompt.
            s.post_process_provider_id = "loopback";
            s.post_process_models["loopback"] = "m";
            // The list is replaced, not extended, so "p1" is the sole prompt. For the transcript
            // "raw" the request then reads "Fix this: raw".
            s.post_process_prompts = { settings::LLMPrompt { "p1", "Fix", "Fix this: ${output}" } };
            s.post_process_selected_prompt_id = "p1";
        });
    }

    TempDir m_dir;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    std::shared_ptr<actions::DictationApp> m_app = std::make_shared<actions::DictationApp>();
    ProviderServer m_provider;
};

TEST_F(StepsTest, PostProcessingNotRequestedAsksNobody)
{
    // The provider is fully set up, so the empty request list below comes from the false argument
    // and not from a missing configuration.
    use_provider(false);
    auto const outcome = actions::post_process_with_timeout(*m_app, "raw text", false);
    EXPECT_EQ(outcome.text, "raw text");
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(m_provider.requests().empty());
}

// Each row sends one provider answer through the step. Malformed structured output is not a
// failure: the answer itself becomes the text and an error line is logged. A blank answer is one,
// and the original transcript is kept.
TEST_F(StepsTest, PostProcessingAnswers)
{
    struct Case {
        bool structured;
        std::string answer;
        std::string text;
        bool failed;
        std::string logged {}; // an error line the step writes
    };
    // In the first row the think block, the blanks before the text and the zero-width space
    // disappear, but the trailing space stays. In the cut-off row the parser reports column 21
    // because the answer ends there: 17 characters up to the colon, the opening quote, then "cut".
    std::vector<Case> const cases {
        { false, "<think>hmm</think>\n\n Clean\u200B text ", "Clean text ", false },
        { true, R"({"transcription":"From JSON"})", "From JSON", false },
        { true, R"({"other":1})", R"({"other":1})", false, "Structured output response missing 'transcription' field" },
        { true, "Plain words", "Plain words", false,
            "Failed to parse structured output JSON: expected value at line 1 column 1. Returning raw content." },
        { true, R"({"transcription":"cut)", R"({"transcription":"cut)", false,
            "Failed to parse structured output JSON: EOF while parsing a string at line 1 column 21. Returning raw content." },
        { false, "   ", "raw", true },
    };
    for (auto const& c : cases) {
        // A fresh capture for each row keeps an error line of an earlier row from satisfying a
        // later one.
        LogCapture log;
        use_provider(c.structured);
        m_provider.replies({ Reply { 200, chat_answer(c.answer) } });
        auto const outcome = actions::post_process_with_timeout(*m_app, "raw", true);
        EXPECT_EQ(outcome.text, c.text) << c.answer;
        EXPECT_EQ(outcome.failed, c.failed) << c.answer;
        // The prompt is reported exactly when the step succeeded, so a failed row must leave it
        // unset.
        EXPECT_EQ(outcome.post_process_prompt.has_value(), !c.failed) << c.answer;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(log::Level::Error, c.logged, actions::kLogTarget)) << log.all_text();
        }
    }
    // The plain request carries the prompt with the transcript in place of the placeholder.
    EXPECT_NE(m_provider.requests().front().body.find("Fix this: raw"), std::string::npos);
}

TEST_F(StepsTest, PostProcessingWithoutAProviderFails)
{
    // The id matches no provider entry, which the step treats like having none selected: it fails,
    // returns the transcript and logs at Debug level rather than Error.
    settings::update_settings(*m_store, [](settings::AppSettings& s) { s.post_process_provider_id = "missing"; });
    LogCapture log;
    auto const outcome = actions::post_process_with_timeout(*m_app, "raw", true);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.text, "raw");
    EXPECT_TRUE(log.contains(log::Level::Debug, "Post-processing enabled but no provider is selected", actions::kLogTarget));
}

TEST_F(StepsTest, LatencyLineAndCompletionEvent)
{
    cleanup::LatencyLogEntry entry;
    entry.zeit = "2026-03-05T09:05:07.250+01:00";
    entry.modus = "befehl";
    entry.app = "code";
    entry.kategorie = "Code";
    entry.woerter = 4;
    // 48000 samples at 16000 per second give 3.0 seconds; the floating-point divisor avoids
    // integer division. The event below starts from the same 48000.
    entry.audio_s = 48000 / 16000.0;
    entry.asr_ms = 12;
    entry.llm_ok = true;
    entry.einfuegen_ms = 3;
    entry.gesamt_ms = 40;
    actions::write_latency_line(*m_app, entry);
    std::ifstream in(m_dir / actions::kLatencyLogFile, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison is byte for byte, so it fixes the key order, the "3.0" with its decimal and
    // the closing line feed. The two fields not set above, llm_ms and llm_grund, appear as null
    // instead of being left out.
    EXPECT_EQ(content,
        R"({"zeit":"2026-03-05T09:05:07.250+01:00","modus":"befehl","app":"code","kategorie":"Code","woerter":4,"audio_s":3.0,)"
        R"("asr_ms":12,"llm_ms":null,"llm_ok":true,"llm_grund":null,"einfuegen_ms":3,"gesamt_ms":40})"
        "\n");

    // The time passed lies an hour ahead, which would make the wait negative; the event must
    // report 0.0 instead.
    actions::emit_transcription_complete(*m_app, actions::TranscriptionOutcome::Typed, 48000, std::chrono::steady_clock::now() + 1h);
    // at(0) throws when no event was recorded, so the test fails there instead of reading past the
    // end.
    auto const event = m_events->events("transcription-complete-event").at(0);
    EXPECT_EQ(event.dump(), R"({"outcome":"typed","audio_seconds":3.0,"wait_seconds":0.0})");
}

class HookTest : public ::testing::Test {
protected:
    // Writes the hook as a shell script, replacing an earlier one. The modes are set explicitly
    // after writing, so neither the umask nor a previous call decides them, and the folder returns
    // to 0700 each time.
    fs::path write_hook(std::string const& body, mode_t mode = 0700)
    {
        fs::create_directories(m_dir / "hooks");
        auto const path = transcription_hook::hook_path(m_dir.path());
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
        ::chmod((m_dir / "hooks").c_str(), 0700);
        return path;
    }
    std::string run(std::string const& text, std::chrono::milliseconds limit = 5s)
    {
        return transcription_hook::run_transcription_hook(m_dir.path(), text, limit);
    }
    TempDir m_dir;
};

TEST_F(HookTest, OutputReplacesTheTextLessOneLineFeed)
{
    write_hook("cat");
    EXPECT_EQ(run("hello\n"), "hello");
    // The doubled backslashes leave the escapes to the shell's printf, which emits "a", a carriage
    // return and a line feed. Just the line feed is removed.
    write_hook("printf 'a\\r\\n'");
    EXPECT_EQ(run("x"), "a\r");
    // A hook that succeeds without printing yields an empty text; silence does not bring the
    // original back.
    write_hook("cat >/dev/null");
    EXPECT_EQ(run("gone"), "");
    EXPECT_EQ(run(""), "");
}

TEST_F(HookTest, FailuresKeepTheText)
{
    LogCapture log;
    write_hook("echo '  broken  ' >&2; exit 1");
    EXPECT_EQ(run("keep me"), "keep me");
    // The hook's error output is trimmed, "  broken  " to "broken", and appended to the exit
    // status.
    EXPECT_TRUE(log.contains(log::Level::Error, "Transcription hook failed, using original text: exited with exit status: 1: broken",
        transcription_hook::kLogTarget))
        << log.all_text();
    write_hook("sleep 30");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("slow", 300ms), "slow");
    // Ten seconds leave room for a slow machine yet stay well below the 30 the script would sleep,
    // so passing shows that the hook was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(log.contains(log::Level::Error, "Transcription hook failed, using original text: timed out", transcription_hook::kLogTarget));
}

TEST_F(HookTest, AHookEndedEarlyTakesWhatItStartedWithIt)
{
    struct Case {
        char const* name;
        bool cancel; // otherwise the time limit ends it
    };
    for (auto const& c : { Case { "time-out", false }, Case { "cancel", true } }) {
        SCOPED_TRACE(c.name);
        // Each case has its own file; a shared one would still hold the first pid and let the
        // canceller fire before the second hook had started its child.
        auto const pid_file = m_dir / (std::string(c.name) + ".pid");
        // The background child keeps the output pipe open as well, as a forgotten "&" does.
        write_hook("sleep 600 & echo $! > '" + pid_file.string() + "'; wait");
        utils::CancelToken cancel;
        std::thread canceller;
        if (c.cancel)
            canceller = std::thread([&] {
                // The shell creates the file before echo fills it, so existence alone is not
                // enough. Cancelling earlier could leave no pid to check.
                if (eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s))
                    cancel.cancel();
            });
        // With cancellation the limit is 120s, beyond the canceller's 30s of waiting, so the token
        // ends the hook first. Without it, 4000ms give the shell time to record the pid.
        EXPECT_EQ(transcription_hook::run_transcription_hook(m_dir.path(), "text", c.cancel ? 120s : 4000ms, cancel), "text");
        // Joined before the assertions, which may return early: destroying a joinable thread would
        // terminate the program.
        if (canceller.joinable())
            canceller.join();
        ASSERT_TRUE(fs::exists(pid_file));
        pid_t grandchild = 0;
        std::ifstream(pid_file) >> grandchild;
        // A failed read leaves 0, and kill with pid 0 would signal the test's own process group.
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }, 10s)) << "pid " << grandchild;
        // A survivor would go on sleeping for up to ten minutes after the test.
        if (!process_ended(grandchild))
            ::kill(grandchild, SIGKILL);
    }
}

TEST_F(HookTest, OnlyASafeRegularFileRuns)
{
    LogCapture log;
    write_hook("echo changed", 0777);
    EXPECT_EQ(run("text"), "text");
    EXPECT_EQ(log.count("Transcription hook not run:"), 1);
    write_hook("echo changed", 0700);
    ::chmod((m_dir / "hooks").c_str(), 0777);
    EXPECT_EQ(run("text"), "text");
    // The count includes the earlier refusal, so 2 means one new line, this time for the folder's
    // mode.
    EXPECT_EQ(log.count("Transcription hook not run:"), 2);
    fs::remove(transcription_hook::hook_path(m_dir.path()));
    // A directory at the hook's path counts as no hook: nothing is logged, even though the folder
    // above is still 0777.
    fs::create_directories(transcription_hook::hook_path(m_dir.path()));
    log.clear();
    EXPECT_EQ(run("text"), "text");
    EXPECT_EQ(log.all_text(), "");
}

// A program the system installed (owned by root, changeable by root alone) serves as the hook
// and as the external paste program, for root and for an unprivileged user alike.
TEST(SystemPrograms, ServeAsHookAndPasteProgramForEveryUser)
{
    constexpr char kFolder[] = "KORVID_TEST_DATA_FOLDER";
    auto const check = [](fs::path const& data) {
        EXPECT_EQ(transcription_hook::run_transcription_hook(data, "hello", 10s), "olleh");
        auto pasted = clipboard::run_external_script("/bin/true", "text", 10s);
        EXPECT_TRUE(pasted) << pasted.error().message();
    };
    // The test body runs twice. The second run, as the unprivileged user, finds the folder through
    // the environment variable, performs the check and stops before the setup.
    if (in_unprivileged_rerun()) {
        ASSERT_NE(::geteuid(), 0u);
        check(std::getenv(kFolder));
        return;
    }
    std::string problem;
    auto const user = unprivileged_user(problem);
    ASSERT_TRUE(user) << problem;
    TempDir dir;
    // Lets the other user pass through the temporary folder to reach the data.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    auto const data = dir.path() / "data";
    fs::create_directories(data / "hooks");
    fs::create_symlink("/usr/bin/rev", transcription_hook::hook_path(data));
    check(data);
    // The folders change owner after the first check, so each run works on folders of its own
    // user.
    for (auto const& folder : { data, data / "hooks" })
        ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    EXPECT_TRUE(rerun_as_unprivileged_user(*user, { { kFolder, data.string() } }));
}

}
}
