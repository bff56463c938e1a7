#include "support/assembled_text_output.hpp"
#include "support/build_paths.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/input.hpp"
#include "clipboard/paste.hpp"
#include "clipboard/text_output.hpp"
#include "credentials/credential_store.hpp"
#include "korvid/app_context/app_context.hpp"
#include "platform/wayland/layers.hpp"
#include "platform/wayland/session.hpp"
#include "platform/wayland/session_layers.hpp"
#include "settings/enum_names.hpp"
#include "settings/settings.hpp"
#include "support/english_environment.hpp"
#include "support/log_capture.hpp"
#include "korvid/cleanup/app_category.hpp"
#include "support/eventually.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#include "support/text_target_window.hpp"
#include "support/title_page.hpp"
#include "utils/utf8.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvid::testing {
namespace {

namespace wayland = platform::wayland;
using namespace std::chrono_literals;

// The roads the application opens on sway into `app`: the virtual keyboard that `keyboard`
// opens, the data-control clipboard and the foreign-toplevel window list of `display`. Empty
// when all opened, else what failed.
std::string open_sway_roads(clipboard::TextOutput& app, std::string const& display,
    clipboard::input::InputSimulationState::Factory const& keyboard)
{
    if (auto keys = app.input->initialise(keyboard); !keys)
        return "the virtual keyboard: " + keys.error().message();
    auto clipboard = wayland::start_data_control_clipboard({ .display = display });
    if (!clipboard)
        return "the data-control clipboard: " + clipboard.error().message();
    app.clipboard = std::move(clipboard).value();
    auto windows = wayland::open_foreign_toplevel_window_system(display);
    if (!windows)
        return "the window list: " + windows.error().message();
    app.windows = std::move(windows).value();
    return "";
}

constexpr auto kLandBound = 20s;
// A real program's first window, on a machine whose every core may be busy: GTK and Qt programs
// start in 1-3 s alone, and many times that when they share the cores with the rest of the suite.
constexpr auto kProgramStartBound = 90s;

// Whether a program started for a test still runs, and what it said, for a failure's message.
std::string program_state(platform::process::SpawnedChild& program)
{
    std::string said;
    if (program.stderr_read) {
        pollfd readable { program.stderr_read.get(), POLLIN, 0 };
        char buffer[4096];
        while (said.size() < 16384 && ::poll(&readable, 1, 0) > 0) {
            auto const got = ::read(program.stderr_read.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
    }
    auto const status = program.child->try_wait();
    auto const state = status ? fmt::format("ended ({}{})", status->signaled ? "signal " : "status ", status->value) : std::string("running");
    return fmt::format("{}; its standard error: {}", state, said.empty() ? "<nothing>" : said);
}

// The keymap a client that binds the seat's keyboard is given now.
std::string announced_keymap(std::string const& display)
{
    std::string keymap;
    auto* connection = wl_display_connect(display.c_str());
    if (!connection)
        return keymap;
    wl_seat* seat = nullptr;
    wl_registry_listener const registry_listener {
        [](void* data, wl_registry* registry, std::uint32_t name, char const* interface, std::uint32_t) {
            if (std::string_view(interface) == "wl_seat")
                *static_cast<wl_seat**>(data) = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    auto* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &registry_listener, &seat);
    wl_display_roundtrip(connection);
    if (seat) {
        wl_keyboard_listener const keyboard_listener {
            [](void* data, wl_keyboard*, std::uint32_t, int fd, std::uint32_t size) {
                if (void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); mapped != MAP_FAILED) {
                    static_cast<std::string*>(data)->assign(static_cast<char const*>(mapped), strnlen(static_cast<char const*>(mapped), size));
                    ::munmap(mapped, size);
                }
                ::close(fd);
            },
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
        };
        auto* keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, &keymap);
        wl_display_roundtrip(connection);
        wl_keyboard_destroy(keyboard);
        wl_seat_destroy(seat);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    return keymap;
}

// The user's own keyboard with a layout of theirs, as a physical one is: a keyboard of the seat
// whose keymap is the layout's (a switch of layouts gives it the other one's), its keys pressed by
// their place. Its keys make it the seat's current keyboard, whose keymap the windows then read.
class LayoutKeyboard {
public:
    explicit LayoutKeyboard(std::string const& display)
        : m_connection(wl_display_connect(display.c_str())), m_context(xkb_context_new(XKB_CONTEXT_NO_FLAGS))
    {
        if (!m_connection || !m_context)
            return;
        wl_registry_listener const listener {
            [](void* data, wl_registry* registry, std::uint32_t name, char const* interface, std::uint32_t) {
                auto* self = static_cast<LayoutKeyboard*>(data);
                if (std::string_view(interface) == "wl_seat")
                    self->m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                else if (std::string_view(interface) == "zwp_virtual_keyboard_manager_v1")
                    self->m_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {},
        };
        m_registry = wl_display_get_registry(m_connection);
        wl_registry_add_listener(m_registry, &listener, this);
        wl_display_roundtrip(m_connection);
        if (m_seat && m_manager)
            m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, m_seat);
    }
    ~LayoutKeyboard()
    {
        if (m_keyboard)
            zwp_virtual_keyboard_v1_destroy(m_keyboard);
        if (m_manager)
            zwp_virtual_keyboard_manager_v1_destroy(m_manager);
        if (m_seat)
            wl_seat_destroy(m_seat);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_connection)
            wl_display_disconnect(m_connection);
        if (m_context)
            xkb_context_unref(m_context);
    }

    // The keymap of `layout` ("us", "de") on a standard keyboard, as the desktop compiles it.
    Result<void> use(char const* layout)
    {
        if (!m_keyboard)
            return Error("the user's keyboard did not join the seat");
        xkb_rule_names const names { "evdev", "pc105", layout, "", "" };
        xkb_keymap* keymap = xkb_keymap_new_from_names(m_context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap)
            return Error::format("the layout {} does not compile", layout);
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        xkb_keymap_unref(keymap);
        std::string const keymap_text = text ? text : "";
        ::free(text);
        int const fd = ::memfd_create("layout", MFD_CLOEXEC);
        ::write(fd, keymap_text.c_str(), keymap_text.size() + 1);
        zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(keymap_text.size() + 1));
        ::close(fd);
        if (wl_display_roundtrip(m_connection) < 0)
            return Error("the compositor refused the layout's keymap");
        return {};
    }

    // A key tapped by its evdev code, held as a hand holds it.
    Result<void> tap(std::uint32_t code)
    {
        zwp_virtual_keyboard_v1_key(m_keyboard, now(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
        wl_display_flush(m_connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
        zwp_virtual_keyboard_v1_key(m_keyboard, now(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (wl_display_roundtrip(m_connection) < 0)
            return Error("the compositor refused a key of the user's keyboard");
        return {};
    }

private:
    static std::uint32_t now()
    {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }

    wl_display* m_connection { nullptr };
    xkb_context* m_context { nullptr };
    wl_registry* m_registry { nullptr };
    wl_seat* m_seat { nullptr };
    zwp_virtual_keyboard_manager_v1* m_manager { nullptr };
    zwp_virtual_keyboard_v1* m_keyboard { nullptr };
};

// The keysym that the key with the evdev code `code` gives without modifiers in `keymap`.
xkb_keysym_t first_level_of(std::string const& keymap, std::uint32_t code)
{
    xkb_keysym_t keysym = XKB_KEY_NoSymbol;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (xkb_keymap* compiled = xkb_keymap_new_from_string(context, keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        xkb_keysym_t const* symbols = nullptr;
        if (xkb_keymap_key_get_syms_by_level(compiled, code + 8, 0, 0, &symbols) == 1)
            keysym = symbols[0];
        xkb_keymap_unref(compiled);
    }
    xkb_context_unref(context);
    return keysym;
}

enum class WindowKind { Native, Xwayland };

// A GTK window of the session with a multi-line field that has the keyboard focus: a native
// Wayland one, or an X11 one behind Xwayland.
class TextTarget : public TextTargetWindow {
public:
    TextTarget(SwaySession const& session, std::string app_id, WindowKind kind = WindowKind::Native)
        : TextTargetWindow(session, KORVID_TEXT_TARGET, std::move(app_id),
              kind == WindowKind::Xwayland
                  ? std::vector<std::pair<std::string, std::string>> { { "GDK_BACKEND", "x11" }, { "DISPLAY", session.x_display() } }
                  : std::vector<std::pair<std::string, std::string>> {})
    {
    }
};

class WaylandSessionTest : public ::testing::Test {
protected:
    virtual SwaySessionOptions session_options() const { return {}; }

    void SetUp() override
    {
        auto session = SwaySession::start(session_options());
        ASSERT_TRUE(session) << session.error().message();
        m_session = std::move(session).value();
        // The user's own keyboard, with the standard keymap, is on the seat before us.
        auto keyboard = wayland::open_virtual_keyboard_simulator(display());
        ASSERT_TRUE(keyboard) << keyboard.error().message();
        m_user_keyboard = std::move(keyboard).value();
    }

    void TearDown() override
    {
        if (HasFailure() && m_session)
            ADD_FAILURE() << "screenshot: " << picture("failed") << "\nsway: " << m_session->sway_output();
    }

    // A picture of the desktop now, to look at: its path, or why there is none.
    std::string picture(std::string const& moment) const
    {
        auto const png = std::filesystem::path(korvid::testing::binary_dir()) / "tests" / "wayland"
            / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + moment + ".png");
        auto const shot = m_session->screenshot(png);
        return shot ? png.string() : shot.error().message();
    }

    std::string const& display() const { return m_session->display(); }

    // The virtual keyboard as korvid opens it in this session, from within the session's network
    // (where Xwayland's X display is reached).
    clipboard::input::InputSimulationState::Factory session_keyboard() const
    {
        return [name = display(), x_display = m_session->x_display(), session = m_session.get()] {
            Result<std::unique_ptr<platform::input::InputSimulator>> keyboard = Error("not opened");
            auto const entered = session->in_session_network([&] { keyboard = wayland::open_virtual_keyboard_simulator(name, x_display); });
            return entered ? std::move(keyboard) : Result<std::unique_ptr<platform::input::InputSimulator>>(entered.error());
        };
    }

    std::unique_ptr<SwaySession> m_session;
    std::unique_ptr<platform::input::InputSimulator> m_user_keyboard;
};

// With Xwayland, whose X clients see the virtual keyboard's keymap too.
class XwaylandSessionTest : public WaylandSessionTest {
protected:
    SwaySessionOptions session_options() const override
    {
        return { .xwayland = true };
    }
};

TEST(WaylandSessionChoice, OverrideThenSettingThenAnsweringDisplayThenSessionType)
{
    struct Case {
        char const* name;
        wayland::SessionEnvironment environment;
        bool answers;
        wayland::SessionKind expected;
        bool warned;
        char const* reason = nullptr; // the log's reason where it matters
    };
    using wayland::SessionKind;
    Case const cases[] = {
        { "nothing", {}, false, SessionKind::X11, false },
        { "display answers", { .wayland_display = "wayland-1" }, true, SessionKind::Wayland, false },
        { "display is dead", { .wayland_display = "wayland-1" }, false, SessionKind::X11, false },
        { "session type alone", { .session_type = "wayland" }, false, SessionKind::Wayland, false },
        { "x11 session type", { .wayland_display = "wayland-1", .session_type = "x11" }, false, SessionKind::X11, false },
        { "override x11", { .session_override = "x11", .wayland_display = "wayland-1" }, true, SessionKind::X11, false },
        { "override wayland", { .session_override = "wayland" }, false, SessionKind::Wayland, false },
        { "override unknown", { .session_override = "mir", .session_type = "wayland" }, false, SessionKind::Wayland, true },
        { "empty override", { .session_override = "" }, false, SessionKind::X11, false },
        { "setting wayland without a display", { .setting = SessionKind::Wayland }, false, SessionKind::Wayland, false,
            "the setting wayland" },
        { "setting x11 over an answering display", { .setting = SessionKind::X11, .wayland_display = "wayland-1" }, true,
            SessionKind::X11, false, "the setting x11" },
        { "variable wins over the setting", { .session_override = "wayland", .setting = SessionKind::X11 }, false,
            SessionKind::Wayland, false, "KORVID_SESSION=wayland, over the setting x11" },
        { "unknown variable leaves the setting", { .session_override = "mir", .setting = SessionKind::X11, .session_type = "wayland" },
            false, SessionKind::X11, true, "the setting x11" },
    };
    for (auto const& c : cases) {
        static bool answers;
        answers = c.answers;
        auto const choice = wayland::choose_session(c.environment, [](std::string const&) { return answers; });
        EXPECT_EQ(choice.kind, c.expected) << c.name << ": " << choice.reason;
        EXPECT_EQ(!choice.warning.empty(), c.warned) << c.name << ": " << choice.warning;
        EXPECT_FALSE(choice.reason.empty()) << c.name;
        if (c.reason) {
            EXPECT_EQ(choice.reason, c.reason) << c.name;
        }
    }
}

TEST_F(WaylandSessionTest, CapabilitiesOfWlroots)
{
    auto probed = wayland::probe_wayland(display(), false);
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(probed->session, wayland::SessionKind::Wayland);
    EXPECT_EQ(probed->display, display());
    EXPECT_GE(probed->seat, 1u);
    EXPECT_EQ(probed->virtual_keyboard, 1u);
    EXPECT_EQ(probed->data_control, 2u);
    EXPECT_EQ(probed->ext_data_control, 0u);
    EXPECT_EQ(probed->foreign_toplevel, 3u);
    EXPECT_GE(probed->layer_shell, 3u);
    auto const line = wayland::describe(*probed);
    EXPECT_NE(line.find("zwp_virtual_keyboard_manager_v1 v1"), std::string::npos) << line;
    EXPECT_NE(line.find("ext_data_control_manager_v1 absent"), std::string::npos) << line;

    auto gone = wayland::probe_wayland((m_session->runtime_dir() / "wayland-none").string(), false);
    EXPECT_FALSE(gone);
}

TEST_F(WaylandSessionTest, TypedTextLandsWholeAndTheUsersKeymapComesBack)
{
    auto keyboard = wayland::open_virtual_keyboard_simulator(display());
    ASSERT_TRUE(keyboard) << keyboard.error().message();
    struct Case {
        std::u32string typed;
        std::string lands;
    };
    // The first character of a text is the one a keymap that came too late would lose.
    Case const cases[] = {
        { U"ü", "ü" },
        { U"Grüße aus Köln, Straße – 😀 €", "Grüße aus Köln, Straße – 😀 €" },
        { U"\n漢字 ÆØÅ ñ", "\n漢字 ÆØÅ ñ" },
        { U" a", " a" },
    };
    // More distinct characters than one keymap holds go in several.
    std::u32string many;
    std::string many_text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
        many.push_back(c);
        utils::append_utf8(many_text, c);
    }

    TextTarget target(*m_session, "org.korvid.Typing");
    ASSERT_EQ(target.error(), "");
    std::string expected;
    for (auto const& c : cases) {
        auto typed = (*keyboard)->text(c.typed);
        ASSERT_TRUE(typed) << typed.error().message();
        expected += c.lands;
        EXPECT_EQ(target.text_when(expected), expected);
    }
    ASSERT_TRUE((*keyboard)->text(many));
    expected += many_text;
    EXPECT_EQ(target.text_when(expected), expected);
    (void)picture("typed");

    auto const keymap = announced_keymap(display());
    EXPECT_NE(keymap.find("<AE01>"), std::string::npos) << "the standard keymap is not back";
    EXPECT_EQ(keymap.find("<K1>"), std::string::npos) << "our own keymap stayed behind";
}

// An X client reads the keymap when it handles a key, after Xwayland has taken it: every text
// needs keymaps of ours, and more distinct characters than one holds need several in a row, each
// replacing one whose keys the client may still be reading.
TEST_F(XwaylandSessionTest, TypedTextLandsWholeInAnXwaylandWindow)
{
    Result<std::unique_ptr<platform::input::InputSimulator>> keyboard = Error("not opened");
    ASSERT_TRUE(m_session->in_session_network([&] { keyboard = wayland::open_virtual_keyboard_simulator(display(), m_session->x_display()); }));
    ASSERT_TRUE(keyboard) << keyboard.error().message();
    TextTarget target(*m_session, "org.korvid.XTyping", WindowKind::Xwayland);
    ASSERT_EQ(target.error(), "");
    auto const shell = m_session->command("[shell=\"xwayland\"] nop");
    ASSERT_TRUE(shell) << "the target is not an Xwayland window: " << shell.error().message();

    // Each text fits one keymap of ours. A text that needs several keymaps in a row (hundreds of
    // distinct characters) can still lose keys to an X client that is behind on a loaded machine:
    // X clients fetch a changed keymap only when they handle their next key, so they may read it
    // after a later one has replaced it. The README says so; native windows take such texts whole.
    struct Case {
        std::u32string typed;
        std::string lands;
    };
    Case const cases[] = {
        { U"ü", "ü" },
        { U"Grüße aus Köln – 😀 €", "Grüße aus Köln – 😀 €" },
        { U" ÆØÅ ñ ß", " ÆØÅ ñ ß" },
    };
    std::string expected;
    for (int round = 0; round < 2; ++round) {
        for (auto const& c : cases) {
            auto typed = (*keyboard)->text(c.typed);
            ASSERT_TRUE(typed) << typed.error().message();
            expected += c.lands;
            ASSERT_EQ(target.text_when(expected), expected) << "round " << round;
        }
    }
    (void)picture("typed");
}

TEST_F(XwaylandSessionTest, PasteGivesTheUserTheirClipboardBack)
{
    for (auto kind : { WindowKind::Native, WindowKind::Xwayland }) {
        SCOPED_TRACE(kind == WindowKind::Native ? "native window" : "Xwayland window");
        TextTarget target(*m_session, kind == WindowKind::Native ? "org.korvid.PasteTarget" : "org.korvid.XPasteTarget", kind);
        ASSERT_EQ(target.error(), "");
        auto const shell = m_session->command(kind == WindowKind::Native ? "[shell=\"xdg_shell\"] nop" : "[shell=\"xwayland\"] nop");
        ASSERT_TRUE(shell) << "the target is not the kind of window asked for: " << shell.error().message();
        // Another program owns the clipboard, as the user left it.
        auto copier = m_session->spawn_client("/usr/bin/wl-copy", { "--foreground", "vorher: Grüße" });
        ASSERT_TRUE(copier) << copier.error().message();
        ASSERT_TRUE(eventually([&] {
            auto pasted = m_session->run_client("/usr/bin/wl-paste", { "--no-newline" });
            return pasted && *pasted == "vorher: Grüße";
        }, kLandBound));

        AssembledTextOutput output;
        auto& [folder, store, main, app] = output;
        settings::update_settings(store, [](auto& s) {
            s.paste_method = settings::PasteMethod::CtrlV;
            s.paste_delay_ms = 20;
            s.paste_delay_after_ms = 20;
        });
        auto const opened = open_sway_roads(app, display(), session_keyboard());
        ASSERT_EQ(opened, "");

        std::string const dictated = "Zeile eins: Grüße 😀\nZeile zwei, ß";
        auto pasted = clipboard::paste_text(dictated, app);
        ASSERT_TRUE(pasted) << pasted.error().message();
        EXPECT_EQ(target.text_when(dictated), dictated);
        auto after = m_session->run_client("/usr/bin/wl-paste", { "--no-newline" });
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(*after, "vorher: Grüße");
        auto types = m_session->run_client("/usr/bin/wl-paste", { "--list-types" });
        ASSERT_TRUE(types) << types.error().message();
        EXPECT_NE(types->find("x-kde-passwordManagerHint"), std::string::npos) << "restored content is kept out of histories";

        (void)picture(kind == WindowKind::Native ? "native" : "xwayland");
        // Typed directly, the same text reaches the window too.
        settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });
        auto typed = clipboard::paste_text(" und 😀 ß", app);
        ASSERT_TRUE(typed) << typed.error().message();
        EXPECT_EQ(target.text_when(dictated + " und 😀 ß"), dictated + " und 😀 ß");
    }
}

// The desktop's other usual targets on wlroots, natively: a Qt text field, a Chromium page and a
// Firefox page, each with both methods and a text of several lines with umlauts, ß, € and emoji.
TEST_F(WaylandSessionTest, QtChromiumAndFirefoxTakePastedAndTypedTextWhole)
{
    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const name = display();
    auto const opened = open_sway_roads(app, name, [name] { return wayland::open_virtual_keyboard_simulator(name); });
    ASSERT_EQ(opened, "");
    // Firefox adds its name to the page's title.
    auto front_title = [&]() -> std::string {
        auto const active = app.windows->active_window();
        auto title = active ? app.windows->title(*active) : std::string();
        if (title.ends_with(kFirefoxTitleSuffix))
            title.resize(title.size() - std::string_view(kFirefoxTitleSuffix).size());
        return title;
    };

    std::string const pasted = "Grüße aus Köln 😀\nZeile 2: Straße € @ {x} | fertig";
    std::string const typed = "\ngetippt: Maß – „gut“ 😀\nletzte Zeile";
    auto const qt_out = m_session->shared_file("qt.txt");
    auto const profile = m_session->shared_file("chromium-profile");
    auto const page = write_title_page(*m_session);
    auto const firefox_profile = firefox_profile_folder(*m_session);
    struct Target {
        char const* name;
        char const* program;
        std::vector<std::string> arguments;
        // What the target holds now.
        std::function<std::string()> holds;
    };
    std::vector<Target> const targets {
        { "Qt", "/usr/bin/python3", { korvid::testing::source_dir() + "/tests/paste/qt_text_target.py", qt_out.string() },
            [&] { return std::filesystem::exists(qt_out) ? read_file(qt_out) : std::string(); } },
        // The page shows its field's text in its title, line breaks as \n, which the compositor tells.
        { "Chromium", "/usr/bin/chromium",
            { "--ozone-platform=wayland", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                "--user-data-dir=" + profile.string(),
                "--app=data:text/html;charset=utf-8,<title>bereit</title><textarea autofocus "
                "oninput='document.title=this.value.replace(/\\n/g,\"\\\\n\")'></textarea>" },
            [&] { return title_text(front_title()); } },
        // Firefox ESR, native on Wayland, with the same page from a file.
        { "Firefox", "/usr/bin/firefox-esr", { "--no-remote", "--new-instance", "--profile", firefox_profile.string(), "file://" + page.string() },
            [&] { return title_text(front_title()); } },
    };
    for (auto const& target : targets) {
        SCOPED_TRACE(target.name);
        auto child = m_session->spawn_client(target.program, target.arguments,
            { { "QT_QPA_PLATFORM", "wayland" }, { "MOZ_ENABLE_WAYLAND", "1" } });
        ASSERT_TRUE(child) << child.error().message();
        if (!eventually([&] { return front_title() == "bereit"; }, kLandBound)) {
            child->child->kill();
            std::string said;
            char buffer[4096];
            for (ssize_t got; (got = ::read(child->stderr_read.get(), buffer, sizeof buffer)) > 0;)
                said.append(buffer, static_cast<std::size_t>(got));
            FAIL() << "in front: " << front_title() << "; the target said: " << said;
        }
        std::string expected;
        for (auto [method, text] : { std::pair { settings::PasteMethod::CtrlV, pasted },
                 std::pair { settings::PasteMethod::Direct, typed } }) {
            settings::update_settings(store, [method](auto& s) { s.paste_method = method; });
            auto outcome = clipboard::paste_text(text, app);
            ASSERT_TRUE(outcome) << outcome.error().message();
            expected += text;
            std::vector<std::string> seen;
            EXPECT_TRUE(eventually([&] {
                auto now = target.holds();
                if (seen.empty() || seen.back() != now)
                    seen.push_back(now);
                return now == expected;
            }, kLandBound)) << settings::debug_name(method) << ": " << ::testing::PrintToString(seen);
        }
        (void)picture(target.name);
        child->child->kill();
        child->child->wait_for(10s);
        ASSERT_TRUE(eventually([&] { return front_title() != "bereit" && !front_title().starts_with("Gr"); }, kLandBound));
    }
}

// The user's hands are still on the shortcut's modifiers when the text goes out: the virtual
// keyboard's own modifier state is what the target sees with our keys, so no typed letter
// becomes a shortcut of the target (Ctrl+A, Ctrl+S), and the user's Ctrl is theirs again after.
TEST_F(WaylandSessionTest, KeysTypedWhileTheUserHoldsCtrlFireNoShortcut)
{
    TextTarget target(*m_session, "org.korvid.HeldCtrl");
    ASSERT_EQ(target.error(), "");
    auto keyboard = wayland::open_virtual_keyboard_simulator(display());
    ASSERT_TRUE(keyboard) << keyboard.error().message();
    ASSERT_TRUE(m_user_keyboard->key(XK_Control_L, platform::input::KeyDirection::Press));
    std::this_thread::sleep_for(150ms); // a person's hand, not a script's
    // The user's own a is Ctrl+A in the target (no letter lands): their Ctrl is really down.
    ASSERT_TRUE(m_user_keyboard->key(XK_a, platform::input::KeyDirection::Click));
    for (auto const* text : { U"as", U" Grüße", U" 😀" })
        ASSERT_TRUE((*keyboard)->text(text));
    ASSERT_TRUE((*keyboard)->key(XK_Return, platform::input::KeyDirection::Click));
    ASSERT_TRUE((*keyboard)->text(U"zv"));
    EXPECT_EQ(target.text_when("as Grüße 😀\nzv"), "as Grüße 😀\nzv");
    ASSERT_TRUE(m_user_keyboard->key(XK_Control_L, platform::input::KeyDirection::Release));
}

// A German user on sway: AltGr characters, umlauts and ß typed and pasted whole, with the
// user's layout switched between dictations (us, de, us, de), each after Korvid started. Their
// own key of the y place gives z in de, so the window reads their layout; after each text the
// window is handed back the layout the user has now, not the one Korvid met at its start.
TEST_F(XwaylandSessionTest, GermanLayoutTakesTypedAndPastedTextAcrossLayoutSwitches)
{
    // A German user's configuration names the layout for every keyboard; sway leaves the
    // keymaps of virtual keyboards (the user's here, and ours) as their clients set them.
    ASSERT_TRUE(m_session->command("input * xkb_layout de"));
    LayoutKeyboard user(display());
    ASSERT_TRUE(user.use("us"));
    ASSERT_TRUE(user.tap(42)); // Shift alone: the user's keyboard is the seat's now

    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const opened = open_sway_roads(app, display(), session_keyboard());
    ASSERT_EQ(opened, "");

    std::string const typed = "@ {x} | \u20ac ~ \\ [1] \u00e4\u00f6\u00fc\u00df \u00c4\u00d6\u00dc \u00b5 \u00b2\n";
    std::string const pasted = "Stra\u00dfe: {a|b} @ \u20ac5 ~ [\\] \u00dcbel \U0001F600\n";
    for (auto kind : { WindowKind::Native, WindowKind::Xwayland }) {
        SCOPED_TRACE(kind == WindowKind::Native ? "native window" : "Xwayland window");
        TextTarget target(*m_session, kind == WindowKind::Native ? "org.korvid.German" : "org.korvid.XGerman", kind);
        ASSERT_EQ(target.error(), "");
        std::string expected;
        for (auto const* layout : { "us", "de", "us", "de" }) {
            SCOPED_TRACE(layout);
            ASSERT_TRUE(user.use(layout));
            ASSERT_TRUE(user.tap(21)); // the key of the y place: z in de
            expected += std::string_view(layout) == "de" ? "z" : "y";
            ASSERT_EQ(target.text_when(expected), expected) << "the window does not read the user's layout";
            for (auto [method, text] : { std::pair { settings::PasteMethod::Direct, typed },
                     std::pair { settings::PasteMethod::CtrlV, pasted } }) {
                settings::update_settings(store, [method](auto& s) { s.paste_method = method; });
                auto outcome = clipboard::paste_text(text, app);
                ASSERT_TRUE(outcome) << outcome.error().message();
                expected += text;
                ASSERT_EQ(target.text_when(expected), expected);
            }
            EXPECT_EQ(first_level_of(announced_keymap(display()), 21), std::string_view(layout) == "de" ? XK_z : XK_y)
                << "the window was not handed back the user's layout " << layout;
        }
        (void)picture(kind == WindowKind::Native ? "german-native" : "german-xwayland");
    }
}

// Terminals on wlroots: no PRIMARY can be served from the background, so a clipboard paste uses
// the terminal's own chord, and typed lines keep their breaks.
TEST_F(WaylandSessionTest, TerminalsTakePastedAndTypedLinesWhole)
{
    struct Terminal {
        char const* name;
        char const* program;
        std::vector<std::string> (*arguments)(std::string const& title, std::string const& script);
    };
    Terminal const terminals[] = {
        { "foot", "/usr/bin/foot",
            [](std::string const& title, std::string const& script) {
                return std::vector<std::string> { "--title=" + title, "sh", script };
            } },
        // Without --no-remote, lxterminal hands its window to a running lxterminal of the same
        // user and display name (another case's session) and ends.
        { "lxterminal", "/usr/bin/lxterminal",
            [](std::string const& title, std::string const& script) {
                return std::vector<std::string> { "--no-remote", "--title=" + title, "-e", "sh " + script };
            } },
    };
    AssembledTextOutput output;
    auto& [folder, store, main, app] = output;
    auto const name = display();
    auto const opened = open_sway_roads(app, name, [name] { return wayland::open_virtual_keyboard_simulator(name); });
    ASSERT_EQ(opened, "");

    std::string const pasted = "Grüße aus Köln 😀\nZeile 2: Straße € @ {x} | fertig";
    std::string const typed = "\ngetippt: Maß 😀\nletzte Zeile";
    for (auto const& terminal : terminals) {
        SCOPED_TRACE(terminal.name);
        auto const received = m_session->shared_file(std::string(terminal.name) + ".txt");
        auto const script = m_session->shared_file(std::string(terminal.name) + ".sh");
        write_file(script, "stty -icanon -echo; exec cat > '" + received.string() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::all);
        auto const title = std::string("korvid-") + terminal.name;
        auto child = m_session->spawn_client(terminal.program, terminal.arguments(title, script.string()));
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(eventually([&] {
            auto const active = app.windows->active_window();
            return active && app.windows->title(*active) == title && std::filesystem::exists(received);
        }, kProgramStartBound)) << "the terminal never came to the front; in front: "
                         << [&] { auto const active = app.windows->active_window(); return active ? app.windows->title(*active) : std::string("nothing"); }()
                         << "; its shell " << (std::filesystem::exists(received) ? "ran" : "never ran") << "; the terminal " << program_state(*child);
        ASSERT_TRUE(app_context::foreground_is_terminal(app));

        settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::CtrlV; });
        auto outcome = clipboard::paste_text(pasted, app);
        ASSERT_TRUE(outcome) << outcome.error().message();
        settings::update_settings(store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });
        outcome = clipboard::paste_text(typed, app);
        ASSERT_TRUE(outcome) << outcome.error().message();
        auto const expected = pasted + typed;
        EXPECT_TRUE(eventually([&] { return read_file(received) == expected; }, kLandBound)) << read_file(received);
        (void)picture(terminal.name);
        child->child->kill();
        child->child->wait_for(10s);
    }
}

