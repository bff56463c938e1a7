// The portal roads against the real xdg-desktop-portal front end: with our test back end behind
// it on mutter (the permission answers a headless GNOME cannot give), with KDE's own back end on
// KWin --virtual (typing into a real GTK window, global shortcuts through KWin), and with GNOME's
// on mutter --headless (what GNOME does not offer, said honestly).

#include "clipboard/input.hpp"
#include "clipboard/paste.hpp"
#include "clipboard/text_output.hpp"
#include "korvid/app_context/app_context.hpp"
#include "platform/focus/window_system.hpp"
#include "credentials/credential_store.hpp"
#include "platform/wayland/layers.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/wayland/session.hpp"
#include "platform/wayland/session_layers.hpp"
#include "settings/settings.hpp"
#include "support/assembled_text_output.hpp"
#include "support/build_paths.hpp"
#include "support/desktop_session.hpp"
#include "support/english_environment.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/text_target_window.hpp"
#include "support/title_page.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/main_thread.hpp"
#include "utils/oneshot.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <future>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace korvid::testing {
namespace {

namespace wayland = platform::wayland;
using namespace std::chrono_literals;

// The roads the application opens for this session into `app`: its keys, its clipboard and,
// unless the test brings its own, its window list. Empty when all opened, else what failed.
std::string open_session_roads(clipboard::TextOutput& app, wayland::Capabilities const& capabilities, bool window_list)
{
    if (auto keys = app.input->initialise([capabilities] { return wayland::open_session_input(capabilities); }); !keys)
        return "the session's keys: " + keys.error().message();
    auto clipboard = wayland::start_session_clipboard(capabilities);
    if (!clipboard)
        return "the session's clipboard: " + clipboard.error().message();
    app.clipboard = std::move(clipboard).value();
    if (!window_list)
        return "";
    auto windows = wayland::open_session_window_system(capabilities);
    if (!windows)
        return "the session's window list: " + windows.error().message();
    app.windows = std::move(windows).value();
    return "";
}

constexpr auto kLandBound = 30s;
// A real program's first window while the suite shares every core with it.
constexpr auto kProgramStartBound = 90s;

// The portal's memory as the application's store keeps it, here for the test's run.
struct Memory {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    void install()
    {
        wayland::set_portal_memory({
            [this](std::string const& key) -> std::optional<std::string> {
                std::lock_guard lock(mutex);
                auto found = values.find(key);
                return found == values.end() ? std::nullopt : std::optional(found->second);
            },
            [this](std::string const& key, std::string const& value) {
                std::lock_guard lock(mutex);
                values[key] = value;
            },
        });
    }
};

class PortalSessionTest : public ::testing::Test {
protected:
    virtual DesktopSessionOptions options() const = 0;

    void SetUp() override
    {
        // A failed case shows each read of the clipboard and each paste chord among its lines.
        log::init({ .console_to_stderr = true, .filter_value = "info,korvid_app_lib::clipboard=debug" });
        auto session = DesktopSession::start(options());
        ASSERT_TRUE(session) << session.error().message();
        m_session = std::move(session).value();
        auto probed = wayland::probe_wayland(m_session->display());
        ASSERT_TRUE(probed) << probed.error().message();
        m_capabilities = std::move(probed).value();
        m_memory.install();
    }

    void TearDown() override
    {
        if (HasFailure() && m_session)
            ADD_FAILURE() << "screenshot: " << picture("failed") << "\nsession: " << m_session->output();
    }

    // A picture of the desktop now, to look at: its path, or why there is none.
    std::string picture(std::string const& moment) const
    {
        auto const png = std::filesystem::path(korvid::testing::binary_dir()) / "tests" / "wayland"
            / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + moment + ".png");
        auto const shot = m_session->screenshot(png);
        return shot ? png.string() : shot.error().message();
    }

    std::unique_ptr<DesktopSession> m_session;
    wayland::Capabilities m_capabilities;
    Memory m_memory;
};

// Our back end behind the real front end, on mutter: GNOME's desktop without its dialog.
class TestPortalTest : public PortalSessionTest {
protected:
    DesktopSessionOptions options() const override { return { Compositor::Mutter, PortalBackend::Test }; }

    GVariant* control(char const* method, GVariant* parameters = nullptr)
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.impl.portal.desktop.korvidtest",
            "/org/freedesktop/portal/desktop", "org.korvid.TestPortal", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        g_object_unref(bus);
        EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return reply;
    }

    // Whether our back end still holds its name on the bus. It ends at once after its last
    // reply, but the bus learns of that only when it reads the closed connection, which a busy
    // machine may put off past the next text.
    static bool backend_on_bus()
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool const owned = korvid::testing::name_owned(bus, "org.freedesktop.impl.portal.desktop.korvidtest");
        g_object_unref(bus);
        return owned;
    }

    void answer(char const* verdict)
    {
        if (GVariant* reply = control("SetAnswer", g_variant_new("(s)", verdict)))
            g_variant_unref(reply);
    }

    std::vector<std::string> events()
    {
        std::vector<std::string> out;
        if (GVariant* reply = control("Events")) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(as)", &iter);
            char const* event = nullptr;
            while (g_variant_iter_next(iter, "&s", &event))
                out.emplace_back(event);
            g_variant_iter_free(iter);
            g_variant_unref(reply);
        }
        return out;
    }

    // The key events the back end received, from the first on.
    std::vector<std::string> keys()
    {
        auto all = events();
        std::erase_if(all, [](std::string const& e) { return !e.starts_with("keysym") && !e.starts_with("keycode"); });
        return all;
    }
};

