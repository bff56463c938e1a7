#include "clipboard/paste.hpp"
#include "paste_fixture.hpp"
#include "paste_tx/paste_tx.hpp"

#include <X11/keysym.h>

namespace korvid::testing {
namespace {

using settings::ClipboardHandling;
using settings::PasteMethod;

class ReliablePasteTest : public TextOutputTest {
protected:
    // Runs the transaction on the main thread with short time-outs, as the paste entry does.
    Result<void> start(std::string text, bool auto_submit = false, bool copy = false,
        std::shared_ptr<clipboard::input::InputSimulationState> input = nullptr,
        std::function<std::optional<bool>()> answer_to_question = {})
    {
        auto handle = app;
        if (input)
            handle.input = std::move(input);
        auto [sender, receiver] = utils::OneShot<paste_tx::PasteTxSettled>::make();
        m_settled.emplace(std::move(receiver));
        return clipboard::input::run_input_on_main_thread(*app.main_thread, [&](auto reply) {
            paste_tx::PasteTxRequest request { handle, text, auto_submit, copy, settings::AutoSubmitKey::Enter,
                PasteMethod::CtrlV, std::move(reply) };
            request.timings.no_read_timeout = std::chrono::milliseconds(600);
            request.settled = std::move(sender);
            request.answer_to_question = std::move(answer_to_question);
            paste_tx::reliable_paste(std::move(request));
        });
    }

    // How the transaction that started last ended.
    std::optional<paste_tx::PasteTxSettled> outcome() { return m_settled->receive_for(std::chrono::seconds(10)); }
    std::optional<utils::OneShot<paste_tx::PasteTxSettled>::Receiver> m_settled;

    bool settled() { return eventually([] { return !paste_tx::transaction_active(); }); }

    Targets const m_previous { { "UTF8_STRING", bytes_of("vorher") }, { "text/html", bytes_of("<i>vorher</i>") } };
};

bool has(std::vector<std::string> const& events, std::string const& event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

TEST_F(ReliablePasteTest, SettlesWhenTheTargetsReadsGoQuietThenSubmits)
{
    LogCapture logs;
    TargetWindow::Options options;
    options.paste_reads = 2; // asks twice, 100 ms apart
    auto target = focused_target(options);
    target->own_clipboard(m_previous);
    change_settings([](auto& s) {
        s.reliable_paste = true;
        s.auto_submit = true;
    });
    auto pasted = clipboard::paste_text("Transkript ß", app);
    ASSERT_TRUE(pasted) << pasted.error().message();
    EXPECT_TRUE(pasted->confirmed); // reported once the target has read it
    ASSERT_TRUE(settled());
    EXPECT_EQ(target->pasted(), (std::vector<std::string> { "Transkript ß", "Transkript ß" }));
    EXPECT_TRUE(eventually([&] { return has(target->key_events(), "+Return"); }));
    EXPECT_EQ(logs.count("[reliable-paste] skipping auto-submit"), 0);
    EXPECT_EQ(logs.count("[reliable-paste] published transcript (delayed render)"), 1);
    EXPECT_EQ(logs.count("[reliable-paste] paste chord sent (CtrlV)"), 1);
    EXPECT_EQ(logs.count("[reliable-paste] clipboard read "), 1);
    EXPECT_EQ(logs.count("[reliable-paste] settling: reads went quiet"), 1);
    EXPECT_EQ(logs.count("[reliable-paste] restored previous clipboard"), 1);
    auto after = read_clipboard(display());
    EXPECT_EQ(after.at("UTF8_STRING"), m_previous.at("UTF8_STRING"));
    EXPECT_EQ(after.at("text/html"), m_previous.at("text/html"));
    // The paste entry's own auto-submit and copy steps do not run after a transaction.
    auto const events = target->key_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "+Return"), 1);
}

// A transcript nobody read is not given up for the user's old content: it stays on the
// clipboard, and the outcome says it was not read, for the entry to report.
TEST_F(ReliablePasteTest, TargetThatNeverReadsLeavesTheTranscriptWithoutSubmit)
{
    LogCapture logs;
    auto target = focused_target(TargetWindow::not_reading());
    target->own_clipboard(m_previous);
    ASSERT_TRUE(start("ungelesen", true));
    auto const ended = outcome();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->read);
    EXPECT_TRUE(ended->left_on_clipboard);
    EXPECT_FALSE(ended->chord_error);
    EXPECT_EQ(logs.count("[reliable-paste] settling: no read within timeout"), 1);
    EXPECT_FALSE(has(target->key_events(), "+Return"));
    EXPECT_EQ(text_of(read_clipboard(display()).at("UTF8_STRING")), "ungelesen");
}

