// The paste and the selection copy against the programs people paste into: xterm and a VTE
// terminal, a GTK entry, a Chromium textarea and a Qt text field, under openbox with its own
// configuration.

#include "support/build_paths.hpp"
#include "clipboard/paste.hpp"
#include "desktop_app.hpp"
#include "support/temp_dir.hpp"
#include "korvid/selection/selection.hpp"
#include "paste_fixture.hpp"

#include <csignal>

namespace korvid::testing {
namespace {

using platform::clipboard::Selection;
using settings::PasteMethod;

constexpr auto kArrivalBound = std::chrono::seconds(30);
constexpr int kLineClickY = 150;
// Longer than the terminals' multi-click time, so that a new try starts a new triple click.
constexpr auto kMarkBound = std::chrono::seconds(3);

class RealTargetTest : public TextOutputTest {
protected:
    bool needs_window_manager() const override { return true; }

    void SetUp() override
    {
        TextOutputTest::SetUp();
        if (!HasFatalFailure())
            short_paste_pauses();
    }

    std::unique_ptr<DesktopApp> terminal(TerminalKind const& kind, std::string const& script)
    {
        auto started = start_terminal(display(), kind, m_dir.path(), script);
        EXPECT_TRUE(started) << started.error().message();
        return started ? std::move(started).value() : nullptr;
    }

    std::unique_ptr<DesktopApp> program(std::filesystem::path const& path, std::vector<std::string> arguments)
    {
        auto started = DesktopApp::start(display(), path, std::move(arguments), { { "NO_AT_BRIDGE", "1" } });
        EXPECT_TRUE(started) << started.error().message();
        return started ? std::move(started).value() : nullptr;
    }

    // Marks a line as the user does. The window manager holds each click until it has looked at
    // it, so the terminal sees them a moment later: each try waits for its own three clicks
    // (longer than a multi-click), and tries again only when they marked nothing, as a terminal
    // that had not drawn the line yet leaves it.
    bool mark_line(DesktopApp& term, std::string const& line, std::optional<std::string>& marked)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            term.triple_click(40, kLineClickY);
            if (eventually([&] {
                    marked = primary();
                    return marked && marked->starts_with(line);
                }, kMarkBound))
                return true;
        }
        return false;
    }

    std::optional<std::string> primary() const
    {
        auto text = app.clipboard->read_text(Selection::Primary);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
};

// The line fills the top of the terminal, so a click well below any menu bar marks it. It is
// printed once the terminal has its final size, so no later reflow moves it under the mark.
std::string repeated_line(std::string const& line)
{
    return "while [ \"$(stty size)\" != \"" + std::string(kTerminalSize) + "\" ]; do sleep 0.05; done\n"
           "i=0; while [ $i -lt 20 ]; do echo '" + line + "'; i=$((i+1)); done\n";
}

// Umlauts, emoji, line breaks and a tab, 2,000 characters in all.
std::string long_dictation()
{
    std::u32string const line = U"Grüße aus Köln 😀, Maß für Maß – naïve Ärzte üben 👍🏽\tEnde der Zeile.\n";
    std::u32string text;
    while (text.size() < 2000)
        text += line;
    text.resize(2000);
    std::string utf8;
    for (auto c : text)
        utils::append_utf8(utf8, c);
    return utf8;
}

TEST_F(RealTargetTest, TerminalsReceiveTheWholeTextAndTheSelectionsComeBack)
{
    auto const text = long_dictation();
    for (auto const& kind : terminals()) {
        // What the user had marked somewhere, and on the clipboard.
        TargetWindow::Options marking = TargetWindow::not_reading();
        marking.owned_selection = "PRIMARY";
        TargetWindow elsewhere(display(), marking);
        elsewhere.own_clipboard({ { "UTF8_STRING", bytes_of("markiert") } });
        ASSERT_TRUE(elsewhere.owns_clipboard());
        ASSERT_TRUE(app.clipboard->write_text("vorher"));

        auto const out = m_dir / (kind.name + "-received.txt");
        auto term = terminal(kind, "stty -icanon -echo; exec cat > " + out.string() + "\n");
        ASSERT_TRUE(term) << kind.name;
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, kArrivalBound)) << kind.name;
        ASSERT_TRUE(term->activate()) << kind.name;

        LogCapture logs;
        auto pasted = clipboard::paste_text(text, app);
        ASSERT_TRUE(pasted) << kind.name << ": " << pasted.error().message();
        EXPECT_TRUE(pasted->confirmed) << kind.name;
        EXPECT_TRUE(logs.contains_text("Terminal in front: pasting with Shift+Insert from PRIMARY and CLIPBOARD")) << kind.name;
        EXPECT_TRUE(eventually([&] { return read_file(out) == text; }, kArrivalBound))
            << kind.name << " received " << read_file(out).size() << " of " << text.size() << " bytes";
        EXPECT_EQ(primary(), "markiert") << kind.name;
        EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), "vorher") << kind.name;
        EXPECT_TRUE(keys_down(display()).empty()) << kind.name;
    }
}