TEST_F(TestPortalTest, PermissionAskedOnceForTheRunWhateverTheUserFirstAnswered)
{
    // What the user answers in the dialog, in order: only a grant gives a session, and the next
    // dictation asks again until one is granted.
    struct Case {
        char const* answer;
        std::string error; // a part of the error; empty for a grant
    };
    std::vector<Case> const cases {
        { "refuse", "the permission was refused on the desktop" },
        { "end", "the desktop ended the request" },
        { "silent", "the desktop's permission dialog got no answer within 2 s, so nothing was typed" },
        { "grant", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        auto keyboard = wayland::remote_desktop_keyboard(m_capabilities, 2s);
        if (c.error.empty()) {
            ASSERT_TRUE(keyboard) << keyboard.error().message();
        } else {
            ASSERT_FALSE(keyboard);
            EXPECT_NE(keyboard.error().message().find(c.error), std::string::npos) << keyboard.error().message();
        }
    }
    auto const asked = events();
    // The unanswered dialog was closed, not left on the desktop.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "request closed"), asked.end());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "select devices 1"), 4);

    // Granted once: later texts of the run ask no more.
    auto simulator = wayland::open_portal_keyboard_simulator(m_capabilities);
    ASSERT_TRUE(simulator) << simulator.error().message();
    ASSERT_TRUE((*simulator)->text(U"Hi"));
    ASSERT_TRUE((*simulator)->text(U"!"));
    auto const after = events();
    EXPECT_EQ(std::count(after.begin(), after.end(), "start grant"), 1);
    // A lone Shift leads, so a desktop that drops a session's first key loses no character.
    std::vector<std::string> const expected { "keycode 0x2a down", "keycode 0x2a up", "keysym 0x48 down", "keysym 0x48 up",
        "keysym 0x69 down", "keysym 0x69 up", "keysym 0x21 down", "keysym 0x21 up" };
    EXPECT_EQ(keys(), expected);
}

TEST_F(TestPortalTest, ChordsGoAsKeyCodesAndWhatNoPathCarriesIsNamed)
{
    ASSERT_EQ(m_capabilities.data_control, 0u) << "mutter offers no data control";
    answer("grant");
    auto simulator = wayland::open_portal_keyboard_simulator(m_capabilities);
    ASSERT_TRUE(simulator) << simulator.error().message();
    ASSERT_TRUE((*simulator)->key(XK_Control_L, platform::input::KeyDirection::Press));
    ASSERT_TRUE((*simulator)->key(XK_v, platform::input::KeyDirection::Click));
    ASSERT_TRUE((*simulator)->key(XK_Control_L, platform::input::KeyDirection::Release));
    std::vector<std::string> const expected { "keycode 0x2a down", "keycode 0x2a up", "keycode 0x1d down", "keycode 0x2f down",
        "keycode 0x2f up", "keycode 0x1d up" };
    EXPECT_EQ(keys(), expected);
}

// The text output as the application assembles it on a GNOME-like desktop: typing through the
// portal, no clipboard from the background.
class GnomeLikeOutputTest : public TestPortalTest {
protected:
    void SetUp() override
    {
        TestPortalTest::SetUp();
        if (HasFatalFailure())
            return;
        m_store = std::make_unique<settings::SettingsStore>(m_folder.path(),
            std::make_shared<credentials::MemoryCredentialStore>(), english_environment());
        m_app.settings = m_store.get();
        m_app.main_thread = &m_main.main();
        m_app.input = std::make_shared<clipboard::input::InputSimulationState>();
        auto const capabilities = m_capabilities;
        ASSERT_TRUE(m_app.input->initialise([capabilities] { return wayland::open_session_input(capabilities); }));
        answer("grant");
    }

    Result<clipboard::PasteOutcome> paste(std::string text, settings::PasteMethod method)
    {
        settings::update_settings(*m_store, [&](auto& s) { s.paste_method = method; });
        return clipboard::paste_text(std::move(text), m_app);
    }

    // What the back end received, as text: keysyms as their characters, the Return and Tab
    // keys as line feed and tab; other key codes (the leading Shift) left out.
    std::string typed()
    {
        std::string out;
        for (auto const& key : keys()) {
            if (!key.ends_with(" down"))
                continue;
            unsigned value = 0;
            if (std::sscanf(key.c_str(), "keysym %x", &value) == 1)
                out += static_cast<char>(value);
            else if (std::sscanf(key.c_str(), "keycode %x", &value) == 1 && (value == 28 || value == 15))
                out += value == 28 ? '\n' : '\t';
        }
        return out;
    }

    TempDir m_folder;
    std::unique_ptr<settings::SettingsStore> m_store;
    utils::MainLoopThread m_main;
    clipboard::TextOutput m_app;
};

TEST_F(GnomeLikeOutputTest, EveryMethodTypesWholeLinesOrNothingAndNamesWhatTheLayoutLacks)
{
    // The default clipboard method types where no clipboard is offered, and every line lands.
    auto pasted = paste("first line\nsecond line\tend", settings::PasteMethod::CtrlV);
    ASSERT_TRUE(pasted) << pasted.error().message();
    auto typed_first = paste("\nthird", settings::PasteMethod::Direct);
    ASSERT_TRUE(typed_first) << typed_first.error().message();
    EXPECT_EQ(typed(), "first line\nsecond line\tend\nthird");

    // A character outside the layout, even after a line break: nothing of the text goes out, and
    // the error names each missing character once.
    auto const before = keys().size();
    for (auto method : { settings::PasteMethod::Direct, settings::PasteMethod::CtrlV }) {
        auto refused = paste("Gr\u00fc\u00dfe\nStra\u00dfe \u20ac \U0001F600", method);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Failed to send text directly: Could not type \u00fc, \u00df, \u20ac, "
                                             "\U0001F600: this desktop's remote keyboard has no key for them and no "
                                             "clipboard can be reached from the background, so nothing was typed");
    }
    EXPECT_EQ(keys().size(), before);
}

// The user still holds the shortcut's modifiers when the text goes out: the portal mixes its keys
// into the desktop's one keyboard state, so each held key is let go before the first key of the
// output and pressed again after its last, by the very key the user holds.
TEST_F(GnomeLikeOutputTest, ModifiersTheUserHoldsAreLetGoForTheOutputAndPressedAgainAfter)
{
    ASSERT_TRUE(paste("a", settings::PasteMethod::Direct)); // the session and its leading Shift
    for (auto method : { settings::PasteMethod::Direct, settings::PasteMethod::CtrlV }) {
        SCOPED_TRACE(method == settings::PasteMethod::Direct ? "typed" : "clipboard method");
        auto const before = keys().size();
        settings::update_settings(*m_store, [&](auto& s) { s.paste_method = method; });
        auto typed_text = clipboard::paste_text("Hi\nx", m_app, { XK_Control_L, XK_Shift_R });
        ASSERT_TRUE(typed_text) << typed_text.error().message();
        std::vector<std::string> const expected { "keycode 0x1d up", "keycode 0x36 up", "keysym 0x48 down", "keysym 0x48 up",
            "keysym 0x69 down", "keysym 0x69 up", "keycode 0x1c down", "keycode 0x1c up", "keysym 0x78 down",
            "keysym 0x78 up", "keycode 0x1d down", "keycode 0x36 down" };
        std::vector<std::string> sent;
        // The back end hears the keys a little after the portal has taken them.
        eventually([&] {
            auto const all = keys();
            sent.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            return sent.size() >= expected.size();
        }, kLandBound);
        EXPECT_EQ(sent, expected);
    }
    // Nothing held, nothing touched.
    auto const before = keys().size();
    ASSERT_TRUE(paste("b", settings::PasteMethod::Direct));
    ASSERT_TRUE(paste("c", settings::PasteMethod::Direct));
    EXPECT_EQ(keys().size(), before + 4);
}

TEST_F(GnomeLikeOutputTest, WhileThePermissionDialogIsOpenTheMainThreadAnswersAndNoWordIsLost)
{
    answer("silent");
    auto dictation = std::async(std::launch::async, [&] { return paste("Erstes Wort, dann mehr", settings::PasteMethod::Direct); });
    ASSERT_TRUE(eventually([&] {
        auto const asked = events();
        return std::find(asked.begin(), asked.end(), "start silent") != asked.end();
    }, kLandBound)) << "the dialog was never asked for";
    // The pages' commands run on the main thread: it answers while the dialog is open.
    for (int i = 0; i < 3; ++i) {
        auto [sender, receiver] = utils::OneShot<bool>::make();
        auto shared = std::make_shared<utils::OneShot<bool>::Sender>(std::move(sender));
        ASSERT_TRUE(m_main.main().post([shared] { shared->send(true); }));
        auto const answered = std::async(std::launch::async, [&] { return receiver.receive(); });
        ASSERT_EQ(answered.wait_for(2s), std::future_status::ready) << "the main thread waits for the dialog";
    }
    EXPECT_EQ(dictation.wait_for(0s), std::future_status::timeout);
    if (GVariant* reply = control("GrantPending"))
        g_variant_unref(reply);
    auto typed_text = dictation.get();
    ASSERT_TRUE(typed_text) << typed_text.error().message();
    EXPECT_EQ(typed(), "Erstes Wort, dann mehr");
}

