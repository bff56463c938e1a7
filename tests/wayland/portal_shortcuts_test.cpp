// The shortcut implementation on the desktop's GlobalShortcuts portal, through the real
// xdg-desktop-portal front end with our test back end behind it (on mutter): the desktop is asked
// to bind once at start and again only when a binding changes, never for a dictation, since each
// binding may open the desktop's settings and take the focus away from the dictated text.

#include "actions/start_context.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "shell/global_shortcut.hpp"
#include "shortcut/commands.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/shortcut_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "utils/main_thread.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace korvid::testing {
namespace {

namespace wayland = platform::wayland;
using namespace std::chrono_literals;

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

class PortalShortcuts : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto session = DesktopSession::start({ Compositor::Mutter, PortalBackend::Test });
        ASSERT_TRUE(session) << session.error().message();
        m_session = std::move(session).value();
        m_memory.install();
        call("SetAnswer", g_variant_new("(s)", "grant"));
    }

    void TearDown() override
    {
        if (HasFailure() && m_session)
            ADD_FAILURE() << "session: " << m_session->output();
    }

    GVariant* call(char const* method, GVariant* parameters = nullptr)
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.impl.portal.desktop.korvidtest",
            "/org/freedesktop/portal/desktop", "org.korvid.TestPortal", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        g_object_unref(bus);
        EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
        g_clear_error(&error);
        if (reply && std::string_view(method) != "Events") {
            g_variant_unref(reply);
            return nullptr;
        }
        return reply;
    }

    // The key of `id` goes down, is held as a hand holds it, and comes up.
    void press(std::string const& id, std::chrono::milliseconds held = 120ms)
    {
        call("Activate", g_variant_new("(s)", id.c_str()));
        std::this_thread::sleep_for(held);
        call("Deactivate", g_variant_new("(s)", id.c_str()));
    }

    // Every set the desktop was asked to bind, as "id=preferred trigger" joined by commas.
    std::vector<std::string> binds()
    {
        std::vector<std::string> out;
        if (GVariant* reply = call("Events")) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(as)", &iter);
            char const* event = nullptr;
            while (g_variant_iter_next(iter, "&s", &event))
                if (std::string_view(event).starts_with("bind "))
                    out.emplace_back(event + 5);
            g_variant_iter_free(iter);
            g_variant_unref(reply);
        }
        return out;
    }

    std::unique_ptr<DesktopSession> m_session;
    Memory m_memory;
};

std::vector<std::string> presses_and_releases(ShortcutHarness& harness)
{
    std::vector<std::string> got;
    for (auto const& input : harness.inputs())
        got.push_back((input.is_pressed ? "press " : "release ") + input.binding_id + " " + input.hotkey_string);
    return got;
}

TEST_F(PortalShortcuts, BoundOnceAtStartAndAgainOnlyWhenABindingChanges)
{
    utils::MainLoopThread main;
    ShortcutHarness harness([](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Shell; });
    auto service = wayland::open_portal_global_shortcuts(main.main());
    ASSERT_TRUE(service) << service.error().message();
    harness.app->shell_shortcuts = service->get();

    shortcut::initialize_shortcuts(*harness.app);
    // One set with the cancel key in it; a bare Escape held for the whole session would reach
    // no application, so the desktop gets it without a trigger of its own.
    EXPECT_EQ(binds(), (std::vector<std::string> { "Ctrl+Alt+Space=CTRL+ALT+space,Ctrl+Space=CTRL+space,Escape=" }));

    // Dictations register the cancel key and give it up again: the desktop is not asked.
    for (int dictation = 0; dictation < 3; ++dictation) {
        SCOPED_TRACE(dictation);
        harness.recording = true;
        actions::start_context().CANCEL_SHORTCUT_WANTED.store(true);
        shortcut::register_cancel_shortcut(*harness.app);
        press("Escape");
        EXPECT_TRUE(eventually([&] { return harness.cancel_action.calls().size() == std::size_t(dictation + 1); }, 10s))
            << "the cancel key did not cancel while a dictation recorded";
        actions::start_context().CANCEL_SHORTCUT_WANTED.store(false);
        shortcut::register_cancel_shortcut(*harness.app);
        harness.recording = false;
    }
    // Given up, the cancel key is no longer heard.
    press("Escape");
    EXPECT_FALSE(eventually([&] { return harness.cancel_action.calls().size() > 3; }, 500ms));
    EXPECT_EQ(binds().size(), 1u);

    press("Ctrl+Space");
    EXPECT_EQ(presses_and_releases(harness), (std::vector<std::string> { "press transcribe Ctrl+Space", "release transcribe Ctrl+Space" }));

    // Another key for dictation: bound again once, without the old key.
    auto changed = shortcut::change_binding(*harness.app, "transcribe", "ctrl+shift+k");
    ASSERT_TRUE(changed && changed->success) << (changed ? changed->error.value_or("") : changed.error().message());
    auto const after = binds();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "Ctrl+Alt+Space=CTRL+ALT+space,Ctrl+Shift+K=CTRL+SHIFT+k,Escape=");
    press("Ctrl+Space");
    press("Ctrl+Shift+K");
    EXPECT_EQ(presses_and_releases(harness), (std::vector<std::string> { "press transcribe Ctrl+Shift+K", "release transcribe Ctrl+Shift+K" }));

    // Suspended and resumed (a key being recorded on the page): nothing new for the desktop.
    shortcut::suspend_all_shortcuts(*harness.app);
    shortcut::resume_all_shortcuts(*harness.app);
    EXPECT_EQ(binds().size(), 2u);
}

