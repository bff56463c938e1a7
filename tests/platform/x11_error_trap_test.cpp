// The process's one X error trap, shared by the platform layers and the key hooks, against a real
// X server: each error reaches the trap that sent the failed request, whichever thread reads it.

#include "platform/input/x11_connection.hpp"
#include "support/x_server.hpp"

#include <X11/Xproto.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvid::testing {
namespace {

namespace x11 = platform::x11;

// A window id that names no window: the X server refuses every request on it.
constexpr Window kNoWindow = 0x3fffff;

std::vector<x11::XErrorRecord> g_strays;
void keep_stray(x11::XErrorRecord const& error) { g_strays.push_back(error); }

class XErrorTrap : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error().message();
        m_server = std::move(server).value();
        auto display = x11::open_display(m_server->display());
        ASSERT_TRUE(display) << display.error().message();
        m_display = std::move(display).value();
        g_strays.clear();
    }

    Display* display() const { return m_display.get(); }

    std::unique_ptr<XServer> m_server;
    x11::DisplayPtr m_display;
};

TEST_F(XErrorTrap, EachRefusedRequestIsTheTrapsWithItsCodeAndSerial)
{
    struct Case {
        char const* name;
        std::function<void(Display*)> request;
        unsigned char error_code;
        unsigned char request_code;
    };
    Case const cases[] = {
        { "map a missing window", [](Display* d) { XMapWindow(d, kNoWindow); }, BadWindow, X_MapWindow },
        { "name a missing atom", [](Display* d) { XFree(XGetAtomName(d, Atom(0x7fffff))); }, BadAtom, X_GetAtomName },
        { "select on a missing window", [](Display* d) { XSelectInput(d, kNoWindow, KeyPressMask); }, BadWindow,
            X_ChangeWindowAttributes },
    };
    for (auto const& c : cases) {
        x11::ErrorTrap trap(display());
        unsigned long const serial = XNextRequest(display());
        c.request(display());
        auto const errors = trap.finish();
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].error_code, c.error_code) << c.name;
        EXPECT_EQ(errors[0].request_code, c.request_code) << c.name;
        EXPECT_EQ(errors[0].serial, serial) << c.name;
    }
    x11::ErrorTrap quiet(display());
    XSync(display(), False);
    EXPECT_FALSE(quiet.sync_failed());
    EXPECT_EQ(quiet.error_code(), 0);
}

// A request sent before a trap opened is not the trap's; nested traps keep their own; the
// connection's stray sink hears the rest, and the process goes on.
TEST_F(XErrorTrap, NestedTrapsAndRequestsOutsideEveryTrap)
{
    x11::adopt_connection(display(), keep_stray);
    XMapWindow(display(), kNoWindow); // before any trap, not yet answered
    {
        x11::ErrorTrap outer(display());
        XUnmapWindow(display(), kNoWindow);
        {
            x11::ErrorTrap inner(display());
            XDestroyWindow(display(), kNoWindow);
            auto const errors = inner.finish();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].request_code, X_DestroyWindow);
        }
        XRaiseWindow(display(), kNoWindow);
        auto const errors = outer.finish();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].request_code, X_UnmapWindow);
        EXPECT_EQ(errors[1].request_code, X_ConfigureWindow);
    }
    ASSERT_EQ(g_strays.size(), 1u);
    EXPECT_EQ(g_strays[0].request_code, X_MapWindow);

    XLowerWindow(display(), kNoWindow); // after every trap
    XSync(display(), False);
    ASSERT_EQ(g_strays.size(), 2u);
    EXPECT_EQ(g_strays[1].request_code, X_ConfigureWindow);
}

// The key hooks grab on one thread while another reads the connection's events: the error of a
// grab reaches its trap even when the reading thread is the one that receives it.
TEST_F(XErrorTrap, AnErrorReadByAnotherThreadReachesItsTrap)
{
    x11::ErrorTrap trap(display());
    XMapWindow(display(), kNoWindow);
    std::thread reader([d = display()] { XSync(d, False); });
    reader.join();
    EXPECT_EQ(trap.error_code(), BadWindow) << "without a sync of its own, the trap already holds it";
    EXPECT_TRUE(trap.sync_failed());
}

}
}