TEST_F(GnomeLikeOutputTest, ASessionTheDesktopEndedIsNeverReportedAsTypedAndANewOneFollows)
{
    ASSERT_TRUE(paste("one", settings::PasteMethod::Direct));
    // The user stopped the session in the desktop's panel: the next text asks for a new one.
    if (GVariant* reply = control("CloseSession"))
        g_variant_unref(reply);
    auto again = paste(" two", settings::PasteMethod::Direct);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(typed(), "one two");
    auto const asked = events();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "start grant"), 2);

    // The back end stops: its keys would go nowhere, so the paste fails and says why.
    if (GVariant* reply = control("Quit"))
        g_variant_unref(reply);
    ASSERT_TRUE(eventually([] { return !backend_on_bus(); }, kLandBound)) << "the back end did not end";
    auto lost = paste(" three", settings::PasteMethod::Direct);
    ASSERT_FALSE(lost) << "keys into a portal that stopped were reported as typed";
    EXPECT_NE(lost.error().message().find("remote-desktop"), std::string::npos) << lost.error().message();
}

TEST_F(TestPortalTest, ShortcutsBindWithTheirTriggerAndKeepTheirSessionAcrossRuns)
{
    utils::MainLoopThread main;
    answer("grant");
    std::string first_session;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto service = wayland::open_portal_global_shortcuts(main.main());
        ASSERT_TRUE(service) << service.error().message();
        auto shortcut = (*service)->parse("ctrl+shift+space");
        ASSERT_TRUE(shortcut) << shortcut.error().message();
        std::mutex mutex;
        std::vector<std::string> heard;
        ASSERT_TRUE((*service)->register_shortcut(*shortcut, [&](shell::Shortcut const&, shell::ShortcutState state) {
            std::lock_guard lock(mutex);
            heard.push_back(state == shell::ShortcutState::Pressed ? "pressed" : "released");
        }));
        EXPECT_TRUE((*service)->is_registered(*shortcut));
        EXPECT_EQ(wayland::portal_shortcut_triggers()["Ctrl+Shift+Space"], "Press CTRL+SHIFT+space");
        g_variant_unref(control("Activate", g_variant_new("(s)", "Ctrl+Shift+Space")));
        g_variant_unref(control("Deactivate", g_variant_new("(s)", "Ctrl+Shift+Space")));
        EXPECT_TRUE(eventually([&] { std::lock_guard lock(mutex); return heard.size() == 2; }, kLandBound));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(heard, (std::vector<std::string> { "pressed", "released" }));
        }
        ASSERT_TRUE((*service)->unregister(*shortcut));
        EXPECT_FALSE((*service)->is_registered(*shortcut));
        auto const all = events();
        auto session = std::find_if(all.rbegin(), all.rend(), [](auto const& e) { return e.starts_with("shortcut session "); });
        ASSERT_NE(session, all.rend());
        auto const token = session->substr(session->rfind('/') + 1);
        if (run == 0)
            first_session = token;
        else
            EXPECT_EQ(token, first_session) << "the desktop keeps the user's assignment by the session token";
    }
    EXPECT_EQ(m_memory.values[wayland::kShortcutSessionTokenKey], first_session);

    // A desktop that refuses the binding: the registration fails and says so.
    answer("refuse");
    auto service = wayland::open_portal_global_shortcuts(main.main());
    ASSERT_TRUE(service) << service.error().message();
    auto shortcut = (*service)->parse("ctrl+alt+d");
    ASSERT_TRUE(shortcut);
    auto refused = (*service)->register_shortcut(*shortcut, [](auto const&, auto) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The desktop did not bind the shortcuts: the permission was refused on the desktop");
    EXPECT_FALSE((*service)->is_registered(*shortcut));
}

// KWin with KDE's own portal back end.
class KwinPortalTest : public PortalSessionTest {
protected:
    DesktopSessionOptions options() const override { return { Compositor::Kwin, PortalBackend::Desktop }; }
};


TEST_F(KwinPortalTest, DictatedTextLandsWholeThroughThePortalRoadWithTheClipboardGivenBack)
{
    EXPECT_EQ(m_capabilities.virtual_keyboard, 0u) << "KWin lets no ordinary client type";
    ASSERT_GE(m_capabilities.data_control, 1u);
    ASSERT_GE(m_capabilities.portal_remote_desktop, 1u);
    TextTargetWindow target(*m_session, KORVID_TEXT_TARGET, "korvid-target");
    ASSERT_EQ(target.error(), "");
    // Another program owns the clipboard, as the user left it.
    auto copier = m_session->spawn_client("/usr/bin/wl-copy", { "--foreground", "vorher: Grüße" });
    ASSERT_TRUE(copier) << copier.error().message();
    auto clipboard_text = [&]() -> std::string {
        auto paste = m_session->spawn_client("/usr/bin/wl-paste", { "--no-newline" });
        if (!paste)
            return paste.error().message();
        paste->stdin_write.reset();
        std::string out;
        char buffer[256];
        for (ssize_t got; (got = ::read(paste->stdout_read.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(got));
        paste->child->wait_for(10s);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return clipboard_text() == "vorher: Grüße"; }, kLandBound));

    // The text output as the application assembles it for this session.
    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const opened = open_session_roads(app, m_capabilities, true);
    ASSERT_EQ(opened, "");

    // Typed: the layout's characters as keysyms, a text with others through the clipboard.
    struct Case {
        settings::PasteMethod method;
        std::string text;
    };
    std::vector<Case> const cases {
        { settings::PasteMethod::Direct, "Hello World" },
        { settings::PasteMethod::Direct, " Grüße, schön 😀" },
        { settings::PasteMethod::CtrlV, "\nZeile zwei: Maß 😀" },
    };
    std::string expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        settings::update_settings(store, [&](auto& s) {
            s.paste_method = c.method;
            s.paste_delay_ms = 20;
            s.paste_delay_after_ms = 20;
        });
        auto pasted = clipboard::paste_text(c.text, app);
        ASSERT_TRUE(pasted) << pasted.error().message();
        expected += c.text;
        EXPECT_EQ(target.text_when(expected), expected);
    }
    EXPECT_EQ(clipboard_text(), "vorher: Grüße");
    if (copier->child) {
        copier->child->kill();
        copier->child->wait_for(10s);
    }
}

