// The logind watcher against a private message bus that stands in for the system bus, with the
// test owning logind's name and sending its signals.

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "vesko-keys/listener/session_watcher.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <vector>

using namespace vesko::keys;
using korvid::testing::eventually;

namespace {

// Starts a fresh bus for the test and connects to it as logind. The steps build on each other:
// bus, address in the environment, connection, name.
class PrivateSystemBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        char const* address = g_test_dbus_get_bus_address(m_bus);
        ASSERT_TRUE(address) << "the private dbus-daemon did not start";
        // Has to be set before the watcher is created, since GLib reads the system bus address
        // from here when it connects.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        // Drops the session id of the login the tests run in, so that it cannot influence the
        // result.
        unsetenv("XDG_SESSION_ID");
        GError* error = nullptr;
        m_logind = g_dbus_connection_new_for_address_sync(address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(m_logind) << (error ? error->message : "");
        // Owning the name makes signals from this connection count as logind's for a subscriber
        // that filters by sender.
        GVariant* reply = g_dbus_connection_call_sync(m_logind, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_TRUE(reply) << (error ? error->message : "");
        g_variant_unref(reply);
    }

    // GoogleTest calls this even when an assertion in SetUp failed, so the connection may still be
    // null.
    void TearDown() override
    {
        if (m_logind)
            g_object_unref(m_logind);
        g_test_dbus_down(m_bus);
        g_object_unref(m_bus);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // Broadcasts the signal, as no destination is given, and flushes so that it has left the
    // connection on return.
    void emit(char const* path, char const* interface, char const* signal, GVariant* parameters)
    {
        GError* error = nullptr;
        ASSERT_TRUE(g_dbus_connection_emit_signal(m_logind, nullptr, path, interface, signal, parameters, &error))
            << (error ? error->message : "");
        g_dbus_connection_flush_sync(m_logind, nullptr, nullptr);
    }

    GTestDBus* m_bus { nullptr };
    GDBusConnection* m_logind { nullptr };
};

}

TEST_F(PrivateSystemBus, LogindSignalsBecomeSessionChanges)
{
    auto watcher = logind_session_watcher();
    ASSERT_TRUE(watcher);
    std::mutex mutex;
    std::vector<SessionChange> seen;
    watcher->set_callback([&](SessionChange change) {
        std::lock_guard lock(mutex);
        seen.push_back(change);
    });
    // Holds the lock only for the reading, so the callback can add changes between two polls.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    // Going to sleep is not reported; waking up is.
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
    emit("/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session", "Lock", nullptr);
    emit("/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session", "Unlock", nullptr);
    // Four signals make three changes. Had going to sleep been reported too, the exact comparison
    // below would fail on the extra entry.
    ASSERT_TRUE(eventually([&] { return count() >= 3; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector { SessionChange::Resumed, SessionChange::Locked, SessionChange::Unlocked }));
}

TEST(LogindWatcher, NoSystemBusMeansNoWatcher)
{
    // Nothing listens at this path, so connecting fails and the watcher comes back empty.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvid-test-bus", 1);
    EXPECT_FALSE(logind_session_watcher());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