TEST_F(WaylandSessionTest, ClipboardSnapshotOwnAndClear)
{
    auto service = wayland::start_data_control_clipboard({ .display = display() });
    ASSERT_TRUE(service) << service.error().message();
    auto& clipboard = **service;
    auto const before = clipboard.sequence_number();

    auto empty = clipboard.read_all({});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(clipboard.read_text());

    // A real peer's content, every type of it.
    auto copier = m_session->spawn_client("/usr/bin/wl-copy", { "--foreground", "--type", "image/png" });
    ASSERT_TRUE(copier) << copier.error().message();
    std::string const image(70000, '\x89');
    ASSERT_EQ(::write(copier->stdin_write.get(), image.data(), image.size()), static_cast<ssize_t>(image.size()));
    copier->stdin_write.reset();
    ASSERT_TRUE(eventually([&] { return clipboard.sequence_number() != before; }, kLandBound));
    auto snapshot = clipboard.read_all({});
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    ASSERT_EQ(snapshot->size(), 1u);
    EXPECT_EQ(snapshot->front().target, "image/png");
    EXPECT_EQ(snapshot->front().data.size(), image.size());
    auto limited = clipboard.read_all({ .max_bytes = 1000 });
    ASSERT_TRUE(limited);
    EXPECT_TRUE(limited->empty()) << "a type over the limit is left out";

    // Ours, with the exclusion markers and a text rendered on request.
    int requests = 0;
    bool lost = false;
    platform::clipboard::ClipboardOffer offer;
    offer.formats = clipboard::privacy_formats();
    offer.render_text = [] { return std::string("geheim 😀\nzwei"); };
    offer.on_text_request = [&] { ++requests; };
    offer.on_lost = [&] { lost = true; };
    auto const before_own = clipboard.sequence_number();
    ASSERT_TRUE(clipboard.own(std::move(offer)));
    EXPECT_GT(clipboard.sequence_number(), before_own) << "our own change is counted before own() returns";
    auto text = m_session->run_client("/usr/bin/wl-paste", { "--no-newline" });
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "geheim 😀\nzwei");
    EXPECT_EQ(requests, 1);
    auto own_text = clipboard.read_text();
    ASSERT_TRUE(own_text) << own_text.error().message();
    EXPECT_EQ(*own_text, "geheim 😀\nzwei");

    // The snapshot goes back as it was.
    ASSERT_TRUE(clipboard.own({ .formats = *snapshot }));
    EXPECT_TRUE(lost);
    auto restored = m_session->run_client("/usr/bin/wl-paste", { "--type", "image/png" });
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, image);

    ASSERT_TRUE(clipboard.clear());
    auto cleared = m_session->run_client("/usr/bin/wl-paste", { "--list-types" });
    EXPECT_FALSE(cleared) << "the clipboard is empty after clear()";
}

