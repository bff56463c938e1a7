// The ways a dictation ends early: cancellations, a crashing worker, a slow provider, a target
// that went away, a hanging hook; and command mode rewriting a selection.

#include "pipeline_fixture.hpp"
#include "utils/json.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <stdexcept>

// The faulty model's faults act only under this variable.
[[maybe_unused]] int const g_engine_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

namespace korvid::testing {
namespace {

using A = ShortcutActivation;
using notices::NoticeCode;

// Adds the ways to break one step of a dictation. The fixture supplies the app, its events,
// notices and tray; the model and hook helpers have to run before the dictation they are meant to
// hit.
class FailureRoads : public PipelineTest {
protected:
    // A model whose engine fails as told, transcribed in one batch run after the stop.
    void use_faulty_model(std::string const& faults)
    {
        transcribe::fixtures::ModelOptions options;
        options.streaming = false;
        options.faults = faults;
        // The order matters: the file must exist before the rescan can find it, and be known
        // before the settings select it by its name without the ending.
        transcribe::fixtures::write_model(m_data / "models" / "faulty.gguf", options);
        m_app->models->rescan_local_models();
        change_settings([](settings::AppSettings& s) {
            s.selected_model = "faulty";
            // Chunking is turned off so that the fault meets one run over the whole recording.
            s.long_form_chunking = false;
        });
    }

    // The mode is set in a step of its own because a file made by ofstream has no execute bit. The
    // stream is a temporary, so the script is written and closed before that.
    void write_hook(std::string const& script, mode_t mode = 0700)
    {
        fs::create_directories(m_data / "hooks");
        auto const path = m_data / "hooks" / "transcription";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), mode);
    }

    // Speaks between two toggle presses and returns after the second, without waiting for the
    // result. Called right after another dictation, its first press could fall into the debounce
    // window, hence the short sleeps before repeated calls.
    void dictate(std::string const& words, std::string const& binding = "transcribe")
    {
        key(binding, true, A::Toggle);
        speak(words);
        key(binding, true, A::Toggle);
    }

    // Looks through every notice raised so far, not just the latest, so an earlier one with the
    // same code also counts.
    bool raised(NoticeCode code) const
    {
        for (auto const& notice : m_notices->raised())
            if (notice.code == code)
                return true;
        return false;
    }
};

TEST_F(FailureRoads, CancelDuringRecordingEndsIdleWithoutCompletion)
{
    key("transcribe", true, A::Toggle);
    // After "started" and "locked": the start has returned to the coordinator.
    ASSERT_TRUE(eventually([&] { return m_events->count("recording-state-event") == 2; }, 60s));
    // The two events awaited above show that the machine is in its recording stage; an earlier
    // cancel would test the race of the next test instead.
    actions::cancel_current_operation(*m_app);
    ASSERT_TRUE(eventually([&] { return pipeline_events().size() == 3; }, 10s));
    EXPECT_EQ(pipeline_events(), (std::vector<std::string> { "state:started", "state:locked", "state:cancelled" }));
    EXPECT_FALSE(m_app->recording->is_recording());
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);

    // The coordinator is idle again: the next press starts a new dictation that completes
    // (past the debounce window of the first press).
    auto target = focused_target();
    std::this_thread::sleep_for(100ms);
    dictate("again");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    // Counts both dictations: the single completion belongs to the second, so the cancelled one
    // sent none.
    EXPECT_EQ(m_events->count("transcription-complete-event"), 1u);
}

TEST_F(FailureRoads, CancelWhileTheStartRunsLeavesNoRecordingAndNoEvents)
{
    // The cancel lands inside the start, after its tray step and before its recording opens.
    std::atomic<bool> cancelled { false };
    // Replaces the fixture's tray callback but still records the state, which the waits below
    // read.
    m_app->tray = [this, &cancelled](actions::TrayState state) {
        m_tray = state;
        // `exchange` lets the cancel happen at the first Recording state alone; the second
        // dictation passes through here too and must not be cancelled.
        if (state == actions::TrayState::Recording && !cancelled.exchange(true))
            actions::cancel_current_operation(*m_app);
    };
    key("transcribe", true, A::Toggle);
    ASSERT_TRUE(eventually([&] { return cancelled.load() && m_tray.load() == actions::TrayState::Idle; }, 60s));
    // Gives a recording or an event that comes late the time to show itself; the checks below are
    // for things that must not happen.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(m_app->recording->is_recording()) << "the microphone is not left recording";
    EXPECT_TRUE(pipeline_events().empty()) << ::testing::PrintToString(pipeline_events());

    // The next press is a normal dictation.
    auto target = focused_target();
    std::this_thread::sleep_for(100ms);
    dictate("again");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
}