TEST_F(RealTargetTest, DirectTypingKeepsLineBreaksInTerminalsAsElsewhere)
{
    change_settings([](auto& s) { s.paste_method = PasteMethod::Direct; });
    auto const& xterm = terminals().front();
    auto const out = m_dir / "typed.txt";
    auto term = terminal(xterm, "stty -icanon -echo; exec cat > " + out.string() + "\n");
    ASSERT_TRUE(term);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, kArrivalBound));
    ASSERT_TRUE(term->activate());
    ASSERT_TRUE(clipboard::paste_text("ls\nrm\tx", app));
    EXPECT_TRUE(eventually([&] { return read_file(out) == "ls\nrm\tx"; }, kArrivalBound)) << read_file(out);

    auto target = focused_target();
    app.windows->request_activation(target->window());
    ASSERT_TRUE(eventually([&] { return app.windows->active_window() == target->window(); }, kArrivalBound));
    ASSERT_TRUE(clipboard::paste_text("Zeile eins\nZeile\tzwei", app));
    EXPECT_TRUE(eventually([&] { return target->typed_utf8() == "Zeile eins\nZeile\tzwei"; })) << target->typed_utf8();
}

TEST_F(RealTargetTest, CommandModeReadsATerminalsSelectionWithoutInterruptingIt)
{
    for (auto const& kind : terminals()) {
        auto const pid_file = m_dir / (kind.name + "-sleep.pid");
        auto term = terminal(kind, repeated_line("Markierter Satz") + "echo $$ > " + pid_file.string() + "; exec sleep 600\n");
        ASSERT_TRUE(term) << kind.name;
        ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }, kArrivalBound)) << kind.name;
        pid_t const sleeper = std::stoi(read_file(pid_file));
        ASSERT_TRUE(term->activate()) << kind.name;
        std::optional<std::string> marked;
        ASSERT_TRUE(mark_line(*term, "Markierter Satz", marked)) << kind.name << " " << marked.value_or("<none>");
        // What a paste keeps of it is the content alone, not the terminal's description of itself.
        auto const kept = app.clipboard->read_all({}, Selection::Primary);
        ASSERT_TRUE(kept) << kind.name;
        for (auto const& format : *kept)
            EXPECT_TRUE(format.target.starts_with("text/") || platform::clipboard::is_text_target(format.target)
                || format.target == "COMPOUND_TEXT")
                << kind.name << " kept " << format.target;

        LogCapture logs;
        auto const copied = selection::copy_selection(app);
        ASSERT_TRUE(copied) << kind.name;
        EXPECT_TRUE(copied->starts_with("Markierter Satz")) << kind.name << ": " << *copied;
        // The terminal answers a later request only after it has handled every key before it,
        // so an interrupt would have reached the program by now.
        EXPECT_TRUE(primary().value_or("").starts_with("Markierter Satz")) << kind.name;
        EXPECT_FALSE(eventually([&] { return ::kill(sleeper, 0) != 0; }, std::chrono::seconds(1)))
            << kind.name << ": the program in the terminal was interrupted";
        EXPECT_TRUE(term->running()) << kind.name;
        EXPECT_TRUE(logs.contains_text("Command Mode: Markierung gefunden")) << kind.name;
    }
}

// The first paste into a freshly started program is the slow one: the user's clipboard must
// wait until the program has read the transcript.
TEST_F(RealTargetTest, FreshGtkEntryAndChromiumGetTheTextBeforeTheClipboardGoesBack)
{
    struct Case {
        char const* name;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    auto const profile = m_dir / "chromium-profile";
    Case const cases[] = {
        { "GTK entry", (korvid::testing::binary_dir() + "/gtk_entry_target"), {} },
        { "Chromium textarea", "/usr/bin/chromium",
            { "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic", "--user-data-dir=" + profile.string(),
                "--app=data:text/html,<title>bereit</title><textarea autofocus "
                "oninput='document.title=this.value'></textarea>" } },
    };
    std::string const text = "Grüße aus Köln 😀 und Maß";
    for (auto const& c : cases) {
        auto target = program(c.program, c.arguments);
        ASSERT_TRUE(target) << c.name;
        ASSERT_TRUE(eventually([&] { return target->title() == "bereit"; }, kArrivalBound)) << c.name << ": " << target->title();
        ASSERT_TRUE(target->activate()) << c.name;
        ASSERT_TRUE(app.clipboard->write_text("vorher"));
        auto pasted = clipboard::paste_text(text, app);
        ASSERT_TRUE(pasted) << c.name << ": " << pasted.error().message();
        EXPECT_TRUE(pasted->confirmed) << c.name;
        EXPECT_TRUE(eventually([&] { return target->title() == text; }, kArrivalBound)) << c.name << ": " << target->title();
        EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), "vorher") << c.name;
    }
}

// A Qt text field takes the whole dictation, line breaks and tabs included, in one paste.
TEST_F(RealTargetTest, QtTextFieldReceivesTheWholeText)
{
    auto const text = long_dictation();
    auto const out = m_dir / "qt-received.txt";
    auto target = program("/usr/bin/python3", { (korvid::testing::source_dir() + "/tests/paste/qt_text_target.py"), out.string() });
    ASSERT_TRUE(target);
    ASSERT_TRUE(eventually([&] { return target->title() == "bereit"; }, kArrivalBound)) << target->title();
    ASSERT_TRUE(target->activate());
    ASSERT_TRUE(app.clipboard->write_text("vorher"));
    auto pasted = clipboard::paste_text(text, app);
    ASSERT_TRUE(pasted) << pasted.error().message();
    EXPECT_TRUE(pasted->confirmed);
    EXPECT_TRUE(eventually([&] { return read_file(out) == text; }, kArrivalBound))
        << "received " << read_file(out).size() << " of " << text.size() << " bytes";
    EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), "vorher");
    EXPECT_TRUE(keys_down(display()).empty());
}

}
}