// A reader that asks for the text and takes it in its own time, as a loaded program does (GTK
// drops a read under way when the clipboard changes): the text counts as taken only once the
// reader holds every byte, and the user's content goes back only after that.
TEST_F(WaylandSessionTest, PastedTextIsTakenOnlyOnceTheReaderHasEveryByte)
{
    auto service = wayland::start_data_control_clipboard({ .display = display() });
    ASSERT_TRUE(service) << service.error().message();
    auto& clipboard = **service;
    // More than the pipes between us and the reader's file hold while it waits.
    std::string const text(300 * 1024, 'k');
    auto const gate = m_session->shared_file("reader-may-read");
    std::atomic<bool> asked = false, taken = false, taken_before_the_gate = false;
    platform::clipboard::ClipboardOffer offer;
    offer.render_text = [&] { return text; };
    offer.on_text_request = [&] { asked = true; };
    offer.on_text_taken = [&] {
        taken_before_the_gate = !std::filesystem::exists(gate);
        taken = true;
    };
    ASSERT_TRUE(clipboard.own(std::move(offer)));

    auto const received = m_session->shared_file("reader-received.txt");
    auto reader = m_session->spawn_client("/bin/sh", { "-c",
        "wl-paste --no-newline | { while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; cat > '" + received.string() + "'; }" });
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_TRUE(eventually([&] { return asked.load(); }, kLandBound)) << "the reader did not ask";
    // The user's content goes back meanwhile, as a paste gives it back once the reads went quiet.
    std::atomic<bool> taken_when_given_back = false;
    std::thread user([&] {
        (void)clipboard.own({ .formats = { { .target = "text/plain;charset=utf-8", .data = { 'u' } } } });
        taken_when_given_back = taken.load();
    });
    write_file(gate, "");
    EXPECT_TRUE(eventually([&] { return taken.load(); }, kLandBound)) << "the reader's read never counted as taken";
    user.join();
    EXPECT_FALSE(taken_before_the_gate) << "taken while the reader held back";
    EXPECT_TRUE(taken_when_given_back) << "the user's content went back before the reader had the text";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(received) && read_file(received) == text; }, kLandBound))
        << "the reader got " << (std::filesystem::exists(received) ? read_file(received).size() : 0) << " bytes";
    EXPECT_TRUE(reader->child->wait_for(kLandBound));
}