TEST_F(FailureRoads, CancelDuringTranscriptionKillsTheWorkerAndEmitsNoCompletion)
{
    // The run does not return by itself, so the cancel is what has to end it.
    use_faulty_model("run=hang");
    LogCapture log;
    auto target = focused_target();
    dictate("never pasted");
    // Three state events mean started, locked and stopped: the recording is over and its
    // transcription is under way.
    ASSERT_TRUE(eventually([&] { return log.contains_text("Run") || m_events->count("recording-state-event") >= 3; }, 30s));
    // Lets the worker get into the hanging run, so the cancel meets a busy worker and not one
    // still to be given its job.
    std::this_thread::sleep_for(500ms);
    actions::cancel_current_operation(*m_app);
    ASSERT_TRUE(eventually([&] { return pipeline_events().back() == "state:cancelled"; }, 30s));
    // The task ends quietly: no paste, no completion, and the coordinator takes the next press.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(m_events->count("transcription-complete-event"), 0u);
    EXPECT_TRUE(target->pasted().empty());
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);
    EXPECT_TRUE(history_entries().empty());
    // Without an entry the recording goes too: no page would list it, nothing would remove it.
    ASSERT_TRUE(eventually([&] { return log.contains_text("Transcription operation cancelled before output handling"); }, 30s))
        << log.all_text();
    // `is_empty` sets `error` when the folder does not exist; that counts as empty too.
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(m_app->history->recordings_dir(), error) || error) << "a recording without an entry is left";
}

TEST_F(FailureRoads, CrashingWorkerFailsTheDictationAndKeepsTheRecording)
{
    // The worker process dies in the run. The app must survive this and report it as a failed
    // dictation.
    use_faulty_model("run=segv");
    auto target = focused_target();
    dictate("crash now");
    auto const complete = wait_for_completion();
    EXPECT_EQ(complete["outcome"], "failed");
    EXPECT_TRUE(raised(NoticeCode::TranscriptionFailed));
    EXPECT_TRUE(target->pasted().empty());
    // The recording is kept for a retry, with an empty text and no training sample.
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].transcription_text, "");
    // The range of two minutes leaves room for a slow machine, yet catches a stamp that is zero or
    // in another unit.
    EXPECT_NEAR(double(entries[0].timestamp), double(std::time(nullptr)), 120.0) << "stamped when it was stored";
    EXPECT_TRUE(fs::exists(m_app->history->recording_path(entries[0].file_name)));
    EXPECT_FALSE(fs::exists(m_data / "training"));
}

TEST_F(FailureRoads, AFrozenWorkerIsNoticedAndReplacedAndTheDictationKeptForARetry)
{
    use_faulty_model(""); // batch runs, no fault: the worker is frozen from outside
    LogCapture log;
    auto target = focused_target();
    dictate("first words"); // the model's first run shows its pace
    // The number is how many completions to wait for in all, counted from the start of the test.
    ASSERT_EQ(wait_for_completion(1)["outcome"], "typed");
    auto const started = log.matching("Started transcription worker (pid ");
    ASSERT_EQ(started.size(), 1u) << log.all_text();
    // Takes the digits after "pid ": from "(pid 4242)" the search plus 4 lands on the first digit,
    // and stoul stops at the bracket.
    auto const pid = pid_t(std::stoul(started[0].substr(started[0].find("pid ") + 4)));

    // Stopped as a worker stuck in a driver is: it neither answers nor dies.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(100ms); // past the debounce window of the last press
    dictate("frozen words");
    auto const failed = wait_for_completion(2);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_TRUE(raised(NoticeCode::TranscriptionFailed));
    EXPECT_TRUE(log.contains_text("did not answer transcription within ")) << log.all_text();
    // The recording and its entry stay for a retry.
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 2u);
    // Finds the failed entry by its empty text, so the check does not depend on the order of the
    // entries.
    auto const kept = std::find_if(entries.begin(), entries.end(), [](auto const& e) { return e.transcription_text.empty(); });
    ASSERT_NE(kept, entries.end());
    EXPECT_TRUE(fs::exists(m_app->history->recording_path(kept->file_name)));

    // The next dictation runs in a fresh worker.
    std::this_thread::sleep_for(100ms);
    dictate("third words");
    EXPECT_EQ(wait_for_completion(3)["outcome"], "typed");
    // Two start lines in all: the frozen worker and its replacement. One would mean that the old
    // process was used again, three that a worker was started needlessly.
    EXPECT_EQ(log.matching("Started transcription worker (pid ").size(), 2u);
}

