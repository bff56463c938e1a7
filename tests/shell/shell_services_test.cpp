// The shell's services that need no display: launch at login, the opener's schemes, the
// single-instance socket with its peer check, second-start routing, the languages payload, and
// which recordings the pages may load.

#include "autostart/autostart.hpp"
#include "lib/setup.hpp"
#include "shell/launch_at_login.hpp"
#include "shell/opener.hpp"
#include "shell/recording_files.hpp"
#include "shell/single_instance.hpp"
#include "signal_handle/signal_handle.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/guarded.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>

namespace korvid {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using transcription_coordinator::TranscriptionCoordinator;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Keeps only the pointer to the name, so the name must outlive the object; the tests pass
    // string literals, which do.
    ScopedEnv(char const* name, std::string const& value) : m_name(name)
    {
        // The old value is copied into m_old before setenv runs, because the pointer getenv
        // returns may no longer be valid once the variable has been changed.
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was absent before is removed again rather than left behind as an empty
        // string, since programs may tell the two apart.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    // No value means the variable was not set at all; a variable that was set but empty is held as
    // an empty string.
    std::optional<std::string> m_old;
};

// Two layers of escaping meet here. A quote, dollar sign or backslash inside a quoted argument
// gets a backslash, and the entry file's own string rules then double each backslash. One
// backslash in the path therefore ends up as four, and a dollar sign as two backslashes and the
// dollar. A percent sign is doubled, because Exec reads a single one as the start of a field code,
// but it does not call for quotes.
TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules)
{
    struct Case {
        std::string_view argument;
        std::string_view expected;
    };
    // The expected values are raw strings, so each backslash seen there is one character of the
    // result, while the arguments are ordinary literals in which two backslashes stand for one.
    Case const cases[] = {
        { "/usr/bin/korvid", "/usr/bin/korvid" },
        { "/opt/my apps/korvid", R"("/opt/my apps/korvid")" },
        { "/opt/a\"b/korvid", R"("/opt/a\\"b/korvid")" },
        { "/opt/$HOME/korvid", R"("/opt/\\$HOME/korvid")" },
        { "/opt/100%/korvid", "/opt/100%%/korvid" },
        { "/opt/back\\slash", R"("/opt/back\\\\slash")" },
        { "/opt/it's", R"("/opt/it's")" },
        { "", R"("")" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::desktop_exec_argument(c.argument), c.expected) << c.argument;
}

TEST(LaunchAtLogin, WritesTheEntryAndRemovesIt)
{
    TempDir config;
    // XDG_CONFIG_HOME is redirected before the service is built, so the entry is written and
    // removed under the temporary folder and not in the configuration of whoever runs the tests.
    ScopedEnv home("XDG_CONFIG_HOME", config.path().string());
    shell::LaunchAtLogin service("korvid", "Korvid", "/opt/my apps/korvid");
    auto const entry = config / "autostart" / "korvid.desktop";
    EXPECT_EQ(service.entry_path(), entry);

    ASSERT_TRUE(service.disable()) << "disabling without an entry succeeds";
    ASSERT_TRUE(service.enable());
    auto const text = testing::read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // The newlines on both sides pin the whole line, so nothing may stand before or after the
    // quoted command. The path holds a space to make the quotes necessary.
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/korvid\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    ASSERT_TRUE(service.enable()) << "enabling twice rewrites the entry";
    EXPECT_TRUE(service.is_enabled());

    ASSERT_TRUE(service.disable());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(LaunchAtLogin, AFailedRequestIsOnlyAWarning)
{
    TempDir config;
    // A file where the autostart folder should be: the entry cannot be written.
    testing::write_file(config / "autostart", "not a folder");
    ScopedEnv home("XDG_CONFIG_HOME", config.path().string());
    shell::LaunchAtLogin service("korvid", "Korvid", "/usr/bin/korvid");
    // The capture has to exist before the setting is applied, or the warning would be logged
    // before there is anything to catch it.
    testing::LogCapture logs;
    autostart::apply_autostart_setting(&service, true);
    // Only the fixed start of the message is matched, because the text after the colon gives the
    // reason for the failure and may differ between systems.
    auto const warnings = logs.matching("Failed to apply autostart setting (enabled=true): ");
    EXPECT_EQ(warnings.size(), 1u) << logs.all_text();
}

// The check is a list of allowed schemes, not of forbidden ones: the program's own korvid scheme
// and smb are refused like any other that is not listed. The scheme is compared without regard to
// case, so HTTP passes as http does, and a bare path is refused because it has no scheme.
TEST(Opener, OpensOnlyWebMailAndPhoneAddresses)
{
    struct Case {
        std::string_view url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://example.org/", true },
        { "HTTP://example.org/", true },
        { "mailto:someone@example.org", true },
        { "tel:+491234", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "korvid://localhost/", false },
        { "smb://host/share", false },
        { "/etc/passwd", false },
        { "", false },
        { ":nothing", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::opener_allows_url(c.url), c.allowed) << c.url;
    // The calls that do the opening apply the check themselves and report a refusal to the caller.
    // For folders the rule is a different one: a relative path is turned down.
    EXPECT_FALSE(shell::open_url("file:///etc/passwd"));
    EXPECT_FALSE(shell::open_path("relative/folder"));
}

TEST(InstanceSocket, LivesInAFolderOnlyWeCanEnter)
{
    TempDir runtime;
    ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path().string());
    // An existing folder that others could enter is narrowed.
    fs::create_directory(runtime / "korvid");
    ::chmod((runtime / "korvid").c_str(), 0755);
    // Asking for the path is not a plain lookup: it also puts the folder's permissions right, here
    // from 0755 to 0700, before anything is bound inside it.
    auto const path = shell::instance_socket_path("korvid");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, runtime / "korvid" / "instance.sock");
    struct stat info {};
    ASSERT_EQ(::stat((runtime / "korvid").c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps the nine permission bits only: a
    // folder's 040700 becomes 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The starts a listener has passed on. The callback may run on another thread than the test, so
// the mutex guards each access to the list, size() included.
struct Received {
    std::mutex mutex;
    std::vector<shell::SecondStart> starts;
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

// The callback holds its own share of the record, so a start that arrives late still has somewhere
// to go, even if the test has let go of its share.
shell::SingleInstance::Callback recorder(std::shared_ptr<Received> received)
{
    return [received](shell::SecondStart start) {
        std::lock_guard lock(received->mutex);
        received->starts.push_back(std::move(start));
    };
}

// Runs `work` in a child process as the unprivileged user "nobody"; true when it returned true.
bool as_other_user(std::function<bool()> const& work)
{
    pid_t const child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The group is changed first, because a process that has given up root through setuid may
        // no longer change its group. Exit code 3 marks a failed switch; `work` is not run in that
        // case, since it would run as the wrong user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    // A child ended by a signal has no exit code, so WIFEXITED is asked before the code is read;
    // such an end counts as false.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without $XDG_RUNTIME_DIR the folder lies in the shared temporary folder, where another user can
// make it first to keep a second start from finding the running instance: such a folder, or one
// of ours that others may enter, is not used, and the user's cache folder serves instead.
TEST(InstanceSocket, WithoutARuntimeFolderRefusesAFolderOthersMade)
{
    TempDir root;
    // The other user has to pass through this folder to reach `tmp` inside it, so it is opened for
    // reading and searching, but not for writing.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    auto const tmp = root / "tmp";
    auto const cache = root / "cache";
    fs::create_directory(tmp);
    // The mode of a usual shared temporary folder: everybody may create entries, and the sticky
    // bit keeps users from removing or renaming those of others.
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
    // The user id in the name keeps the folders of several users apart in one shared place: user
    // 1000 gets korvid-1000. The same name serves under the cache folder.
    auto const own_name = "korvid-" + std::to_string(::getuid());
    auto const shared = tmp / own_name;

    struct Case {
        std::string name;
        std::function<void()> prepare;
        fs::path expected_folder;
    };
    // Each case prepares what already stands at the shared path and names the folder that must be
    // chosen. The link points to a folder that is ours and has mode 0700, so the link itself is
    // the only ground for refusing it; a check that followed links would accept it.
    Case const cases[] = {
        { "nothing there", [] {}, shared },
        { "ours and private", [&] { fs::create_directory(shared); ::chmod(shared.c_str(), 0700); }, shared },
        { "made by another user",
            [&] {
                // mkdir's mode is cut down by the umask, so chmod follows to make the folder
                // really open to everybody.
                ASSERT_TRUE(as_other_user([&] { return ::mkdir(shared.c_str(), 0777) == 0 && ::chmod(shared.c_str(), 0777) == 0; }));
            },
            cache / own_name },
        { "ours but open to others", [&] { fs::create_directory(shared); ::chmod(shared.c_str(), 0777); }, cache / own_name },
        { "a link to another folder", [&] { fs::create_directory(root / "elsewhere"); ::chmod((root / "elsewhere").c_str(), 0700); fs::create_directory_symlink(root / "elsewhere", shared); }, cache / own_name },
    };
    for (auto const& c : cases) {
        // Every case starts with neither folder present, otherwise it would judge what the case
        // before it left. Given a link, remove_all takes away the link and leaves its target
        // alone.
        fs::remove_all(shared);
        fs::remove_all(cache);
        c.prepare();
        auto const path = shell::instance_socket_path("korvid");
        ASSERT_TRUE(path) << c.name << ": " << path.error().message();
        EXPECT_EQ(*path, c.expected_folder / "instance.sock") << c.name;
        struct stat info {};
        // lstat does not follow a link, so the chosen folder must itself be a real folder of ours:
        // a link here would show its own mode and fail the check for 0700.
        ASSERT_EQ(::lstat(c.expected_folder.c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.st_uid, ::getuid()) << c.name;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
    }

    // The instance listens in the cache folder, and a second start finds it there.
    auto const socket = shell::instance_socket_path("korvid");
    // The last case's link still stands in the temporary folder, so this path is again the one in
    // the cache folder.
    ASSERT_TRUE(socket);
    auto received = std::make_shared<Received>();
    auto first = shell::SingleInstance::acquire(*socket, { { "korvid" }, "/" }, recorder(received));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<shell::SingleInstance::Primary>(*first));
    // The path is worked out afresh, as a second process would do it. By now the folder exists and
    // holds a live socket, and it must still be accepted.
    auto second = shell::SingleInstance::acquire(*shell::instance_socket_path("korvid"), { { "korvid", "--cancel" }, "/" }, recorder(received));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::HandedOver>(*second));
    EXPECT_TRUE(testing::eventually([&] { return received->size() == 1; }));
}


TEST(SingleInstance, TheSecondStartHandsItsArgumentsOver)
{
    TempDir folder;
    auto const socket = folder / "instance.sock";
    auto received = std::make_shared<Received>();
    // The result must stay in scope while the second start runs, because the Primary in it holds
    // the listener that answers.
    auto first = shell::SingleInstance::acquire(socket, { { "korvid" }, "/" }, recorder(received));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<shell::SingleInstance::Primary>(*first));

    // The space and the letters outside ASCII show that arguments arrive byte for byte, with the
    // boundaries between them intact.
    shell::SecondStart const second { { "/usr/bin/korvid", "--toggle-transcription", "ünïcode arg" }, "/home/user" };
    auto handed = shell::SingleInstance::acquire(socket, second, recorder(received));
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::HandedOver>(*handed));
    // The sender may learn that its start was taken over before the callback has recorded it, so
    // the record is polled rather than read at once.
    ASSERT_TRUE(testing::eventually([&] { return received->size() == 1; }));
    // The lock is taken only after the polling, because size() locks the same mutex and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->starts[0].arguments, second.arguments);
    EXPECT_EQ(received->starts[0].working_folder, "/home/user");
}

TEST(SingleInstance, ASocketLeftByADeadInstanceIsTakenOver)
{
    TempDir folder;
    auto const socket = folder / "instance.sock";
    // What a crashed instance leaves: a bound socket file nobody listens on.
    int const stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    // bind creates the socket file and closing the descriptor does not remove it. A connection to
    // such a file is refused, which is how a dead instance differs from a live one, whose socket
    // accepts.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(fs::exists(socket));

    auto received = std::make_shared<Received>();
    // Nothing is handed over here, so the start itself may be empty: the caller becomes the
    // primary instance on the same path, although the file was already there.
    auto again = shell::SingleInstance::acquire(socket, {}, recorder(received));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::Primary>(*again));
}

TEST(SingleInstance, AnInstanceThatDoesNotTakeTheStartOverIsNotRunBeside)
{
    TempDir folder;
    auto const socket = folder / "instance.sock";
    // Something listens on the socket but closes every connection unanswered.
    int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening begins before the thread and before acquire, so a connection waits in the backlog
    // even if accept has not been reached yet.
    ASSERT_EQ(::listen(listener, 4), 0);
    // The thread takes one connection, closes it and ends. The join below therefore relies on
    // acquire having connected once.
    std::thread closer([listener] {
        if (int const connection = ::accept(listener, nullptr, nullptr); connection >= 0)
            ::close(connection);
    });
    // No callback is needed, as this caller must not become the instance that receives starts.
    auto acquired = shell::SingleInstance::acquire(socket, { { "korvid" }, "/" }, {});
    closer.join();
    ::close(listener);
    // A hand-over that failed is an outcome of its own, not an error of acquire: the result holds
    // a value, and the caller has to look at which of the three kinds it is.
    ASSERT_TRUE(acquired) << acquired.error().message();
    EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::HandOverFailed>(*acquired));
}

// The socket is opened to mode 0666 once it has been bound, because connecting to a Unix socket on
// Linux needs write permission on its file. Without that the file system would stop the other user
// before the listener saw the connection.
TEST(SingleInstance, AStartOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the uid needs root";
    TempDir folder;
    // The test folder lets the other user reach the socket, so only the peer check stands.
    ::chmod(folder.path().c_str(), 0755);
    auto const socket = folder / "instance.sock";
    auto received = std::make_shared<Received>();
    auto first = shell::SingleInstance::acquire(socket, {}, recorder(received));
    ASSERT_TRUE(first);
    ::chmod(socket.c_str(), 0666);
    auto& listener = *std::get<shell::SingleInstance::Primary>(*first).listener;

    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's exit codes keep three ends apart: 3 for a failed change of user, 0 for a
        // start that was taken over, 1 for one that was not. The parent asks for exactly 1, so a
        // child that never changed its user cannot pass for a refusal.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        // The listener answers another user with nothing: no receipt, so the hand-over fails.
        auto sent = shell::send_second_start(socket, { { "korvid", "--cancel" }, "/" });
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the other user's start was not refused";
    // The listener counts on its own side, so the count may follow the child's exit by a moment.
    // Once it stands at one the connection has been dealt with, and only then does the empty
    // record below prove anything.
    EXPECT_TRUE(testing::eventually([&] { return listener.refused_count() == 1; }));
    EXPECT_EQ(received->size(), 0u);
}

struct ActionLog {
    std::vector<std::string> actions;
};

// The order of the flags on the command line does not matter; a fixed ranking picks one.
// Transcription goes before command mode, a toggle before a start or stop of the same kind, a
// start before a stop, and cancel comes after all of these. Flags must match exactly, so
// "--toggle-transcription=1" and a different case count as unknown, and a start with no known
// action shows the window.
TEST(SecondInstance, OneActionPerStartByPriority)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    Case const cases[] = {
        { {}, "show" },
        { { "korvid" }, "show" },
        { { "korvid", "--toggle-transcription" }, "input transcribe" },
        { { "korvid", "--toggle-post-process", "--toggle-transcription" }, "input transcribe" },
        { { "korvid", "--toggle-post-process" }, "input transcribe_with_post_process" },
        { { "korvid", "--cancel", "--toggle-post-process" }, "input transcribe_with_post_process" },
        { { "korvid", "--cancel" }, "cancel" },
        { { "korvid", "--start-transcription" }, "press transcribe" },
        { { "korvid", "--stop-transcription" }, "release transcribe" },
        { { "korvid", "--stop-transcription", "--start-transcription" }, "press transcribe" },
        { { "korvid", "--cancel", "--stop-transcription" }, "release transcribe" },
        { { "korvid", "--start-transcription", "--toggle-transcription" }, "input transcribe" },
        { { "korvid", "--toggle-command-mode" }, "input korvid_command" },
        { { "korvid", "--toggle-command-mode", "--toggle-post-process" }, "input transcribe_with_post_process" },
        { { "korvid", "--start-command-mode" }, "press korvid_command" },
        { { "korvid", "--stop-command-mode", "--cancel" }, "release korvid_command" },
        { { "korvid", "--start-post-process" }, "press transcribe_with_post_process" },
        { { "korvid", "--stop-post-process" }, "release transcribe_with_post_process" },
        { { "korvid", "--start-command-mode", "--stop-transcription" }, "release transcribe" },
        { { "korvid", "--start-hidden" }, "show" },
        { { "korvid", "--toggle-transcription=1" }, "show" },
        { { "korvid", "--Toggle-Transcription" }, "show" },
    };
    for (auto const& c : cases) {
        // The test keeps the receiving end of the channel itself, so the messages stay queued
        // until the loop below reads them. A new channel for each case keeps cases from mixing.
        auto [sender, receiver] = TranscriptionCoordinator::Channel::make();
        auto coordinator = std::make_shared<TranscriptionCoordinator>(std::move(sender));
        ActionLog log;
        signal_handle::SecondStartActions actions;
        actions.coordinator = [&] { return coordinator; };
        actions.cancel_current_operation = [&] { log.actions.push_back("cancel"); };
        actions.show_main_window = [&] { log.actions.push_back("show"); };
        signal_handle::handle_second_instance(actions, c.arguments, "/");
        // The loop stops at the first moment the channel is empty, which works because the handler
        // has sent its message by the time it returns.
        while (auto message = receiver.try_recv()) {
            auto const& input = std::get<transcription_coordinator::InputMessage>(*message);
            EXPECT_EQ(input.hotkey_string, "CLI");
            EXPECT_TRUE(input.forced);
            EXPECT_EQ(input.hold_threshold.count(), 0);
            // A toggle is one message, marked as pressed, with no release after it. A start and a
            // stop are the two halves of a held shortcut and differ only in is_pressed.
            if (input.activation == settings::ShortcutActivation::Toggle) {
                EXPECT_TRUE(input.is_pressed);
                log.actions.push_back("input " + input.binding_id);
            } else {
                // A held shortcut: its press and its release.
                EXPECT_EQ(input.activation, settings::ShortcutActivation::PushToTalk);
                log.actions.push_back((input.is_pressed ? "press " : "release ") + input.binding_id);
            }
        }
        // This proves that there was one action and no more, and it guards the access to the first
        // element on the next line.
        ASSERT_EQ(log.actions.size(), 1u) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(log.actions[0], c.expected) << ::testing::PrintToString(c.arguments);
    }
}

TEST(SecondInstance, AToggleBeforeTheCoordinatorExistsIsLostWithAWarning)
{
    testing::LogCapture logs;
    signal_handle::SecondStartActions actions;
    actions.coordinator = [] { return std::shared_ptr<TranscriptionCoordinator>(); };
    // FAIL returns only from the callback it stands in, but the failure is still recorded against
    // the test.
    actions.show_main_window = [] { FAIL() << "nothing else happens"; };
    actions.cancel_current_operation = [] { FAIL() << "nothing else happens"; };
    signal_handle::handle_second_instance(actions, { "korvid", "--toggle-transcription" }, "/");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "TranscriptionCoordinator not initialized", signal_handle::kLogTarget));

    // A coordinator whose thread has ended drops the input with its own warning.
    auto [sender, receiver] = TranscriptionCoordinator::Channel::make();
    // Giving up the receiving end closes the channel, so the next send fails as it would after the
    // coordinator's thread has gone.
    receiver.release();
    TranscriptionCoordinator ended(std::move(sender));
    signal_handle::send_cli_toggle(&ended, "transcribe");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Transcription coordinator channel closed", transcription_coordinator::kLogTarget));
}