TEST_F(WaylandSessionTest, ForegroundApplicationAndActivation)
{
    auto windows = wayland::open_foreign_toplevel_window_system(display());
    ASSERT_TRUE(windows) << windows.error().message();
    auto& system = **windows;
    EXPECT_FALSE(system.active_window());

    TextTarget first(*m_session, "org.korvid.First");
    ASSERT_EQ(first.error(), "");
    auto const first_window = system.active_window();
    ASSERT_TRUE(first_window);
    EXPECT_EQ(system.application_id(*first_window), "org.korvid.First");
    EXPECT_EQ(system.title(*first_window), "Korvid text target");
    EXPECT_EQ(system.focused_control(*first_window), first_window);
    EXPECT_FALSE(system.process_id(*first_window));

    TextTarget second(*m_session, "org.korvid.Second");
    ASSERT_EQ(second.error(), "");
    ASSERT_TRUE(eventually([&] { auto a = system.active_window(); return a && a != first_window; }, kLandBound));
    auto const second_window = *system.active_window();
    EXPECT_EQ(system.application_id(second_window), "org.korvid.Second");
    EXPECT_TRUE(system.exists(*first_window));
    EXPECT_FALSE(system.is_minimised(*first_window));

    system.request_activation(*first_window);
    EXPECT_TRUE(eventually([&] { return system.active_window() == first_window; }, kLandBound));
    // Typing now reaches the window brought back.
    ASSERT_TRUE(m_user_keyboard->text(U"zurück"));
    EXPECT_EQ(first.text_when("zurück"), "zurück");
    EXPECT_EQ(second.text(), "");
}