// A terminal that reads a multi-line text and then asks about it pastes it with the answer,
// through the clipboard and with the time of the key that pasted: the transcript stays on offer
// while the question is open. Answered, the user's content goes back, over the copy of the text
// the terminal put there to paste it; unanswered, the transcript stays for the user.
TEST_F(ReliablePasteTest, QuestionAfterTheReadKeepsTheTranscriptUntilTheAnswer)
{
    std::string const text = "echo eins\necho zwei\n";
    for (bool const answered : { true, false }) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        auto target = focused_target();
        target->own_clipboard(m_previous);
        TargetWindow terminal_copy(display(), TargetWindow::not_reading());
        std::optional<Bytes> offered;
        ASSERT_TRUE(start(text, false, false, nullptr, [&]() -> std::optional<bool> {
            offered = read_clipboard(display())["UTF8_STRING"];
            if (answered)
                terminal_copy.own_clipboard({ { "UTF8_STRING", bytes_of(text) } });
            return answered;
        }));
        auto const ended = outcome();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->read);
        EXPECT_EQ(ended->held_back, !answered);
        EXPECT_EQ(ended->left_on_clipboard, !answered);
        EXPECT_EQ(offered, bytes_of(text));
        ASSERT_TRUE(settled());
        EXPECT_EQ(read_clipboard(display())["UTF8_STRING"], answered ? m_previous.at("UTF8_STRING") : bytes_of(text));
    }
}

TEST_F(ReliablePasteTest, AnotherOwnerMidTransactionKeepsTheirContent)
{
    LogCapture logs;
    auto target = focused_target(TargetWindow::not_reading());
    target->own_clipboard(m_previous);
    ASSERT_TRUE(start("verdrängt", true));
    TargetWindow other(display(), TargetWindow::not_reading());
    other.own_clipboard({ { "UTF8_STRING", bytes_of("neu kopiert") } });
    ASSERT_TRUE(settled());
    EXPECT_EQ(logs.count("[reliable-paste] settling: clipboard ownership lost"), 1);
    EXPECT_EQ(logs.count("[reliable-paste] clipboard changed externally; leaving it untouched"), 1);
    EXPECT_FALSE(has(target->key_events(), "+Return")); // nobody read the transcript
    EXPECT_EQ(text_of(*read_clipboard_target(display(), "UTF8_STRING")), "neu kopiert");
}

TEST_F(ReliablePasteTest, SecondPasteFinishesTheFirstBeforeItsSnapshot)
{
    LogCapture logs;
    auto target = focused_target(TargetWindow::not_reading());
    target->own_clipboard(m_previous);
    ASSERT_TRUE(start("erstes"));
    ASSERT_TRUE(paste_tx::transaction_active());
    auto reader = focused_target(); // the second text is read, so its snapshot goes back
    ASSERT_TRUE(start("zweites"));
    auto const ended = outcome();
    ASSERT_TRUE(ended && ended->read);
    ASSERT_TRUE(settled());
    EXPECT_EQ(reader->pasted(), (std::vector<std::string> { "zweites" }));
    // The second snapshot held the user's content, not the first transcript.
    auto after = read_clipboard(display());
    EXPECT_EQ(after.at("UTF8_STRING"), m_previous.at("UTF8_STRING"));
    EXPECT_EQ(after.at("text/html"), m_previous.at("text/html"));
    EXPECT_EQ(logs.count("[reliable-paste] published transcript (delayed render)"), 2);
}

TEST_F(ReliablePasteTest, CopyToClipboardLeavesThePlainTranscript)
{
    LogCapture logs;
    auto target = focused_target();
    target->own_clipboard(m_previous);
    ASSERT_TRUE(start("bleibt", false, true));
    ASSERT_TRUE(settled());
    EXPECT_EQ(logs.count("[reliable-paste] left transcript on clipboard as plain text"), 1);
    auto after = read_clipboard(display());
    EXPECT_EQ(text_of(after.at("UTF8_STRING")), "bleibt");
    EXPECT_EQ(after.count("text/html"), 0u);
    EXPECT_EQ(after.count("x-kde-passwordManagerHint"), 0u);
}

TEST_F(ReliablePasteTest, FailedChordRestoresQuicklyAndReportsTheChord)
{
    LogCapture logs;
    auto target = focused_target();
    target->own_clipboard(m_previous);
    ASSERT_TRUE(start("nie angekommen", true, false, refusing_input()));
    auto const ended = outcome();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->chord_error); // the entry reports it as the chord's failure
    EXPECT_EQ(ended->chord_error->message(), "Failed to press modifier key: refused");
    ASSERT_TRUE(settled());
    EXPECT_EQ(logs.count("[reliable-paste] failed to send paste chord: Failed to press modifier key: refused"), 1);
    EXPECT_EQ(logs.count("[reliable-paste] settling: chord injection failed, restoring quickly"), 1);
    EXPECT_EQ(read_clipboard(display()).at("UTF8_STRING"), m_previous.at("UTF8_STRING"));
}

TEST_F(ReliablePasteTest, UnavailableTransactionFallsBackToTheLegacyPaste)
{
    LogCapture logs;
    auto target = focused_target();
    change_settings([](auto& s) {
        s.reliable_paste = true;
        s.paste_delay_ms = 20;
        s.paste_delay_after_ms = 20;
    });
    auto absent = app;
    absent.input = std::make_shared<clipboard::input::InputSimulationState>();
    auto pasted = clipboard::paste_text("text", absent);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), clipboard::input::kNotInitialised);
    EXPECT_EQ(logs.count("Reliable paste unavailable (Input simulation is not initialised); falling back to legacy paste"), 1);
}

}
}