// Each tag is cut to its language, repeats are dropped, the order is kept, and English is added at
// the end unless it is there already. From de-DE, de-AT, fr-CH, it-IT and es-ES come de, fr and
// it, then en; Spanish, the fourth language, is left out. The unknown xx-YY disappears. The script
// is named only where a Chinese tag occurs, and depends on its region: TW or HK.
TEST(SystemLanguagesPayload, FollowsThePreferredLanguages)
{
    struct Case {
        std::vector<std::string> tags;
        std::string expected;
    };
    Case const cases[] = {
        { {}, R"({"languages":["en"],"chinese_script":null})" },
        { { "de-DE", "de-AT", "fr-CH", "it-IT", "es-ES" }, R"({"languages":["de","fr","it","en"],"chinese_script":null})" },
        { { "en-GB", "en-US", "de-DE" }, R"({"languages":["en","de"],"chinese_script":null})" },
        { { "zh-Hant-TW", "en-US" }, R"({"languages":["zh","en"],"chinese_script":"traditional_tw"})" },
        { { "xx-YY", "yue-HK" }, R"({"languages":["yue","en"],"chinese_script":"traditional_hk"})" },
    };
    // The payload is compared as text, so the order of its members and the lack of spaces are part
    // of what is fixed here.
    for (auto const& c : cases)
        EXPECT_EQ(system_languages_payload(c.tags), c.expected) << ::testing::PrintToString(c.tags);
}

