/*
 * Tests how focus moves between top-level windows around a paste, and how marked text is copied
 * out of a window. A test brings one window to the front, remembers it as the start, brings up a
 * second and then asks the app to go back. The start window and the return window are state of the
 * focus module that outlives a single call, so the order remember, return, return after paste
 * matters. The outcome is checked both in that state and in what the display reports as active.
 */
#include "korvid/app_context/app_context.hpp"
#include "korvid/focus/focus.hpp"
#include "korvid/selection/selection.hpp"
#include "paste_fixture.hpp"

#include <X11/keysym.h>

namespace korvid::testing {
namespace {

// Activation between top-level windows is the window manager's business: openbox runs here.
class FocusTest : public TextOutputTest {
protected:
    bool needs_window_manager() const override { return true; }

    void SetUp() override
    {
        TextOutputTest::SetUp();
        // The focus functions keep their windows outside the fixture, so a previous test in the
        // same process could leave some behind. Taking the return window also clears it.
        focus::set_start_window(std::nullopt);
        (void)focus::take_return_window();
    }

    // A window in front with its text field focused, the way a user leaves it.
    std::unique_ptr<TargetWindow> window_in_front(std::string title, TargetWindow::Options options = {})
    {
        // The title argument replaces any title already set in the options.
        options.title = std::move(title);
        auto target = std::make_unique<TargetWindow>(display(), std::move(options));
        // openbox focuses a new window itself; that must be over before the test moves the focus.
        eventually([&] { return app.windows->active_window() == target->window(); }, std::chrono::seconds(2));
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns one. The result of the wait above is ignored, as this activation is the check
        // that counts.
        EXPECT_TRUE(focus::activate_window(app, target->window(), target->field())) << "activation by openbox";
        return target;
    }
};

TEST_F(FocusTest, ReturnsToTheStartFieldAndBackAfterThePaste)
{
    LogCapture logs(LogCapture::Options { .target = focus::kLogTarget });
    auto start = window_in_front("Start");
    focus::remember_start_window(app);
    // The outer parentheses are needed: without them the macro would split its arguments at the
    // comma inside the braces.
    ASSERT_EQ(focus::start_window(), (focus::StartWindow { start->window(), start->field() }));

    auto elsewhere = window_in_front("Elsewhere");
    ASSERT_EQ(app.windows->active_window(), elsewhere->window());

    focus::return_to_start_window(app);
    EXPECT_EQ(app.windows->active_window(), start->window());
    EXPECT_EQ(input_focus(display()), start->field());
    // The window that was in front is stored as the one to go back to after the paste.
    EXPECT_EQ(focus::return_window(), elsewhere->window());
    EXPECT_EQ(logs.count("Korvid: zurück ins Start-Fenster: ok"), 1);

    // A second return in the same dictation keeps the first window that was left.
    focus::return_to_start_window(app);
    EXPECT_EQ(focus::return_window(), elsewhere->window());

    focus::return_after_paste(app);
    EXPECT_EQ(app.windows->active_window(), elsewhere->window());
    // Going back uses up the stored window, so a later paste does not jump there again.
    EXPECT_EQ(focus::return_window(), std::nullopt);
}

TEST_F(FocusTest, StartWindowClosedMeantimePastesHere)
{
    LogCapture logs;
    auto start = window_in_front("Start");
    focus::remember_start_window(app);
    auto elsewhere = window_in_front("Elsewhere");
    // The TargetWindow object lives on after its window is closed, so the test can still ask for
    // the old id.
    start->close_window();

    focus::return_to_start_window(app);
    EXPECT_EQ(logs.count("Korvid: Start-Fenster gibt es nicht mehr, füge im aktuellen Fenster ein"), 1);
    EXPECT_EQ(app.windows->active_window(), elsewhere->window());
    // Nothing was left, so there is nothing to return to after the paste.
    EXPECT_EQ(focus::return_window(), std::nullopt);
    // Activating a window that no longer exists has to report failure.
    EXPECT_FALSE(focus::activate_window(app, start->window(), std::nullopt));
}

TEST_F(FocusTest, NothingMovesWhenTheSettingIsOffOrTheStartIsInFront)
{
    LogCapture logs;
    auto start = window_in_front("Start");
    focus::remember_start_window(app);
    focus::return_to_start_window(app); // already in front
    EXPECT_EQ(focus::return_window(), std::nullopt);
    EXPECT_EQ(logs.count("Korvid: zurück ins Start-Fenster"), 0);

    auto elsewhere = window_in_front("Elsewhere");
    // The start window is still remembered and is not in front, so the setting alone keeps the
    // focus where it is.
    change_settings([](auto& s) { s.korvid.paste_into_start_field = false; });
    focus::return_to_start_window(app);
    EXPECT_EQ(app.windows->active_window(), elsewhere->window());
    EXPECT_EQ(focus::return_window(), std::nullopt);
}

TEST_F(FocusTest, ForegroundAppNamesTheProgramAndTitle)
{
    // The title mixes characters of two, three and four bytes in UTF-8, so a conversion that loses
    // one of them shows up.
    auto start = window_in_front("Brief an Jürgen — Editor 😀");
    auto context = app_context::foreground_app(app);
    EXPECT_EQ(context.window_title, "Brief an Jürgen — Editor 😀");
    // The window belongs to the test process itself, so this is the name of the test program and
    // has to change along with it.
    EXPECT_EQ(context.process_name, "focus_tests");
    // The directory is cut off at backslashes on this platform too, and a name without any comes
    // back unchanged.
    EXPECT_EQ(app_context::image_file_name("C:\\Programme\\Word\\winword.exe"), "winword.exe");
    EXPECT_EQ(app_context::image_file_name("plain"), "plain");
}

TEST_F(FocusTest, SelectionCopyReturnsTheMarkedTextAndRestoresTheClipboard)
{
    struct Case {
        std::optional<std::string> selection;
        std::optional<std::string> expected;
        bool clipboard_rewritten;
    };
    // Marked text comes back with its outer spaces and line break. Text of nothing but whitespace
    // counts as no selection, yet the copy has already replaced the clipboard by then. With
    // nothing marked, the clipboard is not touched at all.
    Case const cases[] = {
        { "  markierter Text mit ß \n", "  markierter Text mit ß \n", true },
        { " \n\t ", std::nullopt, true },
        { std::nullopt, std::nullopt, false },
    };
    for (auto const& c : cases) {
        TargetWindow user(display(), TargetWindow::not_reading());
        user.own_clipboard({ { "UTF8_STRING", bytes_of("Zwischenablage des Nutzers") } });
        TargetWindow::Options options;
        options.selection = c.selection;
        auto target = window_in_front("Editor", options);
        focus::remember_start_window(app);

        auto const copied = selection::copy_selection(app);
        EXPECT_EQ(copied, c.expected);
        // The user's text must be there in all three cases, whether it was put back or never
        // replaced. Who owns the clipboard is what tells these apart, and that is checked next.
        EXPECT_EQ(text_of(*read_clipboard_target(display(), "UTF8_STRING")), "Zwischenablage des Nutzers");
        // With nothing marked the user's own owner still holds the clipboard: nothing was rewritten.
        EXPECT_EQ(user.owns_clipboard(), !c.clipboard_rewritten);
        // The copy presses keys, and none of them may stay down for the user's next input.
        EXPECT_TRUE(keys_down(display()).empty());
    }
}

TEST_F(FocusTest, SelectionCopyLetsGoOfTheShortcutsModifiersFirst)
{
    TargetWindow::Options options;
    options.selection = "markiert";
    auto target = window_in_front("Editor", options);
    focus::remember_start_window(app);
    {
        // The block gives the lock back before copy_selection() runs, while Shift stays pressed on
        // the display.
        auto locked = app.input->lock(); // the user still holds Shift of the shortcut
        ASSERT_TRUE(locked);
        ASSERT_TRUE((*locked)->key(XK_Shift_L, platform::input::KeyDirection::Press));
    }
    EXPECT_EQ(selection::copy_selection(app), "markiert");
    auto const events = target->key_events();
    // Events are recorded as "-" for a release and "+" for a press, followed by the key name.
    auto const shift_up = std::find(events.begin(), events.end(), "-Shift_L");
    auto const control_down = std::find(events.begin(), events.end(), "+Control_L");
    ASSERT_NE(shift_up, events.end());
    // Both iterators point into the same list, so the smaller one is the earlier event. In
    // "+Shift_L", "-Shift_L", "+Control_L" the positions are 1 and 2, and the check holds. With
    // Shift still down, the target would see a different shortcut.
    EXPECT_LT(shift_up, control_down);
    EXPECT_TRUE(keys_down(display()).empty());
}

}
}
