// The credential store against a real gnome-keyring on a private session bus, in the states
// users meet: an unlocked login collection, a keyring that holds no collection at all (a fresh
// one: storing creates the default collection, the keyring's prompter asks for its password,
// which this test types on a private X server), and no Secret Service at all (keys last for the
// run and the store says so). Each client is a process of its own, as Korvid is.

#include "support/build_paths.hpp"
#include "platform/input/x11_connection.hpp"
#include "platform/process/process.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

// Xlib's macros (None, Status, ...) come after gtest, which has names of its own like them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace process = korvid::platform::process;

namespace {

constexpr char kPassword[] = "korvid-test-keyring";
constexpr auto kStartBound = 60s;

enum class State { LoginCollection, NoCollection, SessionOnly, NoService };

// SessionOnly: the keyring runs, but with no login collection and no prompter to make or unlock
// one, as on a desktop without a login keyring: only its session collection, which ends with it.
// A private session bus without the system's service files, so nothing starts a keyring by
// itself; only the keyring's prompter can be started, where a state asks for it.
class Session {
public:
    explicit Session(State state, std::string display = {})
        : m_state(state)
        , m_display(std::move(display))
    {
        std::filesystem::create_directories(m_home / "services");
        std::filesystem::create_directories(m_home / "run");
        ::chmod((m_home / "run").c_str(), 0700);
        if (state == State::NoCollection) {
            korvid::testing::write_file(m_home / "services" / "org.gnome.keyring.SystemPrompter.service",
                "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/usr/libexec/gcr-prompter\n");
        }
        korvid::testing::write_file(m_home / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" + (m_home / "bus").string() + "</listen>"
            "<servicedir>" + (m_home / "services").string() + "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    }

    // The environment of every process of this session (the bus starts the prompter with it).
    std::map<std::string, std::string> environment() const
    {
        std::map<std::string, std::string> env {
            { "HOME", m_home.path().string() },
            { "XDG_DATA_HOME", (m_home / "data").string() },
            { "XDG_RUNTIME_DIR", (m_home / "run").string() },
            { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_home / "bus").string() },
            { "PATH", "/usr/bin:/bin" },
            { "LANG", "C.UTF-8" },
        };
        if (!m_display.empty())
            env["DISPLAY"] = m_display;
        return env;
    }

    std::string start_bus()
    {
        auto bus = process::spawn({ "/usr/bin/dbus-daemon", { "--nofork", "--config-file=" + (m_home / "bus.conf").string() },
            pairs() });
        if (!bus)
            return "dbus-daemon did not start: " + bus.error().message();
        m_bus = std::move(bus).value();
        if (!korvid::testing::eventually([&] { return std::filesystem::exists(m_home / "bus"); }, kStartBound))
            return "the private bus did not open its socket";
        return {};
    }

    // Starts gnome-keyring's Secret Service; `unlock` gives it the login password, which makes
    // (or opens) the login collection.
    std::string start_keyring(bool unlock)
    {
        std::vector<std::string> arguments { "--foreground", "--components=secrets" };
        if (unlock)
            arguments.insert(arguments.begin(), "--unlock");
        auto keyring = process::spawn({ "/usr/bin/gnome-keyring-daemon", arguments, pairs() });
        if (!keyring)
            return "gnome-keyring-daemon did not start: " + keyring.error().message();
        m_keyring = std::move(keyring).value();
        if (unlock) {
            std::string const password = kPassword;
            if (::write(m_keyring.stdin_write.get(), password.data(), password.size()) != ssize_t(password.size()))
                return "the password did not reach gnome-keyring-daemon";
        }
        m_keyring.stdin_write.reset();
        bool const owned = korvid::testing::eventually([&] {
            auto const asked = korvid::testing::run_program("/usr/bin/dbus-send",
                { "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets" },
                environment());
            return asked.out.find("boolean true") != std::string::npos;
        }, kStartBound, 50ms);
        return owned ? std::string() : "gnome-keyring-daemon did not take the Secret Service name";
    }

    void stop_keyring()
    {
        if (m_keyring.child) {
            m_keyring.child->kill();
            m_keyring.child->wait_for(kStartBound);
        }
        m_keyring = {};
    }

    // One client process running `steps`; its printed lines.
    korvid::testing::ProgramOutcome client(std::vector<std::string> const& steps) const
    {
        return korvid::testing::run_program((korvid::testing::binary_dir() + "/tests/credentials/keyring_client"), steps, environment());
    }

    ~Session()
    {
        stop_keyring();
        if (m_bus.child)
            m_bus.child->kill();
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs() const
    {
        auto const env = environment();
        return { env.begin(), env.end() };
    }

    State m_state;
    std::string m_display;
    korvid::testing::TempDir m_home;
    process::SpawnedChild m_bus;
    process::SpawnedChild m_keyring;
};

// Waits for the keyring's prompter dialog on the display and types the new collection's
// password into both of its fields.
std::string answer_password_prompt(std::string const& display)
{
    // The prompter's windows come and go while they are looked at: a query on one already gone
    // must fail as a query, not end the test through Xlib's default error handler.
    auto opened = korvid::platform::x11::open_display(display);
    if (!opened)
        return opened.error().message();
    Display* x = opened->get();
    Window dialog = None;
    auto const dialog_shown = [&] {
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        bool found = false;
        if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                XClassHint hint {};
                XWindowAttributes attributes {};
                if (XGetClassHint(x, children[i], &hint)) {
                    found = hint.res_name && std::string(hint.res_name) == "gcr-prompter"
                        && XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable
                        && attributes.width > 100;
                    if (found)
                        dialog = children[i];
                    XFree(hint.res_name);
                    XFree(hint.res_class);
                }
            }
            XFree(children);
        }
        return found;
    };
    if (!korvid::testing::eventually(dialog_shown, kStartBound))
        return "the keyring's prompter showed no dialog";
    // The prompter grabs the keyboard some time after its dialog is shown, on a busy machine
    // after the first keys were typed: until then they went to whatever was under the pointer.
    // The focus is given to the dialog, as a window manager gives it to a new window, so the keys
    // reach its first field with or without the grab.
    XSetInputFocus(x, dialog, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    auto const press = [&](KeySym symbol) {
        KeyCode const code = XKeysymToKeycode(x, symbol);
        XTestFakeKeyEvent(x, code, True, CurrentTime);
        XTestFakeKeyEvent(x, code, False, CurrentTime);
        XSync(x, False);
    };
    auto const type = [&](std::string_view text) {
        for (char c : text)
            press(c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str()));
    };
    type(kPassword);
    press(XK_Tab);
    type(kPassword);
    press(XK_Return);
    // A dialog still up long after the Return took no password, and its client would wait on it.
    bool const answered = korvid::testing::eventually([&] { return !dialog_shown(); }, kStartBound);
    return answered ? std::string() : "the keyring's prompter kept its dialog open after the password was typed";
}

std::string lines(korvid::testing::ProgramOutcome const& outcome) { return outcome.out + outcome.err; }

}

