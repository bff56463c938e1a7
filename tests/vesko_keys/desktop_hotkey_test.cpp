// The key listener on a desktop as people have it: openbox with its own key bindings (it holds
// Alt+Space for its window menu) and a real xterm in front, which must never see a byte of a
// hotkey however it is pressed.

#include <gtest/gtest.h>

#include "vesko-keys/manager/hotkey_manager.hpp"

#include "paste/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "vesko_keys/x_keyboard.hpp"

#include <thread>

using namespace vesko::keys;
using namespace korvid::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartBound = 60s;

HotkeyEvent pressed(std::uint32_t id) { return { HotkeyId { id }, HotkeyState::Pressed }; }
HotkeyEvent released(std::uint32_t id) { return { HotkeyId { id }, HotkeyState::Released }; }

class DesktopHotkeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = XServer::start({ .window_manager = true });
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(*server);
        keyboard = std::make_unique<XTestKeyboard>(m_server->display());
        ASSERT_TRUE(keyboard->connected());
        ListenerOptions options;
        options.display = m_server->display();
        auto created = HotkeyManager::create(options);
        ASSERT_TRUE(created) << created.error().message();
        manager = std::move(*created);
    }

    std::vector<HotkeyEvent> drain(std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<HotkeyEvent> events;
        while (auto e = manager->recv_until(std::chrono::steady_clock::now() + quiet))
            events.push_back(*e);
        return events;
    }

    std::unique_ptr<XServer> m_server;
    std::unique_ptr<XTestKeyboard> keyboard;
    std::unique_ptr<HotkeyManager> manager;
    TempDir m_dir;
};

TEST_F(DesktopHotkeys, AHoldATapAndAToggleNeverReachTheTerminalInFront)
{
    auto id = manager->register_hotkey(*parse_hotkey("ctrl+space"));
    ASSERT_TRUE(id);
    EXPECT_FALSE(manager->is_taken(*parse_hotkey("ctrl+space")));

    auto const out = m_dir / "xterm-received";
    auto const& xterm = terminals().front();
    auto term = start_terminal(m_server->display(), xterm, m_dir.path(),
        "stty raw -echo; exec cat > " + out.string() + "\n");
    ASSERT_TRUE(term) << term.error().message();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, kStartBound));
    ASSERT_TRUE((*term)->activate());

    auto hold = [&](std::chrono::milliseconds how_long, bool lock_keys) {
        if (lock_keys)
            keyboard->chord({ XK_Num_Lock });
        keyboard->press(XK_Control_L);
        keyboard->press(XK_space);
        keyboard->sync();
        std::this_thread::sleep_for(how_long); // the user's hand, auto-repeat included
        keyboard->release(XK_space);
        keyboard->release(XK_Control_L);
        if (lock_keys)
            keyboard->chord({ XK_Num_Lock });
        keyboard->sync();
    };
    hold(100ms, false);  // a tap
    hold(2000ms, false); // a hold past the auto-repeat delay
    hold(100ms, true);   // a toggle: two taps, the second with Num Lock on
    hold(100ms, false);
    EXPECT_EQ(drain(), (std::vector { pressed(0), released(0), pressed(0), released(0), pressed(0), released(0),
                           pressed(0), released(0) }));

    // The terminal handles keys in order: once the next key has arrived, so would any byte of
    // the hotkey have.
    keyboard->chord({ XK_z });
    EXPECT_TRUE(eventually([&] { return !read_file(out).empty(); }, kStartBound));
    EXPECT_EQ(read_file(out), "z");
}

TEST_F(DesktopHotkeys, ACombinationTheWindowManagerHoldsIsReportedAndOthersOnTheSameKeyWork)
{
    auto const alt_space = *parse_hotkey("alt+space");
    auto const ctrl_space = *parse_hotkey("ctrl+space");
    ASSERT_TRUE(manager->register_hotkey(alt_space));
    ASSERT_TRUE(manager->register_hotkey(ctrl_space));
    EXPECT_TRUE(manager->is_taken(alt_space));
    EXPECT_FALSE(manager->is_taken(ctrl_space));

    // The held one still fires, from the raw events, while the window manager gets its keys.
    keyboard->chord({ XK_Alt_L, XK_space });
    keyboard->chord({ XK_Escape }); // closes the window manager's menu again
    keyboard->chord({ XK_Control_L, XK_space });
    EXPECT_EQ(drain(), (std::vector { pressed(0), released(0), pressed(1), released(1) }));
}

}