// The user's Ctrl is still down when the text goes out (the release gate saw it held): through
// the portal our keys share KWin's keyboard state with it, so it is let go for them and pressed
// again after, and the user's next key is a Ctrl chord again.
TEST_F(KwinPortalTest, KeysTypedWhileTheUserHoldsCtrlLandAsLetters)
{
    TextTargetWindow target(*m_session, KORVID_TEXT_TARGET, "korvid-held");
    ASSERT_EQ(target.error(), "");
    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const opened = open_session_roads(app, m_capabilities, true);
    ASSERT_EQ(opened, "");
    settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });

    // The user's hand, on the desktop's keyboard state as a physical key would be.
    auto hand = wayland::open_portal_keyboard_simulator(m_capabilities);
    ASSERT_TRUE(hand) << hand.error().message();
    ASSERT_TRUE((*hand)->prepare({}));
    ASSERT_TRUE((*hand)->key(XK_Control_L, platform::input::KeyDirection::Press));
    std::this_thread::sleep_for(150ms); // a person's hand, not a script's
    // Their own k is Ctrl+K in the target, which binds nothing: no letter lands.
    ASSERT_TRUE((*hand)->key(XK_k, platform::input::KeyDirection::Click));
    // Letters of the layout, typed as keys: with Ctrl down they would be the target's shortcuts
    // (Ctrl+A selects all, Ctrl+Z undoes).
    std::string const dictated = "as zv\nok";
    auto outcome = clipboard::paste_text(dictated, app, { XK_Control_L });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(target.text_when(dictated), dictated);
    // Characters outside the layout go through the clipboard and a Ctrl+V of ours.
    std::string const pasted = " Gr\u00fc\u00dfe 😀";
    outcome = clipboard::paste_text(pasted, app, { XK_Control_L });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(target.text_when(dictated + pasted), dictated + pasted);
    // Ctrl is down again: the user's k is a chord still, and once let go their ! is a character.
    ASSERT_TRUE((*hand)->key(XK_k, platform::input::KeyDirection::Click));
    std::this_thread::sleep_for(120ms);
    ASSERT_TRUE((*hand)->key(XK_Control_L, platform::input::KeyDirection::Release));
    ASSERT_TRUE((*hand)->text(U"!"));
    EXPECT_EQ(target.text_when(dictated + pasted + "!"), dictated + pasted + "!");
}

// KWin tells ordinary clients nothing of its windows: the script it runs for us does, and a
// terminal in front then gets its own clipboard chord instead of a Ctrl+V it would take as ^V.
TEST_F(KwinPortalTest, TheWindowInFrontIsKnownAndATerminalPastesWithItsOwnChord)
{
    auto editor = std::make_unique<TextTargetWindow>(*m_session, KORVID_TEXT_TARGET, "korvid-editor");
    ASSERT_EQ(editor->error(), "");
    auto windows = wayland::open_session_window_system(m_capabilities);
    ASSERT_TRUE(windows) << windows.error().message();
    std::shared_ptr<platform::focus::WindowSystem> system = std::move(windows).value();
    auto in_front = [&](std::string const& title) {
        auto const active = system->active_window();
        return active && system->title(*active) == title;
    };
    ASSERT_TRUE(eventually([&] { return in_front("Korvid text target"); }, kLandBound))
        << "KWin's script never reported the editor";
    auto const editor_window = *system->active_window();
    EXPECT_EQ(system->application_id(editor_window), "korvid-editor");
    ASSERT_TRUE(system->process_id(editor_window));
    EXPECT_EQ(platform::focus::process_image_path(*system->process_id(editor_window)).value_or(""),
        std::filesystem::canonical(KORVID_TEXT_TARGET).string());

    // KWin keeps the focus where it is when a new window opens beside an active one.
    editor.reset();
    ASSERT_TRUE(eventually([&] { return !system->active_window(); }, kLandBound));

    // A VTE terminal, native on Wayland, with its input read raw into a file.
    auto const received = m_session->shared_file("terminal.txt");
    auto const script = m_session->shared_file("terminal.sh");
    write_file(script, "stty -icanon -echo; exec cat > '" + received.string() + "'\n");
    auto terminal = m_session->spawn_client("/usr/bin/lxterminal", { "--no-remote", "--title=korvid-terminal", "-e", "sh " + script.string() });
    ASSERT_TRUE(terminal) << terminal.error().message();
    ASSERT_TRUE(eventually([&] { return in_front("korvid-terminal"); }, kProgramStartBound)) << "the terminal never came to the front";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(received); }, kLandBound));

    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const opened = open_session_roads(app, m_capabilities, false);
    ASSERT_EQ(opened, "");
    app.windows = system;
    EXPECT_TRUE(app_context::foreground_is_terminal(app));

    // The default method, a text of several lines with characters the layout lacks; then typed.
    std::string const pasted = "Gr\u00fc\u00dfe aus K\u00f6ln \U0001F600\nZeile 2: Stra\u00dfe \u20ac";
    std::string const typed = "\nplain typed line\nlast";
    settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::CtrlV; });
    auto outcome = clipboard::paste_text(pasted, app);
    ASSERT_TRUE(outcome) << outcome.error().message();
    settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });
    outcome = clipboard::paste_text(typed, app);
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto const expected = pasted + typed;
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(received) && read_file(received) == expected; }, kLandBound))
        << (std::filesystem::exists(received) ? read_file(received) : "(nothing)");
    if (terminal->child) {
        terminal->child->kill();
        terminal->child->wait_for(10s);
    }
}

// KWin with Xwayland: the desktop's usual targets, each given a list of texts, typed or with the
// clipboard method, with the layouts the user has; a step may switch the layout first, as the
// user's layout shortcut does.
class KwinTargetsTest : public KwinPortalTest {
protected:
    DesktopSessionOptions options() const override
    {
        return { .compositor = Compositor::Kwin, .backend = PortalBackend::Desktop, .xwayland = true };
    }

    struct Step {
        settings::PasteMethod method;
        std::string text;
        std::optional<unsigned> layout {}; // KWin's layout index switched to before the text
    };