TEST_F(FailureRoads, AStepThatThrowsFailsTheDictationAndTellsTheUser)
{
    // The history's announcement throws inside the task, right after the entry is stored.
    m_events->throw_on("history-update-payload");
    LogCapture log;
    auto target = focused_target();
    dictate("thrown away");
    // The words were recognised and stored, yet the exception ends the task before the paste, so
    // the outcome is a failure.
    EXPECT_EQ(wait_for_completion()["outcome"], "failed");
    auto const notices = m_notices->raised();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().code, NoticeCode::TranscriptionFailed);
    EXPECT_EQ(notices.back().detail, "the bridge broke on history-update-payload");
    EXPECT_TRUE(log.contains(log::Level::Error, "Transcription task failed: the bridge broke on history-update-payload",
        actions::kLogTarget))
        << log.all_text();
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);
    EXPECT_TRUE(target->pasted().empty());
    // The throw comes after the entry is stored, so the text can still be found in the history.
    EXPECT_EQ(history_entries().size(), 1u) << "the stored entry keeps the text";

    // The coordinator is idle again and takes the next dictation.
    m_events->throw_on(std::nullopt);
    std::this_thread::sleep_for(100ms);
    dictate("next words");
    EXPECT_EQ(wait_for_completion(2)["outcome"], "typed");
}

// A platform call that throws, as one failing in an unexpected way does.
class ThrowingIntegrityProbe final : public platform::focus::IntegrityProbe {
public:
    // Both calls throw, so the test does not depend on which of them the paste asks first.
    platform::focus::ForegroundIntegrity foreground() override { throw std::runtime_error("the probe broke"); }
    std::optional<std::uint32_t> own_level() override { throw std::runtime_error("the probe broke"); }
};

TEST_F(FailureRoads, APasteThatThrowsFailsTheDictationAndTheProcessGoesOn)
{
    // Put in place before the dictation, so that recording and transcription run normally and the
    // first thing to break is the paste.
    m_app->output.integrity = std::make_shared<ThrowingIntegrityProbe>();
    LogCapture log;
    auto target = focused_target();
    dictate("probe words");
    EXPECT_EQ(wait_for_completion()["outcome"], "failed");
    auto const notices = m_notices->raised();
    ASSERT_FALSE(notices.empty());
    // PasteFailed and not TranscriptionFailed: the text exists, it just did not reach the target.
    EXPECT_EQ(notices.back().code, NoticeCode::PasteFailed);
    // The user is told that the text is in the history; the exception's own words go to the log.
    EXPECT_EQ(notices.back().detail, "Der Text steht im Verlauf.");
    EXPECT_TRUE(log.contains(log::Level::Error, "Failed to paste transcription: the probe broke", actions::kLogTarget))
        << log.all_text();
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);
    EXPECT_TRUE(target->pasted().empty());
}

TEST_F(FailureRoads, SlowProviderFallsBackToTheRecognisedText)
{
    ProviderServer provider;
    // The answer is held back for 4 s, against the limit of 1 s set below. It would be a valid
    // answer, so its lateness is the one reason to reject it.
    provider.replies({ Reply { 200, chat_answer("too late"), 4s } });
    use_provider(provider);
    m_app->timings.post_process_limit = 1s;
    LogCapture log;
    auto target = focused_target();
    dictate("hello there", "transcribe_with_post_process");
    auto const complete = wait_for_completion();
    // A failed post-processing costs the user the polish, not the text: the dictation still counts
    // as typed.
    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello there" });
    EXPECT_TRUE(log.contains(log::Level::Warn, "Post-processing timed out after 1s; pasting the original transcription", actions::kLogTarget))
        << log.all_text();
    auto const notices = m_notices->raised();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().code, NoticeCode::PostProcessFailed);
    EXPECT_EQ(notices.back().detail, std::nullopt);
    ASSERT_EQ(history_entries().size(), 1u);
    // Stays unset, so the history does not pass the plain text off as a processed one.
    EXPECT_EQ(history_entries()[0].post_processed_text, std::nullopt);
}