// Switching to the desktop's shortcuts asks it once for the whole set; a new cancel key is bound
// when it is chosen, so that a dictation registering it asks the desktop nothing; and a session
// the desktop ends (its shortcut service restarted) is bound anew, so the keys are heard again.
TEST_F(PortalShortcuts, ASwitchANewCancelKeyAndAClosedSessionEachBindTheWholeSetOnce)
{
    utils::MainLoopThread main;
    ShortcutHarness harness([](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::None; });
    auto service = wayland::open_portal_global_shortcuts(main.main());
    ASSERT_TRUE(service) << service.error().message();
    harness.app->shell_shortcuts = service->get();
    shortcut::initialize_shortcuts(*harness.app);
    EXPECT_TRUE(binds().empty());

    auto switched = shortcut::change_keyboard_implementation_setting(*harness.app, "shell");
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(binds(), (std::vector<std::string> { "Ctrl+Alt+Space=CTRL+ALT+space,Ctrl+Space=CTRL+space,Escape=" }));

    auto changed = shortcut::change_binding(*harness.app, "cancel", "ctrl+alt+c");
    ASSERT_TRUE(changed && changed->success) << (changed ? changed->error.value_or("") : changed.error().message());
    auto after = binds();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "Ctrl+Alt+Space=CTRL+ALT+space,Ctrl+Space=CTRL+space,Ctrl+Alt+C=CTRL+ALT+c");
    harness.recording = true;
    actions::start_context().CANCEL_SHORTCUT_WANTED.store(true);
    shortcut::register_cancel_shortcut(*harness.app);
    press("Ctrl+Alt+C");
    EXPECT_TRUE(eventually([&] { return harness.cancel_action.calls().size() == 1; }, 10s)) << "the new cancel key did not cancel";
    actions::start_context().CANCEL_SHORTCUT_WANTED.store(false);
    shortcut::register_cancel_shortcut(*harness.app);
    harness.recording = false;
    EXPECT_EQ(binds().size(), 2u) << "the dictation asked the desktop";
    (void)harness.inputs();

    call("CloseShortcutSession");
    EXPECT_TRUE(eventually([&] { return binds().size() == 3; }, 30s)) << "the closed session was not bound again";
    after = binds();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2], after[1]);
    press("Ctrl+Space");
    EXPECT_EQ(presses_and_releases(harness), (std::vector<std::string> { "press transcribe Ctrl+Space", "release transcribe Ctrl+Space" }));
}

TEST_F(PortalShortcuts, ADesktopThatRefusesTheStartSetLeavesNothingRegistered)
{
    utils::MainLoopThread main;
    ShortcutHarness harness([](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Shell; });
    auto service = wayland::open_portal_global_shortcuts(main.main());
    ASSERT_TRUE(service) << service.error().message();
    harness.app->shell_shortcuts = service->get();
    call("SetAnswer", g_variant_new("(s)", "refuse"));
    shortcut::initialize_shortcuts(*harness.app);
    auto const transcribe = (*service)->parse("ctrl+space");
    ASSERT_TRUE(transcribe);
    EXPECT_FALSE((*service)->is_registered(*transcribe)) << "a registration the desktop refused is not held";
    // Asked again when the user tries another key, and granted then.
    call("SetAnswer", g_variant_new("(s)", "grant"));
    auto changed = shortcut::change_binding(*harness.app, "transcribe", "ctrl+shift+k");
    ASSERT_TRUE(changed && changed->success) << (changed ? changed->error.value_or("") : changed.error().message());
    EXPECT_EQ(binds().back(), "Ctrl+Shift+K=CTRL+SHIFT+k,Escape=");

    // A desktop that grants the request and binds none of the keys: no key would ever be heard,
    // so the registration fails and says so.
    call("SetAnswer", g_variant_new("(s)", "bind none"));
    auto other = shortcut::change_binding(*harness.app, "korvid_command", "ctrl+alt+j");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->success);
    EXPECT_EQ(other->error.value_or(""), "Failed to register shortcut: Couldn't register shortcut 'ctrl+alt+j': The desktop bound none of the shortcuts");
}

}
}
