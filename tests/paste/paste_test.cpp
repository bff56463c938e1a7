/*
 * Calls the paste entry on the test's thread and checks three sides of it: the returned outcome,
 * what the target window or script received, and what the clipboard holds afterwards. The settings
 * pick the path, which is a clipboard paste with a chord, direct typing, an external script or no
 * delivery at all. Two tests call the script runner directly, because they need a time limit of
 * their own. Where something must be observed during a delivery, the call runs on a second thread.
 */
#include "clipboard/paste.hpp"
#include "paste_fixture.hpp"
#include "support/other_user.hpp"

#include <sys/stat.h>

#include <future>

namespace korvid::testing {
namespace {

using settings::ClipboardHandling;
using settings::PasteMethod;

class PasteTest : public TextOutputTest {
protected:
    void SetUp() override
    {
        // The base comes first, as it creates the store that the shorter pauses are written to.
        // After a fatal failure there that store may be missing.
        TextOutputTest::SetUp();
        if (!HasFatalFailure())
            short_paste_pauses();
    }

    // Each call writes to the same path, so a new script replaces the test's earlier one.
    std::string script(std::string const& body, mode_t mode = 0700)
    {
        auto path = (m_dir / "paste-script.sh").string();
        // The mode is set by chmod after writing because chmod ignores the umask: 0722 really
        // becomes 0722, which the writable-by-others case depends on.
        write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(PasteTest, ClipboardMethodsPasteAndGiveTheUserTheirClipboardBack)
{
    for (auto method : { PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV }) {
        auto target = focused_target();
        // Two formats, so that putting back only the text would be noticed.
        Targets const previous { { "UTF8_STRING", bytes_of("vorher") }, { "image/png", Bytes(70000, 0x89) } };
        // The target itself owns the old content, so the same client serves it to the paste code
        // and then reads the transcript.
        target->own_clipboard(previous);
        change_settings([&](auto& s) { s.paste_method = method; });

        auto pasted = clipboard::paste_text("Hallo Welt, grüß dich 😀", app);
        ASSERT_TRUE(pasted) << pasted.error().message();
        EXPECT_FALSE(pasted->elevated);
        EXPECT_EQ(target->pasted(), std::vector<std::string> { "Hallo Welt, grüß dich 😀" }) << settings::stored_name(method);
        // Read without waiting: the old content must be back by the time paste_text returns.
        auto after = read_clipboard(display());
        EXPECT_EQ(after.at("UTF8_STRING"), previous.at("UTF8_STRING"));
        EXPECT_EQ(after.at("image/png"), previous.at("image/png"));
        EXPECT_TRUE(keys_down(display()).empty());
    }
}

TEST_F(PasteTest, FailedChordStillRestoresTheClipboard)
{
    auto target = focused_target();
    Targets const previous { { "UTF8_STRING", bytes_of("vorher") } };
    target->own_clipboard(previous);
    // Both follow-up steps are switched on to show that a failed chord skips them. A copy step
    // would leave the new text on the clipboard.
    change_settings([](auto& s) {
        s.auto_submit = true;
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    auto refusing = app;
    refusing.input = refusing_input();
    auto pasted = clipboard::paste_text("nie angekommen", refusing);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), "Failed to press modifier key: refused");
    EXPECT_EQ(read_clipboard(display()).at("UTF8_STRING"), previous.at("UTF8_STRING")); // no copy step either
}

TEST_F(PasteTest, TranscriptOnTheClipboardCarriesTheExclusionTargets)
{
    auto target = focused_target();
    // Replaces the 20 ms from SetUp, so the transcript is on offer long enough to be read from
    // outside.
    change_settings([](auto& s) { s.paste_delay_ms = 1500; });
    // paste_text blocks until the delivery is over, so it needs its own thread. Without
    // launch::async it might not start before get().
    auto paste = std::async(std::launch::async, [&] { return clipboard::paste_text("geheim", app); });
    Targets during;
    EXPECT_TRUE(eventually([&] {
        during = read_clipboard(display());
        // The target is counted first, because at() throws while the clipboard is still empty.
        return during.count("UTF8_STRING") && text_of(during.at("UTF8_STRING")) == "geheim";
    }));
    EXPECT_EQ(text_of(during.at("x-kde-passwordManagerHint")), "secret");
    // Four bytes, lowest first: this one reads as 1, the two below as 0.
    EXPECT_EQ(during.at("ExcludeClipboardContentFromMonitorProcessing"), (Bytes { 1, 0, 0, 0 }));
    EXPECT_EQ(during.at("CanIncludeInClipboardHistory"), (Bytes { 0, 0, 0, 0 }));
    EXPECT_EQ(during.at("CanUploadToCloudClipboard"), (Bytes { 0, 0, 0, 0 }));
    ASSERT_TRUE(paste.get());
    EXPECT_TRUE(read_clipboard(display()).empty()); // it was empty before
}

TEST_F(PasteTest, TheClipboardGoesBackOnlyOnceTheTargetHasReadTheText)
{
    struct Case {
        char const* name;
        TargetWindow::Options target;
        // Whether the outcome should say that the target read the text. The log line, the
        // left-over flag and the final clipboard content are all derived from it.
        bool confirmed;
        std::vector<std::string> pasted;
        bool reliable { false };
    };
    TargetWindow::Options slow;
    // Far longer than the 20 ms pause after the chord and well within the 4000 ms limit, so
    // restoring after the pause alone would hand the target "vorher".
    slow.first_read_delay = std::chrono::milliseconds(800);
    // A loaded Chromium reads the text twice for one paste, the second read long after the
    // first; it answers a ping only after both.
    TargetWindow::Options reads_again;
    reads_again.paste_reads = 2;
    // The second read also has to get "Diktat"; restoring right after the first would give it the
    // old text.
    reads_again.read_gap = std::chrono::milliseconds(600);
    Case const cases[] = {
        { "slow first read", slow, true, { "Diktat" } },
        { "never reads", TargetWindow::not_reading(), false, {} },
        { "second read late", reads_again, true, { "Diktat", "Diktat" } },
        { "second read late, reliable", reads_again, true, { "Diktat", "Diktat" }, true },
    };
    for (auto const& c : cases) {
        // Set in every case, since the store outlives the loop's rounds.
        change_settings([&](auto& s) { s.reliable_paste = c.reliable; });
        auto target = focused_target(c.target);
        // Here the old content belongs to the app's own clipboard service and not to a foreign
        // window.
        ASSERT_TRUE(app.clipboard->write_text("vorher"));
        // New for each case, so a warning from the case that never reads cannot count for a later
        // one.
        LogCapture logs;
        auto pasted = clipboard::paste_text("Diktat", app);
        ASSERT_TRUE(pasted) << c.name << ": " << pasted.error().message();
        EXPECT_EQ(pasted->confirmed, c.confirmed) << c.name;
        EXPECT_EQ(target->pasted(), c.pasted) << c.name;
        EXPECT_EQ(logs.contains_text("The target did not read the pasted text within 4000 ms"), !c.confirmed) << c.name;
        // A text that was not read stays for the user to paste by hand.
        EXPECT_EQ(pasted->left_on_clipboard, !c.confirmed) << c.name;
        // Indexing with brackets gives empty bytes for a missing target, so the comparison fails
        // with the case's name instead of throwing.
        EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), c.confirmed ? "vorher" : "Diktat") << c.name;
    }
}

TEST_F(PasteTest, DirectTypingWithTrailingSpaceAndAutoSubmit)
{
    auto target = focused_target();
    change_settings([](auto& s) {
        s.paste_method = PasteMethod::Direct;
        s.append_trailing_space = true;
        s.auto_submit = true;
    });
    // The trailing space goes in before the submit key, so the typed text ends in "ß", a space and
    // then a Return.
    auto pasted = clipboard::paste_text("Zeile eins\nZeile zwei: 漢字 ß", app);
    ASSERT_TRUE(pasted) << pasted.error().message();
    // Outside a terminal the line feed is a Return, and the auto-submit key the last one.
    EXPECT_TRUE(eventually([&] { return target->typed_utf8() == "Zeile eins\nZeile zwei: 漢字 ß \n"; }))
        << target->typed_utf8();
    // Direct typing must not pass through the clipboard, not even for characters the keyboard
    // lacks.
    EXPECT_TRUE(read_clipboard(display()).empty());
}

TEST_F(PasteTest, ExternalScriptReadsTheTextOnItsInputAndFromAPrivateFile)
{
    auto const out = (m_dir / "received").string();
    // The one argument names a file holding the text; standard input carries it too.
    auto const path = script("cat > '" + out + ".stdin'\ncat \"$1\" > '" + out + ".file'\nstat -c %a \"$1\" > '" + out
        + ".mode'\nprintf '%s' \"$1\" > '" + out + ".argument'\necho \"$#\" > '" + out + ".count'\necho noise\necho more >&2\n");
    change_settings([&](auto& s) {
        s.paste_method = PasteMethod::ExternalScript;
        s.external_script_path = path;
    });
    // Quotes, a command substitution and backticks would come out changed if the text were ever
    // put into a shell command line.
    std::string text = "it's \"quoted\" $(not run) `either`; a b\nzweite Zeile ü";
    // More than a pipe holds at once, so the script must be read while it runs.
    auto long_text = text + std::string(200'000, 'x');
    for (auto const* sent : { &text, &long_text }) {
        auto pasted = clipboard::paste_text(*sent, app);
        ASSERT_TRUE(pasted) << pasted.error().message();
        EXPECT_EQ(read_file(out + ".stdin"), *sent);
        EXPECT_EQ(read_file(out + ".file"), *sent);
        // Read and write for the owner, nothing for anyone else.
        EXPECT_EQ(read_file(out + ".mode"), "600\n");
        EXPECT_EQ(read_file(out + ".count"), "1\n");
        // The script recorded its argument without a newline, so the recorded text is the exact
        // file name to look for.
        EXPECT_FALSE(std::filesystem::exists(read_file(out + ".argument"))) << "the file goes when the script has ended";
    }
}

TEST_F(PasteTest, AnotherUserCannotReadTheTextThatTheScriptGets)
{
    // The two files form a handshake: the script writes its process number once it runs, then
    // waits until the test creates the other. Its 600 rounds of 0.05 s make about 30 s, less than
    // the 60 s limit on the run, so it ends by itself if the test gives up early.
    auto const pid_file = m_dir / "script.pid";
    auto const go = m_dir / "go";
    // The script waits (boundedly) while the other user looks at it.
    auto const path = script("echo $$ > '" + pid_file.string() + "'\ni=0\nwhile [ ! -e '" + go.string()
        + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\ncat > /dev/null\n");
    std::string const text = "Kontonummer 4711 streng geheim";
    auto pasted = std::async(std::launch::async, [&] { return clipboard::run_external_script(path, text, std::chrono::seconds(60)); });
    // The closing newline shows that the whole number has been written, not just its first digits.
    ASSERT_TRUE(eventually([&] { return read_file(pid_file).ends_with("\n"); }, std::chrono::seconds(30)));
    auto const proc = std::filesystem::path("/proc") / read_file(pid_file).substr(0, read_file(pid_file).size() - 1);
    auto const seen = read_as_another_user(proc / "cmdline");
    ASSERT_TRUE(seen) << "another user reads the process list";
    EXPECT_NE(seen->find(path), std::string::npos) << "the script's own line is what they see";
    EXPECT_EQ(seen->find("geheim"), std::string::npos) << *seen;
    // The command line is a row of arguments, each ended by a NUL. Starting the search at size
    // minus 2 skips the final NUL and finds the one before the last argument: in "sh\0s\0f\0", 7
    // bytes, it starts at 5, finds 4 and yields "f\0". The c_str() then drops the NUL.
    auto const argument = std::filesystem::path(seen->substr(seen->rfind('\0', seen->size() - 2) + 1, std::string::npos).c_str());
    ASSERT_TRUE(std::filesystem::exists(argument)) << argument;
    EXPECT_EQ(read_file(argument), text);
    EXPECT_EQ(readable_by_another_user({ argument }), std::vector<std::filesystem::path> {}) << "the file is the user's alone";
    // Lets the script finish, and so must come before get(), which waits for it.
    write_file(go, "");
    auto const result = pasted.get();
    EXPECT_TRUE(result) << result.error().message();
}

TEST_F(PasteTest, ExternalScriptFailures)
{
    struct Case {
        char const* name;
        std::string body;
        mode_t mode;
        std::string expected; // {} is the path
    };
    // The first two scripts start and then fail, the last two must be refused before their "exit
    // 0" could count as success. The path is numbered {0} where the message names it twice.
    Case const cases[] = {
        { "exit code", "exit 1\n", 0700, "External script '{}' failed with exit code Some(1)" },
        { "killed", "kill -9 $$\n", 0700, "External script '{}' failed with exit code signal 9 (SIGKILL)" },
        { "writable by others", "exit 0\n", 0722, "Failed to execute external script '{0}': {0} is writable by group or others" },
        { "not executable", "exit 0\n", 0600, "Failed to execute external script '{}': Permission denied" },
    };
    for (auto const& c : cases) {
        auto const path = script(c.body, c.mode);
        change_settings([&](auto& s) {
            s.paste_method = PasteMethod::ExternalScript;
            s.external_script_path = path;
            s.auto_submit = true;
        });
        auto pasted = clipboard::paste_text("text", app);
        ASSERT_FALSE(pasted) << c.name;
        // The pattern comes from the table at run time, so fmt needs it marked as such in place of
        // its compile-time check.
        EXPECT_EQ(pasted.error().message(), fmt::format(fmt::runtime(c.expected), path)) << c.name;
    }

    // Captured only from here on, because the cases above did have a script to run.
    LogCapture logs;
    change_settings([](auto& s) { s.external_script_path = ""; });
    auto unset = clipboard::paste_text("text", app);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "External script path is not configured");
    // The empty path has to be noticed before the delivery is announced in the log.
    EXPECT_FALSE(logs.contains_text("Pasting via external script"));
}

TEST_F(PasteTest, ExternalScriptThatHangsIsStopped)
{
    auto const path = script("sleep 30\n");
    // The script would end successfully after 30 s, so the error below can come only from the 300
    // ms limit.
    auto result = clipboard::run_external_script(path, "text", std::chrono::milliseconds(300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to execute external script '" + path + "': it did not finish within 300 ms");
}

TEST_F(PasteTest, MethodNoneOnlyCopiesWhenAsked)
{
    auto target = focused_target();
    // Everything that could follow a paste is on. Only the copy may happen, with the trailing
    // space; the submit key must not be sent.
    change_settings([](auto& s) {
        s.paste_method = PasteMethod::None;
        s.auto_submit = true;
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
        s.append_trailing_space = true;
    });
    auto pasted = clipboard::paste_text("abcde", app);
    ASSERT_TRUE(pasted);
    auto copied = read_clipboard(display());
    EXPECT_EQ(text_of(copied.at("UTF8_STRING")), "abcde ");
    // A copy the user asked for is ordinary content and carries no hint to keep it secret.
    EXPECT_EQ(copied.count("x-kde-passwordManagerHint"), 0u);

    change_settings([](auto& s) { s.clipboard_handling = ClipboardHandling::DontModify; });
    // Removes the copy from the first half, which would otherwise hide whether the second call
    // wrote anything.
    ASSERT_TRUE(app.clipboard->clear());
    ASSERT_TRUE(clipboard::paste_text("abcde", app));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Covers both calls, as the same window had the focus throughout.
    EXPECT_TRUE(target->key_events().empty());
    EXPECT_TRUE(read_clipboard(display()).empty());
}

TEST_F(PasteTest, ElevatedTargetIsReportedWhateverTheDelivery)
{
    // The app holds the same probe object, so the change takes effect without building a new
    // handle.
    m_integrity->value = { platform::focus::ForegroundIntegrity::Kind::Denied, 0 };
    auto target = focused_target();
    change_settings([](auto& s) { s.paste_method = PasteMethod::CtrlV; });
    auto pasted = clipboard::paste_text("x", app);
    ASSERT_TRUE(pasted);
    EXPECT_TRUE(pasted->elevated);

    // Not probed for the methods that do not send keys.
    change_settings([&](auto& s) {
        s.paste_method = PasteMethod::ExternalScript;
        s.external_script_path = script("exit 3\n");
    });
    auto scripted = clipboard::paste_text("x", app);
    // The failure stays an error. Had the elevated window been taken into account, it would have
    // come back as a blocked success like the one below.
    ASSERT_FALSE(scripted);

    // A failed delivery into an elevated window is logged and reported as blocked.
    LogCapture logs;
    change_settings([](auto& s) { s.paste_method = PasteMethod::Direct; });
    auto absent = app;
    absent.input = std::make_shared<clipboard::input::InputSimulationState>();
    auto blocked = clipboard::paste_text("x", absent);
    // The call succeeds although nothing was typed: the elevated flag tells the caller why, and
    // the underlying error goes to the log.
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->elevated);
    EXPECT_EQ(logs.count("Paste into an elevated window failed: "), 1);
}

}
}