    // KWin's layout service, as the layout shortcut and the panel's switcher use it.
    static std::optional<unsigned> kwin_layout(std::optional<unsigned> set = {})
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
            set ? "setLayout" : "getLayout", set ? g_variant_new("(u)", *set) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            ADD_FAILURE() << "KWin's layout service: " << (error ? error->message : "");
            g_clear_error(&error);
            return std::nullopt;
        }
        std::optional<unsigned> answer;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
            guint32 index = 0;
            g_variant_get(reply, "(u)", &index);
            answer = index;
        } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
            gboolean done = FALSE;
            g_variant_get(reply, "(b)", &done);
            EXPECT_TRUE(done) << "KWin did not switch to layout " << *set;
            answer = *set;
        }
        g_variant_unref(reply);
        return answer;
    }

    // Whether qterminal holds one of its windows active, as the program itself answers on the
    // bus. Qt takes a window's shortcuts, the terminal's Ctrl+Shift+V among them, only in the
    // window it holds active, and makes a window active only once a round trip to KWin, begun
    // when the keyboard came, is back: a terminal busy with its first frame meanwhile is in
    // front for KWin and gets the keys, and takes a chord sent then as plain keys, Ctrl+V's
    // control byte.
    static bool qterminal_window_active(pid_t program)
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        auto const name = "org.lxqt.QTerminal-" + std::to_string(program);
        GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), "/", "org.lxqt.QTerminal.Process",
            "getActiveWindow", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        g_object_unref(bus);
        // No answer yet: the program has not put its service on the bus.
        if (!reply)
            return false;
        char const* window = nullptr;
        g_variant_get(reply, "(&o)", &window);
        bool const active = std::string_view(window) != "/";
        g_variant_unref(reply);
        return active;
    }

    // Every step into every target; a cell lands exact and is confirmed, or the test fails. The
    // figure of cells that landed is printed for the closing note.
    void run_matrix(std::vector<Step> const& steps)
    {
        ASSERT_NE(m_session->x_display(), "");
        AssembledTextOutput output;
        auto& [folder, store, main, app] = output;
        auto const opened = open_session_roads(app, m_capabilities, true);
        ASSERT_EQ(opened, "");
        auto front = [&]() -> std::pair<std::string, std::string> {
            auto const active = app.windows->active_window();
            if (!active)
                return {};
            auto title = app.windows->title(*active);
            if (title.ends_with(kFirefoxTitleSuffix))
                title.resize(title.size() - std::string_view(kFirefoxTitleSuffix).size());
            return { app.windows->application_id(*active).value_or(""), title };
        };
        auto file_text = [](std::filesystem::path const& file) {
            return std::filesystem::exists(file) ? read_file(file) : std::string();
        };

        auto const page = write_title_page(*m_session);
        auto const firefox_profile = firefox_profile_folder(*m_session);
        auto const gtk_out = m_session->shared_file("gtk.txt");
        auto const gtk_x_out = m_session->shared_file("gtk-x.txt");
        auto const qt_out = m_session->shared_file("qt.txt");
        auto const terminal_out = m_session->shared_file("qterminal.txt");
        auto const terminal_script = m_session->shared_file("qterminal.sh");
        write_file(terminal_script, "stty -icanon -echo; exec cat > '" + terminal_out.string() + "'\n");
        struct Target {
            char const* name;
            char const* program;
            std::vector<std::string> arguments;
            std::vector<std::pair<std::string, std::string>> environment;
            std::function<bool()> ready;        // it is in front and its field has the focus
            std::function<std::string()> holds; // what its field holds now
        };
        auto title_ready = [&] { return front().second == "bereit"; };
        auto page_holds = [&] { return title_text(front().second); };
        std::vector<Target> const targets {
            { "GTK", KORVID_TEXT_TARGET, { gtk_out.string(), "korvid-gtk-target" }, {},
                [&] { return std::filesystem::exists(gtk_out.string() + ".focused"); }, [&] { return file_text(gtk_out); } },
            { "Chromium", "/usr/bin/chromium",
                { "--ozone-platform=wayland", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                    "--user-data-dir=" + m_session->shared_file("chromium-profile").string(), "--app=file://" + page.string() },
                {}, title_ready, page_holds },
            { "Firefox", "/usr/bin/firefox-esr",
                { "--no-remote", "--new-instance", "--profile", firefox_profile.string(), "file://" + page.string() },
                { { "MOZ_ENABLE_WAYLAND", "1" } }, title_ready, page_holds },
            { "GTK under Xwayland", KORVID_TEXT_TARGET, { gtk_x_out.string(), "korvid-x-target" },
                { { "GDK_BACKEND", "x11" }, { "DISPLAY", m_session->x_display() } },
                [&] { return std::filesystem::exists(gtk_x_out.string() + ".focused"); }, [&] { return file_text(gtk_x_out); } },
            { "Qt", "/usr/bin/python3", { korvid::testing::source_dir() + "/tests/paste/qt_text_target.py", qt_out.string() }, {},
                title_ready, [&] { return file_text(qt_out); } },
            // A Qt terminal, native on Wayland, with its input read raw into a file.
            { "qterminal", "/usr/bin/qterminal", { "-e", "sh " + terminal_script.string() }, {},
                [&] {
                    auto const active = app.windows->active_window();
                    auto const program = active ? app.windows->process_id(*active) : std::nullopt;
                    return front().first == "qterminal" && std::filesystem::exists(terminal_out) && program
                        && qterminal_window_active(*program);
                },
                [&] { return file_text(terminal_out); } },
        };
        std::optional<unsigned> const first_layout = steps.front().layout;
        int cells = 0, exact = 0;
        for (auto const& target : targets) {
            SCOPED_TRACE(target.name);
            if (first_layout)
                kwin_layout(first_layout);
            auto child = m_session->spawn_client(target.program, target.arguments, target.environment);
            ASSERT_TRUE(child) << child.error().message();
            ASSERT_TRUE(eventually(target.ready, kLandBound)) << "in front: " << front().first << " " << front().second;
            std::string expected;
            for (auto const& step : steps) {
                SCOPED_TRACE(step.text);
                if (step.layout) {
                    ASSERT_EQ(kwin_layout(step.layout), step.layout);
                }
                settings::update_settings(store, [&](auto& s) { s.paste_method = step.method; });
                ++cells;
                auto outcome = clipboard::paste_text(step.text, app);
                ASSERT_TRUE(outcome) << outcome.error().message();
                expected += step.text;
                std::vector<std::string> seen;
                EXPECT_TRUE(outcome->confirmed) << "a text reported as landed that was not confirmed";
                bool const landed = eventually([&] {
                    auto now = target.holds();
                    if (seen.empty() || seen.back() != now)
                        seen.push_back(now);
                    return now == expected;
                }, kLandBound);
                // The desktop as it was when the cell failed: the target's end of the test
                // shows only what came after.
                EXPECT_TRUE(landed) << ::testing::PrintToString(seen) << "\nscreenshot: "
                                    << (landed ? "" : picture(std::string(target.name) + "-cell-" + std::to_string(cells)));
                exact += landed;
                // A text that did not land leaves the next cells nothing to compare with.
                if (!landed)
                    expected = target.holds();
            }
            (void)picture(target.name);
            child->child->kill();
            child->child->wait_for(10s);
            // KWin keeps the focus where it is when a new window opens beside an active one.
            ASSERT_TRUE(eventually([&] { return !app.windows->active_window(); }, kLandBound));
        }
        std::printf("KWin matrix: %d of %d cells landed exactly\n", exact, cells);
    }
};

TEST_F(KwinTargetsTest, QtChromiumFirefoxXwaylandAndATerminalTakeEveryTextWhole)
{
    run_matrix({
        { settings::PasteMethod::CtrlV, "Gr\u00fc\u00dfe aus K\u00f6ln \U0001F600\nZeile 2: Stra\u00dfe \u20ac @ {x} | fertig" },
        { settings::PasteMethod::Direct, "\nplain words, typed: a-z & 0-9 (ok)?" },
        { settings::PasteMethod::Direct, "\ngetippt: Ma\u00df \u2013 \u201egut\u201c \U0001F600\nletzte Zeile" },
    });
}

// The user types German: KWin with the layouts de and us. KDE's portal finds a keysym only in the
// first layout of a keymap it read when it started, so after a switch its keysyms would land as
// the other layout's characters (y for z); the keys go as the active layout's codes, with AltGr
// for €, @, { and |, and what the active layout lacks goes whole through the clipboard.
class KwinGermanTargetsTest : public KwinTargetsTest {
protected:
    DesktopSessionOptions options() const override
    {
        return { .compositor = Compositor::Kwin, .backend = PortalBackend::Desktop, .xwayland = true, .keyboard_layouts = "de,us" };
    }
};