TEST(KeyringStates, AnUnlockedLoginCollectionKeepsKeysAcrossClientsAndRestarts)
{
    Session session(State::LoginCollection);
    ASSERT_EQ(session.start_bus(), "");
    ASSERT_EQ(session.start_keyring(true), "");

    auto const first = session.client({ "persistent", "holds", "openai", "store", "openai", "sk-login", "holds", "openai" });
    EXPECT_EQ(first.out, "persistent=1\nholds=0\nstored\nholds=1\n") << lines(first);
    auto const second = session.client({ "lookup", "openai" });
    EXPECT_EQ(second.out, "value=sk-login\n") << "another process reads it: " << lines(second);

    // The next start of the keyring (the next login) still has it.
    session.stop_keyring();
    ASSERT_EQ(session.start_keyring(true), "");
    auto const later = session.client({ "lookup", "openai", "remove", "openai", "holds", "openai", "lookup", "openai" });
    EXPECT_EQ(later.out, "value=sk-login\nremoved\nholds=0\nvalue=(none)\n") << lines(later);
}

TEST(KeyringStates, AKeyringWithoutCollectionsGetsTheDefaultOneCreated)
{
    auto x = korvid::testing::XServer::start();
    ASSERT_TRUE(x) << x.error().message();
    Session session(State::NoCollection, (*x)->display());
    ASSERT_EQ(session.start_bus(), "");
    ASSERT_EQ(session.start_keyring(false), "");

    auto stored = std::async(std::launch::async, [&] { return session.client({ "persistent", "store", "cloud_asr_api_key", "gsk-fresh" }); });
    auto const answered = answer_password_prompt((*x)->display());
    // The client waits on the prompt as long as the keyring runs.
    if (!answered.empty())
        session.stop_keyring();
    ASSERT_EQ(answered, "");
    auto const outcome = stored.get();
    EXPECT_EQ(outcome.out, "persistent=1\nstored\n") << lines(outcome);

    // Not a collection that ends with the session: after a restart, unlocked with the password
    // given at the prompt, the key is there.
    session.stop_keyring();
    ASSERT_EQ(session.start_keyring(true), "");
    auto const later = session.client({ "lookup", "cloud_asr_api_key" });
    EXPECT_EQ(later.out, "value=gsk-fresh\n") << lines(later);
}

TEST(KeyringStates, WithoutASecretServiceKeysLastForTheRunAndTheStoreSaysSo)
{
    Session session(State::NoService);
    ASSERT_EQ(session.start_bus(), "");
    auto const run = session.client({ "persistent", "store", "openai", "sk-memory", "lookup", "openai", "holds", "openai" });
    EXPECT_EQ(run.out, "persistent=0\nstored\nvalue=sk-memory\nholds=1\n") << lines(run);
    auto const next = session.client({ "lookup", "openai" });
    EXPECT_EQ(next.out, "value=(none)\n") << "a new run starts without it: " << lines(next);
}

TEST(KeyringStates, AKeyringThatCanKeepNothingForGoodKeepsTheKeyForTheRunAndSaysSo)
{
    Session session(State::SessionOnly);
    ASSERT_EQ(session.start_bus(), "");
    ASSERT_EQ(session.start_keyring(false), "");
    auto const run = session.client({ "persistent", "store", "openai", "sk-session", "persistent", "holds", "openai",
        "lookup", "openai", "remove", "openai", "holds", "openai" });
    EXPECT_EQ(run.out, "persistent=1\nstored\npersistent=0\nholds=1\nvalue=sk-session\nremoved\nholds=0\n") << lines(run);
    auto const next = session.client({ "lookup", "openai" });
    EXPECT_EQ(next.out, "value=(none)\n") << "the next run has no key, as it was told: " << lines(next);
}