TEST(RecordingFiles, OnlyAudioFilesInsideTheRecordingsFolderAfterEveryLink)
{
    TempDir data;
    auto const recordings = data / "recordings";
    fs::create_directories(recordings / "nested");
    testing::write_file(recordings / "korvid-1.wav", "RIFF");
    testing::write_file(recordings / "nested" / "take.MP3", "ID3");
    testing::write_file(recordings / "notes.txt", "text");
    // This file has an allowed extension, so only its place can rule it out. With notes.txt it is
    // the reverse: right place, wrong kind.
    testing::write_file(data / "secret.wav", "RIFF");
    fs::create_symlink(data / "secret.wav", recordings / "escape.wav");
    fs::create_symlink(recordings / "korvid-1.wav", data / "outside-link.wav");
    // This link leads back to the parent folder, so a path through it begins with the recordings
    // folder and yet ends outside. Comparing the text of paths would let it pass.
    fs::create_directory_symlink(data.path(), recordings / "up");

    struct Case {
        std::string requested;
        std::optional<fs::path> expected;
    };
    // The expected paths are canonical, because the temporary folder may itself be reached through
    // a link. A relative name is refused even though a file of that name lies in the folder. So is
    // a good path with a NUL after it, which C functions would cut short and open as the real
    // file.
    Case const cases[] = {
        { (recordings / "korvid-1.wav").string(), fs::canonical(recordings / "korvid-1.wav") },
        { (recordings / "nested" / "take.MP3").string(), fs::canonical(recordings / "nested" / "take.MP3") },
        // A link from outside into the folder names a recording.
        { (data / "outside-link.wav").string(), fs::canonical(recordings / "korvid-1.wav") },
        { (recordings / ".." / "secret.wav").string(), std::nullopt },
        { (recordings / "escape.wav").string(), std::nullopt },
        { (recordings / "up" / "secret.wav").string(), std::nullopt },
        { (recordings / "notes.txt").string(), std::nullopt },
        { (recordings / "missing.wav").string(), std::nullopt },
        { recordings.string(), std::nullopt },
        { "korvid-1.wav", std::nullopt },
        { "", std::nullopt },
        { std::string((recordings / "korvid-1.wav").string()) + std::string(1, '\0'), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::resolve_recording(recordings, c.requested), c.expected) << c.requested;
    // Without a recordings folder there is nothing a file could lie inside, so even an existing
    // recording is turned down.
    EXPECT_EQ(shell::resolve_recording(data / "absent", (recordings / "korvid-1.wav").string()), std::nullopt);
    // The type comes from the extension alone, in either case; no file of these names needs to
    // exist.
    EXPECT_EQ(shell::recording_mime_type("a.WAV"), "audio/wav");
    EXPECT_EQ(shell::recording_mime_type("a.ogg"), "audio/ogg");
    EXPECT_EQ(shell::recording_mime_type("a.html"), std::nullopt);
}

}
}