TEST_F(FailureRoads, TargetThatWentAwayDoesNotStallThePipeline)
{
    auto target = focused_target();
    key("transcribe", true, A::Toggle);
    speak("gone");
    // Closed after the speech and before the stop, so the window that had the focus is gone when
    // the paste is due.
    target->close_window();
    key("transcribe", true, A::Toggle);
    auto const complete = wait_for_completion();
    // Where the keys go without the window is up to the display, so both outcomes pass. What
    // counts is that a completion comes at all.
    EXPECT_TRUE(complete["outcome"] == "typed" || complete["outcome"] == "failed") << complete.dump();
    EXPECT_EQ(m_tray.load(), actions::TrayState::Idle);
    auto next = focused_target();
    dictate("next");
    EXPECT_EQ(wait_for_completion(2)["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !next->pasted().empty(); }, 10s));
}

TEST_F(FailureRoads, HangingHookIsKilledAndTheTextGoesThrough)
{
    write_hook("sleep 60");
    // The script would sleep for 60 s; with this limit the dictation goes on after about one.
    m_app->timings.hook_limit = 1s;
    LogCapture log;
    auto target = focused_target();
    dictate("hook test");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hook test" });
    EXPECT_TRUE(log.contains(log::Level::Error, "Transcription hook failed, using original text: timed out",
        "korvid_app_lib::transcription_hook"));
}

TEST_F(FailureRoads, HookRewritesThePasteButNotTheHistory)
{
    // The hook gets the text on its standard input, and what it prints takes the text's place.
    write_hook("tr a-z A-Z");
    auto target = focused_target();
    dictate("quiet words");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "QUIET WORDS" });
    // The history keeps what was recognised. `at` throws on an empty list, so a missing entry
    // fails the test instead of reading past the end.
    EXPECT_EQ(history_entries().at(0).transcription_text, "quiet words");
}

TEST_F(FailureRoads, CommandModeRewritesTheSelection)
{
    ProviderServer provider;
    provider.replies({ Reply { 200, chat_answer("Dear Sir, the old text.") } });
    use_provider(provider);
    TargetWindow::Options options;
    // The target hands this out on Control+C, which is how command mode gets hold of the selected
    // text.
    options.selection = "the old text";
    auto target = focused_target(options);
    // With this binding the spoken words are the instruction for the provider and not the text to
    // paste.
    dictate("make it formal", "korvid_command");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "Dear Sir, the old text." });
    auto const requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const body = Json::parse(requests[0].body);
    auto const user = body["messages"].back()["content"].get<std::string>();
    // The selection and the instruction are sent in separate tags, so the model can tell the text
    // to change from the order to change it.
    EXPECT_EQ(user, "<auswahl>\nthe old text\n</auswahl>\n<anweisung>\nmake it formal\n</anweisung>");
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    // The entry stores a label for command mode on a selection, not the prompt that was sent.
    EXPECT_EQ(entries[0].post_process_prompt, "Korvid · Befehl · Markierung");
}

}
}

namespace korvid::testing {
namespace {

// Both clipboard roads, the plain paste and the reliable transaction, follow one rule: a text
// the target never read is a failure with its reason, and stays on the clipboard.
TEST_F(FailureRoads, APasteTheTargetNeverReadsIsNotReportedAsPasted)
{
    // This target has the focus and receives the paste chord but does not ask for the clipboard,
    // so the keys arrive and the text does not.
    auto target = focused_target(TargetWindow::not_reading());
    // Counts over both rounds, because they share one app and its history.
    std::size_t dictations = 0;
    for (bool reliable : { false, true }) {
        SCOPED_TRACE(reliable ? "reliable transaction" : "plain paste");
        // A new capture for each round, so the second cannot pass on a line logged in the first.
        LogCapture log;
        change_settings([&](settings::AppSettings& s) { s.reliable_paste = reliable; });
        // The texts differ, so the clipboard check in the second round cannot be met by what the
        // first left there.
        auto const words = reliable ? std::string("never read either") : std::string("never read");
        dictate(words);
        auto const complete = wait_for_completion(++dictations);
        EXPECT_EQ(complete["outcome"], "failed");
        auto const notices = m_notices->raised();
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back().code, NoticeCode::PasteFailed);
        // The notice must say where the text is, how to paste it by hand, and that the earlier
        // clipboard content is gone.
        EXPECT_EQ(notices.back().detail,
            "Das Programm hat den Text nach dem Einfügen-Kürzel nicht aus der Zwischenablage gelesen. Der Text liegt in der "
            "Zwischenablage: mit Strg+V einfügen (im Terminal Strg+Umschalt+V). Der vorherige Inhalt der Zwischenablage ist "
            "dadurch ersetzt.");
        EXPECT_TRUE(log.contains_text("Paste not confirmed: the application never read the text"));
        EXPECT_FALSE(log.contains_text("Text pasted successfully"));
        EXPECT_EQ(history_entries().size(), dictations);
        auto const entries = history_entries();
        ASSERT_FALSE(entries.empty());
        // The newest entry comes first. If the clipboard had no such target, `[]` would give empty
        // bytes and the comparison would fail.
        EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), entries.front().transcription_text);
    }
}

}
}
