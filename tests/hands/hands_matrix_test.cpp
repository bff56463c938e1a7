// Text output under human hands, into the programs people dictate into: xterm, a VTE terminal,
// qterminal, a GTK editor (mousepad), a Qt editor (FeatherPad), Chromium and Firefox, under
// openbox with its own configuration. The output starts while the shortcut's keys are still
// down, as it does when a tap stops a toggle or Space is let go before Ctrl: taps of 80, 150 and
// 300 ms, push-to-talk releases with Space up 0-500 ms before Ctrl, and Ctrl up first; for each
// paste method, on the us and the de layout, switching between them. Every cell must land the
// whole text exactly and report it, or report that it did not land and leave the text on the
// clipboard; no cell may fire a shortcut of the target or leave a key down.

#include "../paste/desktop_app.hpp"
#include "../paste/paste_fixture.hpp"
#include "clipboard/paste.hpp"
#include "support/build_paths.hpp"
#include "support/human_keys.hpp"
#include "support/log_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <thread>

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using platform::clipboard::Selection;
using settings::PasteMethod;

constexpr auto kArrivalBound = std::chrono::seconds(30);

// One hand on the shortcut Ctrl+Space, and when the output starts within it: after Space's
// press, which the output follows as korvid's does, however late a loaded machine sends it.
struct Hand {
    ChordPlan plan;
    std::chrono::milliseconds output_after_press;
};

std::vector<Hand> hands(bool all)
{
    std::vector<Hand> list;
    // A tap stops a toggle on its press: the text goes out some 20 ms later, keys still down.
    for (auto tap : { 80ms, 150ms, 300ms })
        list.push_back({ human_chord({ "Control_L" }, "space", tap, 30ms, fmt::format("tap {}ms", tap.count())), 20ms });
    // Push-to-talk stops on Space's release; Ctrl stays down that much longer.
    for (auto ctrl_later : { 0ms, 50ms, 150ms, 300ms, 500ms })
        list.push_back({ human_chord({ "Control_L" }, "space", 400ms, ctrl_later,
                             fmt::format("hold, Space up {}ms before Ctrl", ctrl_later.count())),
            400ms });
    list.push_back({ human_chord({ "Control_L" }, "space", 400ms, -60ms, "hold, Ctrl up first"), 400ms });
    if (all)
        return list;
    return { list[1], list[5], list.back() };
}

char const* method_name(PasteMethod method)
{
    switch (method) {
    case PasteMethod::CtrlV:
        return "ctrl_v";
    case PasteMethod::ShiftInsert:
        return "shift_insert";
    case PasteMethod::CtrlShiftV:
        return "ctrl_shift_v";
    case PasteMethod::Direct:
        return "direct";
    default:
        return "other";
    }
}