TEST_F(KwinGermanTargetsTest, GermanTextsLandExactlyInTheGermanLayoutAndAfterSwitchingToUsAndBack)
{
    ASSERT_EQ(kwin_layout(), 0u) << "KWin did not start with the user's layouts";
    run_matrix({
        // All of it on the German layout, AltGr levels included.
        { settings::PasteMethod::Direct, "Gr\u00fc\u00dfe aus K\u00f6ln: Ma\u00df \u20ac 5 @ {x} | y=z #<>~ \u00c4\u00d6\u00dc", 0u },
        // What no layout has: the whole text through the clipboard.
        { settings::PasteMethod::Direct, "\nZeile 2: sch\u00f6n \U0001F600 \u2013 \u201egut\u201c" },
        { settings::PasteMethod::CtrlV, "\nZeile 3: Stra\u00dfe \u20ac @ {x} | fertig \U0001F600" },
        // The US layout: its own keys typed (y and z, brackets), umlauts through the clipboard.
        { settings::PasteMethod::Direct, "\nus: yz [a] ;:'\" /?", 1u },
        { settings::PasteMethod::Direct, "\nus: Gr\u00fc\u00dfe \u20ac @ {x} |" },
        // And back: the German keys again.
        { settings::PasteMethod::Direct, "\nde: zur\u00fcck, y=z \u00df @ |", 0u },
    });
}

// The portal reads an application's id from its scope ("app-<id>-<n>.scope"), where the desktop
// started it: a program started without one, or with an id that is no reverse-DNS name (Korvid's
// own desktop file, "korvid"), has none. KDE binds the keys either way.
class KwinShortcutsTest : public KwinPortalTest {
protected:
    DesktopSessionOptions options() const override { return { Compositor::Kwin, PortalBackend::Desktop, true }; }

    void bind_and_unbind()
    {
        ASSERT_GE(m_capabilities.portal_global_shortcuts, 1u);
        utils::MainLoopThread main;
        auto service = wayland::open_portal_global_shortcuts(main.main());
        ASSERT_TRUE(service) << service.error().message();
        for (auto const* text : { "ctrl+alt+k", "super+F9" }) {
            auto shortcut = (*service)->parse(text);
            ASSERT_TRUE(shortcut) << shortcut.error().message();
            ASSERT_TRUE((*service)->register_shortcut(*shortcut, [](shell::Shortcut const&, shell::ShortcutState) {}));
        }
        // KWin assigns the preferred triggers and says how they read; a rebinding keeps the first.
        auto const triggers = wayland::portal_shortcut_triggers();
        EXPECT_EQ(triggers.at("Ctrl+Alt+K"), "Ctrl+Alt+K");
        EXPECT_EQ(triggers.at("Super+F9"), "Meta+F9");
        auto first = (*service)->parse("ctrl+alt+k");
        ASSERT_TRUE((*service)->unregister(*first));
        EXPECT_FALSE(wayland::portal_shortcut_triggers().contains("Ctrl+Alt+K"));
        EXPECT_EQ(wayland::portal_shortcut_triggers().at("Super+F9"), "Meta+F9");
    }
};

TEST_F(KwinShortcutsTest, ShortcutsBindInKwinWithTheTriggerKwinAssigned)
{
    bind_and_unbind();
}

class KwinShortcutsWithoutApplicationIdTest : public KwinShortcutsTest {
protected:
    DesktopSessionOptions options() const override { return { Compositor::Kwin, PortalBackend::Desktop, false }; }
};

TEST_F(KwinShortcutsWithoutApplicationIdTest, ShortcutsBindInKwinAlsoWithoutAnApplicationId)
{
    bind_and_unbind();
}

// mutter with GNOME's own portal: what GNOME 43 does not offer is said, not pretended.
class MutterPortalTest : public PortalSessionTest {
protected:
    DesktopSessionOptions options() const override { return { Compositor::Mutter, PortalBackend::Desktop }; }
};

TEST_F(MutterPortalTest, GnomeOffersTypingThroughThePortalOnlyAndTheLayersSaySo)
{
    EXPECT_EQ(m_capabilities.virtual_keyboard, 0u);
    EXPECT_EQ(m_capabilities.data_control, 0u);
    EXPECT_EQ(m_capabilities.foreign_toplevel, 0u);
    EXPECT_EQ(m_capabilities.layer_shell, 0u);
    EXPECT_GE(m_capabilities.portal_remote_desktop, 1u);

    auto clipboard = wayland::start_session_clipboard(m_capabilities);
    ASSERT_FALSE(clipboard);
    EXPECT_EQ(clipboard.error().message(),
        "The clipboard cannot be reached from the background: the compositor offers no data control (zwlr_data_control_manager_v1)");
    auto windows = wayland::open_session_window_system(m_capabilities);
    ASSERT_TRUE(windows);
    EXPECT_EQ((*windows)->active_window(), std::nullopt);
    // Typing takes the portal road; its permission is asked on the first key, not here.
    auto input = wayland::open_session_input(m_capabilities);
    EXPECT_TRUE(input) << input.error().message();
    // GNOME 43 binds no global shortcuts. The front end may offer another desktop's back end
    // for them (KDE's where both are installed), which cannot serve GNOME: the service says so.
    utils::MainLoopThread main;
    auto shortcuts = wayland::open_portal_global_shortcuts(main.main());
    ASSERT_FALSE(shortcuts);
    auto const& why = shortcuts.error().message();
    EXPECT_TRUE(why.find("org.freedesktop.portal.GlobalShortcuts") != std::string::npos
        || why == "The global-shortcuts session was not created: the desktop ended the request")
        << why;
}

// mutter tells no client the windows' titles: the browsers' page is read through their remote
// endpoints (Chromium's DevTools, Firefox's Marionette, on the port each writes into its
// profile), and its title says "bereit" only once the window has the keyboard focus and the
// field the page's.
constexpr char kFocusTitlePage[] = R"(<!DOCTYPE html><meta charset=utf-8><title>wartet</title>
<textarea id=f autofocus oninput='document.title=this.value.replace(/\n/g,"\\n")'></textarea>
<script>const t=setInterval(()=>{if(document.hasFocus()&&document.activeElement===f){document.title="bereit";clearInterval(t)}},50)</script>)";