TEST_F(WaylandSessionTest, LayersFollowTheCapabilityRecord)
{
    auto probed = wayland::probe_wayland(display(), false);
    ASSERT_TRUE(probed) << probed.error().message();
    TextTarget target(*m_session, "org.korvid.Styled");
    ASSERT_EQ(target.error(), "");

    auto input = wayland::open_session_input(*probed);
    ASSERT_TRUE(input) << input.error().message();
    ASSERT_TRUE((*input)->text(U"ä"));
    EXPECT_EQ(target.text_when("ä"), "ä");
    auto clipboard = wayland::start_session_clipboard(*probed);
    ASSERT_TRUE(clipboard) << clipboard.error().message();
    ASSERT_TRUE((*clipboard)->write_text("über"));
    EXPECT_EQ(m_session->run_client("/usr/bin/wl-paste", { "--no-newline" }).value_or(""), "über");

    // The per-application styles see the app_id and the title.
    clipboard::TextOutput output;
    auto windows = wayland::open_session_window_system(*probed);
    ASSERT_TRUE(windows) << windows.error().message();
    output.windows = std::move(windows).value();
    auto const context = app_context::foreground_app(output);
    EXPECT_EQ(context.process_name, "org.korvid.Styled");
    EXPECT_EQ(context.window_title, "Korvid text target");

    // A Wayland session never falls back to X11: what the compositor lacks is named.
    struct Case {
        std::uint32_t wayland::Capabilities::*absent;
        char const* named;
    };
    Case const missing[] = {
        { &wayland::Capabilities::virtual_keyboard, "zwp_virtual_keyboard_manager_v1" },
        { &wayland::Capabilities::data_control, "zwlr_data_control_manager_v1" },
    };
    for (auto const& c : missing) {
        auto without = *probed;
        without.*c.absent = 0;
        auto const failure = c.absent == &wayland::Capabilities::virtual_keyboard
            ? wayland::open_session_input(without).error().message()
            : wayland::start_session_clipboard(without).error().message();
        EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
    }
    // Where no window is told (GNOME, KDE for ordinary clients), text still goes out, the
    // default style applies, and the log says so once.
    LogCapture captured({ .target = "korvid_app_lib::session" });
    auto without = *probed;
    without.foreign_toplevel = 0;
    for (int opened = 0; opened < 2; ++opened) {
        auto unknown = wayland::open_session_window_system(without);
        ASSERT_TRUE(unknown) << unknown.error().message();
        EXPECT_FALSE((*unknown)->active_window());
        clipboard::TextOutput blind;
        blind.windows = std::move(unknown).value();
        auto const nobody = app_context::foreground_app(blind);
        EXPECT_EQ(nobody.process_name, "");
        EXPECT_EQ(cleanup::match_app_rule_category({ nobody.process_name, nobody.window_title }, {}), settings::AppCategory::Other);
    }
    EXPECT_EQ(captured.count("This desktop does not tell which application is active: the default style applies"), 1)
        << captured.all_text();
}