std::string percent_decoded(std::string const& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A program as a paste target: how it is started and how it tells what it holds.
struct Program {
    std::string name;
    bool terminal { false };
    std::function<std::unique_ptr<DesktopApp>(std::string const& display, std::filesystem::path const& folder)> start;
    // Everything the program holds now; none while it cannot tell.
    std::function<std::optional<std::string>(DesktopApp&, std::filesystem::path const& folder)> holds;
    // Empties the program before each cell, where what it holds can be told only up to a size
    // (a browser's title is cut at some thousand characters).
    std::function<void()> clear;
};

std::optional<std::string> file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Program terminal_program(std::string name, std::filesystem::path binary, std::vector<std::string> (*arguments)(std::string const&))
{
    Program p;
    p.name = name;
    p.terminal = true;
    p.start = [=](std::string const& display, std::filesystem::path const& folder) -> std::unique_ptr<DesktopApp> {
        auto const out = folder / (name + "-received.txt");
        TerminalKind kind { name, binary, arguments };
        auto started = start_terminal(display, kind, folder, "stty -icanon -echo; exec cat > " + out.string() + "\n");
        EXPECT_TRUE(started) << started.error().message();
        if (!started || !eventually([&] { return std::filesystem::exists(out); }, kArrivalBound))
            return nullptr;
        return std::move(started).value();
    };
    p.holds = [name](DesktopApp&, std::filesystem::path const& folder) { return file_text(folder / (name + "-received.txt")); };
    return p;
}

// An editor with a file of its own: what it holds is what it saves, with its own Save keys
// pressed as a person does (Ctrl+S).
// `breaks_on_save`: the editor puts a line break at the end of the text when it saves (FeatherPad
// does), which the dictated texts, one line each, never hold.
Program editor_program(std::string name, std::filesystem::path binary, std::vector<std::string> arguments, KeyHands* hands,
    bool breaks_on_save = false)
{
    Program p;
    p.name = name;
    p.start = [=](std::string const& display, std::filesystem::path const& folder) -> std::unique_ptr<DesktopApp> {
        auto const file = folder / (name + ".txt");
        std::ofstream(file).flush();
        auto all = arguments;
        all.push_back(file.string());
        auto started = DesktopApp::start(display, binary, all, { { "NO_AT_BRIDGE", "1" } });
        EXPECT_TRUE(started) << started.error().message();
        return started ? std::move(started).value() : nullptr;
    };
    p.holds = [name, hands, breaks_on_save](DesktopApp&, std::filesystem::path const& folder) -> std::optional<std::string> {
        auto const file = folder / (name + ".txt");
        auto const before = std::filesystem::last_write_time(file);
        hands->play(human_chord({ "Control_L" }, "s", 90ms, 30ms, "save"));
        // Saved once the file changed; an unchanged text may leave its time as it was.
        eventually([&] { return std::filesystem::last_write_time(file) != before; }, 1s, 20ms);
        auto text = file_text(file);
        if (text && breaks_on_save)
            std::erase(*text, '\n');
        return text;
    };
    return p;
}

// A browser page whose title carries the textarea's content, percent-encoded.
std::filesystem::path text_page(std::filesystem::path const& folder)
{
    auto const page = folder / "target.html";
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>bereit</title>"
                           "<textarea autofocus style='width:90%;height:300px' "
                           "oninput='document.title=\"T:\"+encodeURIComponent(this.value)'></textarea>";
    return page;
}

std::optional<std::string> title_text(DesktopApp& app)
{
    auto const title = app.title();
    if (title.starts_with("bereit"))
        return std::string();
    if (!title.starts_with("T:"))
        return std::nullopt;
    auto encoded = title.substr(2);
    if (auto end = encoded.find(' '); end != std::string::npos)
        encoded.resize(end); // " — Mozilla Firefox"
    return percent_decoded(encoded);
}

std::vector<Program> programs(std::string const& hands_display)
{
    (void)hands_display;
    std::vector<Program> list;
    list.push_back(terminal_program("xterm", "/usr/bin/xterm",
        [](std::string const& script) { return std::vector<std::string> { "-u8", "-geometry", "100x30+0+0", "-e", "sh", script }; }));
    list.push_back(terminal_program("xfce4-terminal", "/usr/bin/xfce4-terminal", [](std::string const& script) {
        return std::vector<std::string> { "--disable-server", "--geometry=100x30", "-x", "sh", script };
    }));
    list.push_back(terminal_program("qterminal", "/usr/bin/qterminal",
        [](std::string const& script) { return std::vector<std::string> { "-e", "sh " + script }; }));
    return list;
}

class HandsMatrix : public TextOutputTest {
protected:
    bool needs_window_manager() const override { return true; }

    void SetUp() override
    {
        TextOutputTest::SetUp();
        if (HasFatalFailure())
            return;
        short_paste_pauses();
        auto opened = XTestHands::open(display());
        ASSERT_TRUE(opened) << opened.error().message();
        m_hands = std::move(opened).value();
        grab_shortcut();
        layout("us");
    }

    void layout(std::string const& name)
    {
        auto const command = fmt::format("setxkbmap -display {} {}", display(), name);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::vector<XWindow> windows_of(DesktopApp& target)
    {
        std::vector<XWindow> found;
        auto const own = app.windows->process_id(target.window());
        // The window manager's list, as a shortcut that opens a dialog or a tab would add to it.
        for (auto window : client_list())
            if (app.windows->process_id(window) == own)
                found.push_back(window);
        return found;
    }

    std::vector<XWindow> client_list();

    bool key_is_down(unsigned long keysym)
    {
        char down[32] {};
        XQueryKeymap(m_grab, down);
        KeyCode const code = XKeysymToKeycode(m_grab, keysym);
        return down[code / 8] & (1 << (code % 8));
    }

    // Ctrl+Space taken on the root window, as korvid's key listener takes it, so the hand's own
    // keys never reach the target.
    void grab_shortcut()
    {
        m_grab = XOpenDisplay(display().c_str());
        ASSERT_TRUE(m_grab);
        KeyCode const space = XKeysymToKeycode(m_grab, XK_space);
        for (unsigned locks : { 0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask) })
            XGrabKey(m_grab, space, ControlMask | locks, DefaultRootWindow(m_grab), True, GrabModeAsync, GrabModeAsync);
        XSync(m_grab, False);
    }

    void TearDown() override
    {
        if (m_grab)
            XCloseDisplay(m_grab);
        TextOutputTest::TearDown();
    }

    // A person's click on a button of the question xfce4-terminal asks: Paste and Cancel sit at
    // the bottom right of its window, as it lays them out.
    void click(XWindow question, std::string const& button)
    {
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XWindow root = 0, child = 0;
        ASSERT_TRUE(XGetGeometry(m_grab, question, &root, &x, &y, &width, &height, &border, &depth));
        XTranslateCoordinates(m_grab, question, root, 0, 0, &x, &y, &child);
        int const from_right = button == "Paste" ? 43 : 135;
        XTestFakeMotionEvent(m_grab, -1, x + int(width) - from_right, y + int(height) - 22, CurrentTime);
        XSync(m_grab, False);
        std::this_thread::sleep_for(120ms);
        XTestFakeButtonEvent(m_grab, 1, True, CurrentTime);
        XSync(m_grab, False);
        std::this_thread::sleep_for(90ms);
        XTestFakeButtonEvent(m_grab, 1, False, CurrentTime);
        XSync(m_grab, False);
    }

    // The whole screen into the build folder, to be looked at.
    void screenshot(std::string const& name)
    {
        auto const command = fmt::format("import -display {} -window root {}/{}", display(), binary_dir(), name);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    Display* m_grab { nullptr };

    // Select all and delete, with the page's own keys.
    void clear_text_field()
    {
        m_hands->play(human_chord({ "Control_L" }, "a", 90ms, 30ms, "select all"));
        m_hands->play(human_chord({}, "BackSpace", 80ms, 0ms, "delete"));
    }

    void run_editor(std::string name, std::filesystem::path binary, std::vector<std::string> arguments = {}, bool breaks_on_save = false)
    {
        auto const program = editor_program(std::move(name), std::move(binary), std::move(arguments), m_hands.get(), breaks_on_save);
        auto target = program.start(display(), m_dir.path());
        ASSERT_TRUE(target);
        // The editor's window is ready for keys once its empty file is open.
        ASSERT_TRUE(eventually([&] { return target->title().find(program.name + ".txt") != std::string::npos; }, kArrivalBound))
            << target->title();
        run_matrix(program, std::move(target));
    }

    struct Tally {
        int landed { 0 };
        int cells { 0 };
    };

    // Runs every cell against one running program; the figures go to the test's output and to
    // the build folder's table.
    void run_matrix(Program const& program, std::unique_ptr<DesktopApp> target, bool editor_reads_by_copy = false)
    {
        ASSERT_TRUE(target) << program.name;
        ASSERT_TRUE(target->activate()) << program.name;
        std::map<std::string, Tally> tally;
        std::string expected;
        int cell = 0;
        auto const windows_before = windows_of(*target).size();
        struct Round {
            std::string layout;
            PasteMethod method;
            bool all_hands;
        };
        std::vector<Round> rounds;
        for (auto const* name : { "us", "de", "us" }) {
            rounds.push_back({ name, PasteMethod::CtrlV, std::string(name) != "us" || rounds.empty() });
            rounds.push_back({ name, PasteMethod::Direct, true });
        }
        rounds.push_back({ "us", PasteMethod::ShiftInsert, false });
        rounds.push_back({ "us", PasteMethod::CtrlShiftV, false });
        std::string current_layout = "us";
        for (auto const& round : rounds) {
            if (round.layout != current_layout) {
                layout(round.layout);
                current_layout = round.layout;
                // A person speaks a moment between switching the layout and the text coming
                // out; Chromium takes a new map a little after it is set.
                std::this_thread::sleep_for(1s);
            }
            change_settings([&](auto& s) { s.paste_method = round.method; });
            for (auto const& hand : hands(round.all_hands)) {
                ++cell;
                if (program.clear) {
                    program.clear();
                    ASSERT_TRUE(eventually([&] { return program.holds(*target, m_dir.path()) == std::string(); }, 10s))
                        << program.name << " was not emptied: " << program.holds(*target, m_dir.path()).value_or("<unreadable>");
                    expected.clear();
                }
                auto const label = fmt::format("{} {} {} [{}]", program.name, method_name(round.method), round.layout, hand.plan.name);
                auto const text = fmt::format("Grüße aus Köln 😀 Straße: € @ {{x}} | ~ \\ [y] Zeile {} ", cell);
                ASSERT_TRUE(app.clipboard->write_text("vorher")) << label;
                auto const begin = std::chrono::steady_clock::now();
                std::optional<std::chrono::steady_clock::time_point> pressed, output_began;
                auto paste = std::async(std::launch::async, [&] {
                    // Korvid answers the shortcut's press: an output that began before it would
                    // meet the hand's Ctrl and the shortcut's grab in the middle of its keys.
                    pressed = m_hands->wait_for("space", true, begin, begin + kArrivalBound);
                    std::this_thread::sleep_until(pressed.value_or(begin) + hand.output_after_press);
                    // The shortcut's grab holds the keyboard until Space is up: the output
                    // waits for it (at most 1 s), with Ctrl possibly still down.
                    eventually([&] { return !key_is_down(XK_space); }, 1s, 5ms);
                    output_began = std::chrono::steady_clock::now();
                    return clipboard::paste_text(text, app);
                });
                m_hands->play(hand.plan);
                auto const pasted = paste.get();
                // The hand's strokes and the output as they really went, for a failed cell.
                std::string timing = " (from the cell's start:";
                for (auto const& stroke : m_hands->played())
                    if (stroke.at >= begin)
                        timing += fmt::format(" {} {} +{}ms", stroke.key, stroke.down ? "down" : "up",
                            std::chrono::duration_cast<std::chrono::milliseconds>(stroke.at - begin).count());
                if (output_began)
                    timing += fmt::format(", output +{}ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(*output_began - begin).count());
                timing += ")";
                ASSERT_TRUE(pasted || !pasted) << label;
                bool const reported = pasted && pasted->confirmed && !pasted->elevated;

                auto const wanted = expected + text;
                std::optional<std::string> held;
                bool const whole = eventually([&] {
                    held = program.holds(*target, m_dir.path());
                    return held == wanted;
                }, reported ? kArrivalBound : std::chrono::seconds(2));
                auto& t = tally[method_name(round.method)];
                ++t.cells;
                // What arrived in this cell, whole or not.
                auto const arrived = held && held->starts_with(expected) ? held->substr(expected.size()) : held.value_or("<unreadable>");
                if (whole) {
                    ++t.landed;
                    expected = wanted;
                } else {
                    std::cout << label << ": did not land, \"" << arrived << "\" arrived" << (reported ? "" : ", reported so") << timing << "\n";
                }
                if (!whole && held && held->size() >= expected.size() && held->starts_with(expected)) {
                    expected = *held; // what arrived, so the next cell is judged on its own
                }
                if (whole) {
                    EXPECT_TRUE(reported) << label << ": landed but reported as failed" << timing;
                } else {
                    EXPECT_FALSE(reported) << label << ": reported as pasted, but what arrived is \"" << arrived << "\"" << timing;
                    if (pasted && round.method != PasteMethod::Direct) {
                        EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), text) << label << ": the text was not kept";
                    }
                }
                if (whole && round.method != PasteMethod::Direct) {
                    EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), "vorher") << label << ": the clipboard was not restored";
                }
                // Every key the hand let go is up, and nothing of the target opened or moved.
                EXPECT_TRUE(eventually([&] { return keys_down(display()).empty(); }, 2s)) << label << ": a key stayed down";
                EXPECT_EQ(windows_of(*target).size(), windows_before) << label << ": a shortcut of the target opened a window";
                EXPECT_EQ(app.windows->active_window(), target->window()) << label << ": the target lost the focus";
                if (app.windows->active_window() != target->window()) {
                    ASSERT_TRUE(target->activate()) << label;
                }
            }
        }
        (void)editor_reads_by_copy;
        std::ofstream table(binary_dir() + "/hands-table.txt", std::ios::app);
        for (auto const& [method, t] : tally) {
            auto const line = fmt::format("{} {}: {} of {} landed whole", program.name, method, t.landed, t.cells);
            std::cout << line << "\n";
            table << line << "\n";
        }
        // The default method and typing land everything, in every program.
        EXPECT_EQ(tally["ctrl_v"].landed, tally["ctrl_v"].cells) << program.name;
        EXPECT_EQ(tally["direct"].landed, tally["direct"].cells) << program.name;
    }

    std::unique_ptr<XTestHands> m_hands;
};