// A connection to the port a browser wrote into `port_file` on 127.0.0.1, whose reads wait no
// longer than `patience`; -1 while there is no such port or nothing listens on it.
int browser_connection(std::filesystem::path const& port_file, timeval patience)
{
    if (!std::filesystem::exists(port_file))
        return -1;
    int const port = std::atoi(read_file(port_file).c_str());
    if (port <= 0)
        return -1;
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string devtools_page_title(std::filesystem::path const& profile)
{
    // Chromium keeps the connection open after its answer: the body ends by its length, and a
    // read waits no longer than a second.
    int const fd = browser_connection(profile / "DevToolsActivePort", { 1, 0 });
    if (fd < 0)
        return {};
    std::string reply;
    std::size_t body = std::string::npos;
    std::size_t length = 0;
    std::string_view const request = "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (body == std::string::npos || reply.size() < body + length)
             && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(got));
            if (body == std::string::npos && (body = reply.find("\r\n\r\n")) != std::string::npos) {
                body += 4;
                auto const header = reply.find("Content-Length:");
                length = header < body ? std::strtoul(reply.c_str() + header + 15, nullptr, 10) : 0;
            }
        }
    }
    ::close(fd);
    if (body == std::string::npos || reply.size() < body + length)
        return {};
    auto pages = json::parse(std::string_view(reply).substr(body, length));
    if (!pages || !pages->is_array())
        return {};
    for (auto const& page : *pages)
        if (page.value("type", "") == "page")
            return page.value("title", "");
    return {};
}

// Firefox's page title through Marionette, its remote protocol (Firefox started with
// --marionette and the profile of `firefox_profile_folder`): messages of JSON, each after its
// length and a colon, on the port Firefox writes into the profile. Firefox allows one session at
// a time, and ends it when its connection closes: the connection is kept for every read.
class MarionetteTitle {
public:
    explicit MarionetteTitle(std::filesystem::path profile) : m_port_file(std::move(profile) / "MarionetteActivePort") { }
    ~MarionetteTitle() { disconnect(); }
    MarionetteTitle(MarionetteTitle const&) = delete;
    MarionetteTitle& operator=(MarionetteTitle const&) = delete;