// A portal front end on the private session bus that offers RemoteDesktop at version 2 and
// nothing else, the way the portal publishes each interface's version as a property.
class StandInPortal {
public:
    StandInPortal()
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_state != State::Starting; });
    }
    ~StandInPortal()
    {
        if (m_loop)
            g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool serving() const { return m_state == State::Serving; }

private:
    enum class State { Starting, Serving, Failed };

    void serve()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.portal.RemoteDesktop'>"
            "<property name='version' type='u' access='read'/></interface></node>",
            nullptr);
        static GDBusInterfaceVTable const vtable { nullptr,
            [](GDBusConnection*, char const*, char const*, char const*, char const*, GError**, gpointer) -> GVariant* {
                return g_variant_new_uint32(2);
            },
            nullptr, {} };
        bool ok = bus && node
            && g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, nullptr, nullptr, nullptr) > 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // 1: the primary owner; any other answer means another program holds the name.
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            ok = answer == 1;
        }
        m_loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(m_mutex);
            m_state = ok ? State::Serving : State::Failed;
        }
        m_ready.notify_all();
        if (ok)
            g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        if (node)
            g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_clear_error(&error);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::atomic<State> m_state { State::Starting };
    GMainLoop* m_loop { nullptr };
};

// A session bus of the test's own that starts no service, so a portal the machine has
// installed stays out. Its address becomes this process's session bus, before anything here
// uses one (GIO keeps the first it connects to).
class BusWithoutServices {
public:
    BusWithoutServices()
    {
        write_file(m_dir / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" + (m_dir / "bus").string() + "</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
        auto daemon = platform::process::spawn(
            { "/usr/bin/dbus-daemon", { "--nofork", "--config-file=" + (m_dir / "bus.conf").string() }, {} });
        if (!daemon) {
            m_problem = "dbus-daemon did not start: " + daemon.error().message();
            return;
        }
        m_daemon = std::move(daemon).value();
        if (!eventually([&] { return std::filesystem::exists(m_dir / "bus"); }, std::chrono::seconds(60))) {
            m_problem = "the private bus did not open its socket within 60 s";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_dir / "bus").string()).c_str(), 1);
    }
    ~BusWithoutServices()
    {
        if (m_daemon.child) {
            m_daemon.child->kill();
            m_daemon.child->wait_for(std::chrono::seconds(10));
        }
    }
    std::string const& problem() const { return m_problem; }

private:
    TempDir m_dir;
    platform::process::SpawnedChild m_daemon;
    std::string m_problem;
};

TEST_F(WaylandSessionTest, PortalVersionsJoinTheRecord)
{
    BusWithoutServices bus;
    ASSERT_EQ(bus.problem(), "");
    auto without = wayland::probe_wayland(display(), true);
    ASSERT_TRUE(without) << without.error().message();
    EXPECT_EQ(without->portal_remote_desktop, 0u) << "no portal runs on the test bus";

    StandInPortal portal;
    ASSERT_TRUE(portal.serving()) << "the stand-in portal could not take its name on the session bus";
    auto with = wayland::probe_wayland(display(), true);
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_EQ(with->portal_remote_desktop, 2u);
    EXPECT_EQ(with->portal_global_shortcuts, 0u);
    auto const line = wayland::describe(*with);
    EXPECT_NE(line.find("org.freedesktop.portal.RemoteDesktop v2"), std::string::npos) << line;
}

}
}