std::vector<XWindow> HandsMatrix::client_list()
{
    std::vector<XWindow> list;
    Display* d = XOpenDisplay(display().c_str());
    if (!d)
        return list;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW,
            &type, &format, &count, &after, &data) == Success && data) {
        for (unsigned long i = 0; i < count; ++i)
            list.push_back(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
    }
    XCloseDisplay(d);
    return list;
}

TEST_F(HandsMatrix, Xterm)
{
    auto const program = programs(display())[0];
    run_matrix(program, program.start(display(), m_dir.path()));
}

TEST_F(HandsMatrix, VteTerminal)
{
    auto const program = programs(display())[1];
    run_matrix(program, program.start(display(), m_dir.path()));
}

TEST_F(HandsMatrix, Qterminal)
{
    auto const program = programs(display())[2];
    run_matrix(program, program.start(display(), m_dir.path()));
}

TEST_F(HandsMatrix, GtkEditorMousepad)
{
    run_editor("mousepad", "/usr/bin/mousepad", { "--disable-server" });
}

TEST_F(HandsMatrix, QtEditorFeatherPad)
{
    run_editor("featherpad", "/usr/bin/featherpad", { "--standalone" }, true);
}

// A multi-line text into the VTE terminal: xfce4-terminal reads it, then asks "Potentially
// Unsafe Paste" before it takes it. The paste has not landed until the user answers: a click on
// Paste gets the text in and the clipboard back; no answer within the bound leaves the text on
// the clipboard, and the paste and its notice say so; the same through the reliable transaction,
// which keeps the clipboard while the question is open (the terminal pastes with the time of the
// key, older than a clipboard given back meanwhile). Shift+Insert, korvid's road into
// terminals, pastes PRIMARY without a question. With auto-submit on, Enter follows the text once
// the user has answered, and never goes into the question (whose default button it would press).
TEST_F(HandsMatrix, VteTerminalAsksBeforeAMultiLinePaste)
{
    auto const program = programs(display())[1];
    auto target = program.start(display(), m_dir.path());
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->activate());
    struct Case {
        std::string name;
        PasteMethod method;
        bool asks;
        bool answered;
        bool reliable { false }; // through the reliable transaction
        bool auto_submit { false };
    };
    Case const cases[] = {
        { "shift+insert", PasteMethod::ShiftInsert, false, false },
        { "ctrl+shift+v, Paste clicked", PasteMethod::CtrlShiftV, true, true },
        { "ctrl+shift+v, no answer", PasteMethod::CtrlShiftV, true, false },
        { "ctrl+shift+v reliable, Paste clicked", PasteMethod::CtrlShiftV, true, true, true },
        { "ctrl+shift+v reliable, no answer", PasteMethod::CtrlShiftV, true, false, true },
        { "ctrl+shift+v reliable, auto-submit, Paste clicked", PasteMethod::CtrlShiftV, true, true, true, true },
        { "ctrl+shift+v, auto-submit, Paste clicked", PasteMethod::CtrlShiftV, true, true, false, true },
        { "ctrl+shift+v reliable, auto-submit, no answer", PasteMethod::CtrlShiftV, true, false, true, true },
    };
    std::string expected;
    int cell = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        change_settings([&](auto& s) {
            s.paste_method = c.method;
            s.reliable_paste = c.reliable;
            s.auto_submit = c.auto_submit;
            s.auto_submit_key = settings::AutoSubmitKey::Enter;
        });
        auto const text = fmt::format("echo eins {}\necho zwei: Grüße € @ {{x}}\n", ++cell);
        LogCapture logs;
        ASSERT_TRUE(app.clipboard->write_text("vorher"));
        auto paste = std::async(std::launch::async, [&] { return clipboard::paste_text(text, app); });
        std::optional<XWindow> question;
        bool const asked = eventually([&] {
            for (auto window : windows_of(*target))
                if (window != target->window())
                    question = window;
            return question.has_value();
        }, c.asks ? kArrivalBound : std::chrono::seconds(3));
        EXPECT_EQ(asked, c.asks);
        if (question) {
            // The question shows the text; the user reads it for a moment.
            std::this_thread::sleep_for(800ms);
            screenshot(fmt::format("hands-unsafe-paste-{}.png", cell));
            if (c.answered)
                click(*question, "Paste");
        }
        auto const pasted = paste.get();
        ASSERT_TRUE(pasted) << pasted.error().message();
        bool const lands = !c.asks || c.answered;
        EXPECT_EQ(pasted->confirmed, lands);
        EXPECT_EQ(pasted->held_back, !lands);
        if (lands) {
            expected += text + (c.auto_submit ? "\n" : ""); // the terminal reads Enter as a line break
            EXPECT_TRUE(eventually([&] { return program.holds(*target, m_dir.path()) == expected; }, kArrivalBound))
                << program.holds(*target, m_dir.path()).value_or("<none>");
            EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), "vorher");
        } else {
            EXPECT_TRUE(pasted->left_on_clipboard);
            EXPECT_EQ(text_of(read_clipboard(display())["UTF8_STRING"]), text);
            clipboard::FailedDelivery failed;
            failed.held_back = true;
            failed.on_clipboard = pasted->left_on_clipboard;
            auto const detail = clipboard::failed_delivery_detail(failed);
            EXPECT_NE(detail.find("nachgefragt"), std::string::npos) << detail;
            EXPECT_NE(detail.find("Der Text liegt in der Zwischenablage"), std::string::npos) << detail;
            if (c.auto_submit) {
                EXPECT_EQ(logs.matching("the auto-submit key is not pressed").size(), 1u);
            }
            // The question is still open, no key answered it: the user cancels it at last.
            EXPECT_TRUE(app.windows->exists(*question));
            click(*question, "Cancel");
            EXPECT_TRUE(eventually([&] { return windows_of(*target).size() == 1; }, 10s));
            EXPECT_EQ(program.holds(*target, m_dir.path()), expected);
        }
        EXPECT_TRUE(target->activate());
    }
}