    // The title; empty while Firefox does not listen yet or after a fault, when the next read
    // connects anew.
    std::string operator()()
    {
        if (m_fd < 0 && !connect())
            return {};
        auto reply = command("WebDriver:GetTitle");
        if (!reply || !reply->is_object()) {
            disconnect();
            return {};
        }
        return reply->value("value", "");
    }

private:
    bool connect()
    {
        // A loaded machine may take seconds for a new session's first answer.
        m_fd = browser_connection(m_port_file, { 10, 0 });
        if (m_fd < 0)
            return false;
        m_buffer.clear();
        // Firefox greets with its protocol's version first.
        auto greeting = message();
        if (!greeting || !greeting->is_object() || !command("WebDriver:NewSession")) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // A command's result: [0, id, name, parameters] answered by [1, id, error, result].
    std::optional<Json> command(char const* name)
    {
        auto const id = ++m_last_id;
        auto const text = json::dump(Json::array({ 0, id, name, Json::object() }));
        auto const framed = std::to_string(text.size()) + ":" + text;
        if (::write(m_fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
            return std::nullopt;
        auto reply = message();
        if (!reply || !reply->is_array() || reply->size() != 4 || (*reply)[1] != id || !(*reply)[2].is_null())
            return std::nullopt;
        return (*reply)[3];
    }

    std::optional<Json> message()
    {
        char buffer[4096];
        for (;;) {
            auto const colon = m_buffer.find(':');
            if (colon != std::string::npos) {
                auto const length = std::strtoul(m_buffer.c_str(), nullptr, 10);
                if (m_buffer.size() >= colon + 1 + length) {
                    auto parsed = json::parse(std::string_view(m_buffer).substr(colon + 1, length));
                    m_buffer.erase(0, colon + 1 + length);
                    return parsed ? std::optional(std::move(parsed).value()) : std::nullopt;
                }
            }
            auto const got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(buffer, static_cast<std::size_t>(got));
        }
    }

    std::filesystem::path m_port_file;
    int m_fd { -1 };
    std::string m_buffer;
    std::uint64_t m_last_id { 0 };
};

// A browser's field read from its page's title (kFocusTitlePage): none until the field has the
// focus.
std::string field_from_title(std::string const& title)
{
    return title == "bereit" ? std::string() : title_text(title);
}

// mutter with GNOME's own portal and its own permission dialog, answered through the
// accessibility bus as a user's clicks would; native windows and X ones under Xwayland as targets.
// mutter tells no window's title: the browsers' pages are read through their own remote
// endpoints. GNOME offers no clipboard to the background, so every method types, whole or not
// at all.
class MutterTargetsTest : public PortalSessionTest {
protected:
    DesktopSessionOptions options() const override
    {
        return { .compositor = Compositor::Mutter, .backend = PortalBackend::Desktop, .xwayland = true, .seat_keyboard = true };
    }

    struct Step {
        settings::PasteMethod method;
        std::string text;
        std::string refused {}; // the error's words when the text cannot be typed; empty: it lands
    };

    void run_matrix(std::vector<Step> const& steps)
    {
        AssembledTextOutput output;
        auto& [folder, store, main, app] = output;
        auto const capabilities = m_capabilities;
        ASSERT_TRUE(app.input->initialise([capabilities] { return wayland::open_session_input(capabilities); }));
        auto file_text = [](std::filesystem::path const& file) {
            return std::filesystem::exists(file) ? read_file(file) : std::string();
        };
        ASSERT_NE(m_session->x_display(), "");
        auto const gtk_out = m_session->shared_file("gtk.txt");
        auto const gtk_x_out = m_session->shared_file("gtk-x.txt");
        auto const qt_out = m_session->shared_file("qt.txt");
        auto const page = m_session->shared_file("focus.html");
        write_file(page, kFocusTitlePage);
        auto const chromium_profile = m_session->shared_file("chromium-profile");
        auto const firefox_profile = firefox_profile_folder(*m_session);
        MarionetteTitle firefox_title(firefox_profile);
        auto const foot_out = m_session->shared_file("foot.txt");
        auto const vte_out = m_session->shared_file("lxterminal.txt");
        auto const foot_script = m_session->shared_file("foot.sh");
        auto const vte_script = m_session->shared_file("lxterminal.sh");
        auto const xterm_out = m_session->shared_file("xterm.txt");
        auto const xterm_script = m_session->shared_file("xterm.sh");
        // The terminal reports its focus (ESC [ I, ESC [ O) into what it reads: keys typed
        // before its window has the focus would go elsewhere.
        for (auto const& [script, out] :
            { std::pair { foot_script, foot_out }, std::pair { vte_script, vte_out }, std::pair { xterm_script, xterm_out } })
            write_file(script, "stty -icanon -echo; printf '\\033[?1004h'; exec cat > '" + out.string() + "'\n");
        auto terminal_text = [&](std::filesystem::path const& file) {
            auto text = file_text(file);
            for (auto const* report : { "\x1b[I", "\x1b[O" })
                for (std::size_t at; (at = text.find(report)) != std::string::npos;)
                    text.erase(at, 3);
            return text;
        };
        auto focused = [&](std::filesystem::path const& file) { return file_text(file).find("\x1b[I") != std::string::npos; };
        // xterm reports only changes of its focus: one that mutter focused before its script had
        // turned the reports on (a slow start on a busy machine) never says so. Its output file
        // is made after that; the X server's active window then tells.
        auto xterm_active = [&] {
            auto const session_environment = m_session->environment();
            std::map<std::string, std::string> environment(session_environment.begin(), session_environment.end());
            environment["DISPLAY"] = m_session->x_display();
            auto const active = run_program("/usr/bin/xprop", { "-root", "_NET_ACTIVE_WINDOW" }, environment);
            auto const at = active.out.find("# ");
            if (active.exit_code != 0 || at == std::string::npos)
                return false;
            auto const id = active.out.substr(at + 2, active.out.find_first_of(", \n", at + 2) - at - 2);
            if (id == "0x0")
                return false;
            auto const names = run_program("/usr/bin/xprop", { "-id", id, "WM_CLASS" }, environment);
            return names.exit_code == 0 && names.out.find("\"XTerm\"") != std::string::npos;
        };
        struct Target {
            char const* name;
            char const* program;
            std::vector<std::string> arguments;
            std::vector<std::pair<std::string, std::string>> environment;
            std::function<bool()> ready;
            std::function<std::string()> holds;
        };
        std::vector<Target> const targets {
            { "GTK", KORVID_TEXT_TARGET, { gtk_out.string(), "korvid-gtk-target" }, {},
                [&] { return std::filesystem::exists(gtk_out.string() + ".focused"); }, [&] { return file_text(gtk_out); } },
            { "Qt", "/usr/bin/python3", { korvid::testing::source_dir() + "/tests/wayland/qt_focus_target.py", qt_out.string() }, {},
                [&] { return std::filesystem::exists(qt_out.string() + ".focused"); }, [&] { return file_text(qt_out); } },
            { "Chromium", "/usr/bin/chromium",
                { "--ozone-platform=wayland", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                    "--remote-debugging-port=0", "--user-data-dir=" + chromium_profile.string(), "--app=file://" + page.string() },
                {}, [&] { return devtools_page_title(chromium_profile) == "bereit"; },
                [&] { return field_from_title(devtools_page_title(chromium_profile)); } },
            { "Firefox", "/usr/bin/firefox-esr",
                { "--no-remote", "--new-instance", "--marionette", "--profile", firefox_profile.string(), "file://" + page.string() },
                { { "MOZ_ENABLE_WAYLAND", "1" } }, [&] { return firefox_title() == "bereit"; },
                [&] { return field_from_title(firefox_title()); } },
            { "GTK under Xwayland", KORVID_TEXT_TARGET, { gtk_x_out.string(), "korvid-x-target" },
                { { "GDK_BACKEND", "x11" }, { "DISPLAY", m_session->x_display() } },
                [&] { return std::filesystem::exists(gtk_x_out.string() + ".focused"); }, [&] { return file_text(gtk_x_out); } },
            // Terminals, native on Wayland and under Xwayland, with their input read raw into a file.
            { "foot", "/usr/bin/foot", { "sh", foot_script.string() }, {}, [&] { return focused(foot_out); },
                [&] { return terminal_text(foot_out); } },
            { "lxterminal", "/usr/bin/lxterminal", { "--no-remote", "-e", "sh " + vte_script.string() }, {}, [&] { return focused(vte_out); },
                [&] { return terminal_text(vte_out); } },
            { "xterm under Xwayland", "/usr/bin/xterm", { "-e", "sh", xterm_script.string() }, { { "DISPLAY", m_session->x_display() } },
                [&] { return focused(xterm_out) || (std::filesystem::exists(xterm_out) && xterm_active()); },
                [&] { return terminal_text(xterm_out); } },
        };
        bool asked = false;
        int cells = 0, exact = 0;
        for (auto const& target : targets) {
            SCOPED_TRACE(target.name);
            auto child = m_session->spawn_client(target.program, target.arguments, target.environment);
            ASSERT_TRUE(child) << child.error().message();
            ASSERT_TRUE(eventually(target.ready, kProgramStartBound)) << target.name << " never had the keyboard focus";
            if (!asked) {
                // The user first refuses the dialog: nothing is typed and the paste says so. The
                // dialog is the first window of a portal that starts for it.
                auto no = std::async(std::launch::async, [&] { return m_session->answer_gnome_dialog(false, kProgramStartBound); });
                settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });
                auto refused = clipboard::paste_text("nicht erlaubt", app);
                auto const answered_no = no.get();
                ASSERT_TRUE(answered_no) << answered_no.error().message();
                ASSERT_FALSE(refused) << "a refused dialog reported as typed";
                EXPECT_NE(refused.error().message().find("not allowed"), std::string::npos) << refused.error().message();
                EXPECT_EQ(target.holds(), "");
                // The next dictation asks again; the user allows it.
                auto yes = std::async(std::launch::async, [&] { return m_session->answer_gnome_dialog(true, kProgramStartBound); });
                settings::update_settings(store, [&](auto& s) { s.paste_method = steps.front().method; });
                ++cells;
                auto granted = clipboard::paste_text(steps.front().text, app);
                auto const answered_yes = yes.get();
                ASSERT_TRUE(answered_yes) << answered_yes.error().message();
                ASSERT_TRUE(granted) << granted.error().message();
                // The dialog closed before the first key: no word of the text is lost.
                bool const landed = eventually([&] { return target.holds() == steps.front().text; }, kLandBound);
                EXPECT_TRUE(landed) << target.holds();
                exact += landed;
                asked = true;
            }
            std::string expected = target.holds();
            for (auto const& step : steps) {
                if (&step == &steps.front() && target.name == targets.front().name)
                    continue; // typed above, with the dialog
                SCOPED_TRACE(step.text);
                settings::update_settings(store, [&](auto& s) { s.paste_method = step.method; });
                ++cells;
                auto outcome = clipboard::paste_text(step.text, app);
                if (!step.refused.empty()) {
                    // Nothing half: the text stays whole for the user, and the error names why.
                    ASSERT_FALSE(outcome) << "a text with characters the layout lacks was reported as typed";
                    EXPECT_NE(outcome.error().message().find(step.refused), std::string::npos) << outcome.error().message();
                    std::this_thread::sleep_for(300ms); // a key that went out anyway would show by now
                    EXPECT_EQ(target.holds(), expected);
                    exact += target.holds() == expected;
                    continue;
                }
                ASSERT_TRUE(outcome) << outcome.error().message();
                expected += step.text;
                std::vector<std::string> seen;
                bool const landed = eventually([&] {
                    auto now = target.holds();
                    if (seen.empty() || seen.back() != now)
                        seen.push_back(now);
                    return now == expected;
                }, kLandBound);
                EXPECT_TRUE(landed) << ::testing::PrintToString(seen);
                exact += landed;
                if (!landed)
                    expected = target.holds();
            }
            child->child->kill();
            child->child->wait_for(10s);
        }
        std::printf("mutter matrix: %d of %d cells as expected (landed exactly, or refused whole with the reason)\n", exact,
            cells);
    }
};

TEST_F(MutterTargetsTest, TextsAreTypedWholeIntoGtkQtBrowsersXwaylandAndTerminalsAfterTheUserAllowsItInGnomesDialog)
{
    run_matrix({
        { settings::PasteMethod::CtrlV, "Hello from GNOME\nsecond line, typed: a-z 0-9 (ok)?" },
        // No tab: a browser takes the Tab key to move the focus out of its field.
        { settings::PasteMethod::Direct, "\nthird line, end" },
        { settings::PasteMethod::Direct, "\nGr\u00fc\u00dfe \U0001F600", "Could not type \u00fc, \u00df, \U0001F600" },
    });
}


}
}