// The browsers report what their text field holds through the window title, which they cut at
// a few thousand characters: the field is emptied before each cell.
TEST_F(HandsMatrix, Chromium)
{
    Program program;
    program.name = "chromium";
    program.holds = [](DesktopApp& app, std::filesystem::path const&) { return title_text(app); };
    program.clear = [this] { clear_text_field(); };
    auto const page = text_page(m_dir.path());
    auto started = DesktopApp::start(display(), "/usr/bin/chromium",
        { "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
            "--user-data-dir=" + (m_dir / "chromium-profile").string(), "--app=file://" + page.string() },
        { { "NO_AT_BRIDGE", "1" } });
    ASSERT_TRUE(started) << started.error().message();
    auto target = std::move(started).value();
    ASSERT_TRUE(eventually([&] { return target->title() == "bereit"; }, kArrivalBound)) << target->title();
    run_matrix(program, std::move(target));
}

TEST_F(HandsMatrix, FirefoxEsr)
{
    Program program;
    program.name = "firefox-esr";
    program.holds = [](DesktopApp& app, std::filesystem::path const&) { return title_text(app); };
    program.clear = [this] { clear_text_field(); };
    auto const page = text_page(m_dir.path());
    auto const profile = m_dir / "firefox-profile";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                          "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                          "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
                                          "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                                          "user_pref(\"browser.tabs.warnOnClose\", false);\n";
    auto started = DesktopApp::start(display(), "/usr/bin/firefox-esr",
        { "--no-remote", "--profile", profile.string(), "file://" + page.string() }, { { "NO_AT_BRIDGE", "1" }, { "MOZ_CRASHREPORTER_DISABLE", "1" } });
    ASSERT_TRUE(started) << started.error().message();
    auto target = std::move(started).value();
    ASSERT_TRUE(eventually([&] { return target->title().starts_with("bereit"); }, 90s)) << target->title();
    run_matrix(program, std::move(target));
}

}
}
