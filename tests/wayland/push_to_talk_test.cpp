// Push-to-talk on a compositor without a global-shortcut service: sway binds a key's press to
// `korvid --start-transcription` and its release to `korvid --stop-transcription` with the lines
// the shortcuts panel gives, the user's
// keyboard holds the key, and the korvid running in that session records exactly while it is held,
// with its overlay a layer surface at the placement's edge that leaves the keyboard to the field.

#include "support/build_paths.hpp"
#include "platform/wayland/layers.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/sway_session.hpp"
#include "utils/json.hpp"

#include "fixtures.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
namespace wayland = platform::wayland;
using namespace std::chrono_literals;
using platform::input::KeyDirection;

std::string text_of(fs::path const& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the session's user the tree the test prepared for korvid.
void give_to_session_user(fs::path const& root)
{
    auto const* user = ::getpwnam("korvid-wayland");
    if (!user || ::geteuid() != 0)
        return;
    (void)!::chown(root.c_str(), user->pw_uid, user->pw_gid);
    for (auto const& entry : fs::recursive_directory_iterator(root))
        (void)!::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
}

// The microphone daemon runs as the test's user; its socket must be reachable for the session's.
void open_path_to(fs::path const& socket)
{
    for (auto folder = socket.parent_path(); folder != folder.root_path(); folder = folder.parent_path())
        if (fs::status(folder).permissions() != fs::perms::none)
            fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
}

class CompositorBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_pulse.problem(), "");
        m_pulse.start_feeding([](std::uint64_t) { return 0.0f; });
        auto session = SwaySession::start();
        ASSERT_TRUE(session) << session.error().message();
        m_session = std::move(session).value();
        auto keyboard = wayland::open_virtual_keyboard_simulator(m_session->display());
        ASSERT_TRUE(keyboard) << keyboard.error().message();
        m_keyboard = std::move(keyboard).value();
        open_path_to(m_pulse.server().substr(std::string_view("unix:").size()));
    }

    void TearDown() override
    {
        if (HasFailure() && m_session) {
            // The shell's own account of its windows, written on the hooks' signal.
            auto const dump = m_session->runtime_dir() / "hooks" / "shell.json";
            fs::remove(dump);
            if (m_korvid.child)
                m_korvid.child->send(SIGUSR1);
            eventually([&] { return fs::exists(dump); });
            std::lock_guard lock(m_output_mutex);
            ADD_FAILURE() << "korvid's windows: " << text_of(dump) << "\nkorvid's output:\n" << m_output.substr(m_output.size() > 4000 ? m_output.size() - 4000 : 0)
                          << "\nkorvid's log:\n" << log_text()
                          << "\nsway: " << m_session->sway_output();
        }
        if (m_korvid.child) {
            m_korvid.child->kill();
            m_korvid.child->wait_for(30s);
        }
        for (auto& reader : m_readers)
            reader.join();
        m_pulse.stop_feeding();
    }

    fs::path data_folder() const { return m_session->runtime_dir() / ".local" / "share" / "korvid"; }
    std::string log_text() const { return text_of(data_folder() / "logs" / "korvid.log"); }

    // korvid as the session's user, in the session, with a model and the daemon's microphone.
    void start_korvid(std::string const& overlay_position = "bottom")
    {
        transcribe::fixtures::write_model(data_folder() / "models" / "tone.gguf");
        std::ofstream(data_folder() / "settings_store.json")
            << Json { { "settings", { { "start_hidden", true }, { "selected_model", "tone" }, { "overlay_position", overlay_position } } } }.dump(2);
        auto const hooks = m_session->runtime_dir() / "hooks";
        fs::create_directories(hooks);
        give_to_session_user(m_session->runtime_dir());
        auto korvid = m_session->spawn_client((korvid::testing::binary_dir() + "/korvid"), { "--debug" },
            { { "PULSE_SERVER", m_pulse.server() }, { "KORVID_TEST_HOOKS_DIR", hooks.string() },
                { "JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR) }, { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } });
        ASSERT_TRUE(korvid) << korvid.error().message();
        m_korvid = std::move(korvid).value();
        m_korvid.stdin_write.reset();
        // Read to the end: a full pipe would stall korvid and its web processes.
        for (int fd : { m_korvid.stdout_read.get(), m_korvid.stderr_read.get() })
            m_readers.emplace_back([this, fd] {
                char buffer[4096];
                for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
                    std::lock_guard lock(m_output_mutex);
                    m_output.append(buffer, std::size_t(got));
                }
            });
        // The hooks' first dump comes once the main loop runs.
        ASSERT_TRUE(eventually([&] { return fs::exists(hooks / "shell.json"); }, 120s)) << "korvid did not start";
        // The overlay's page has loaded, as it has long before a user's first dictation.
        ASSERT_TRUE(eventually([&] {
            fs::remove(hooks / "shell.json");
            m_korvid.child->send(SIGUSR1);
            if (!eventually([&] { return fs::exists(hooks / "shell.json"); }))
                return false;
            auto const dump = Json::parse(text_of(hooks / "shell.json"), nullptr, false);
            if (!dump.is_object() || !dump["windows"].is_array())
                return false;
            for (auto const& window : dump["windows"])
                if (window.value("label", "") == "recording_overlay")
                    return window.value("page_title", "") == "Recording";
            return false;
        }, 60s, 100ms)) << "the overlay's page did not load";
    }

    // A command through the main window's page bridge, as the settings page calls it.
    Result<Json> invoke(std::string const& command)
    {
        auto const hooks = m_session->runtime_dir() / "hooks";
        auto run = [&](std::string const& script) -> Result<Json> {
            fs::remove(hooks / "main-script.result");
            std::ofstream(hooks / "main-script.js") << script;
            m_korvid.child->send(SIGUSR1);
            if (!eventually([&] { return fs::exists(hooks / "main-script.result"); }, 30s))
                return Error("The page script gave no result");
            return Json::parse(text_of(hooks / "main-script.result"), nullptr, false);
        };
        TRY(run("window.__answer = null; window.__KORVID__.invoke(" + Json(command).dump()
            + ", {}).then((v) => { window.__answer = { value: v }; }, (e) => { window.__answer = { error: String(e) }; }); true"));
        Json answer;
        if (!eventually([&] { auto got = run("window.__answer"); return got && (answer = *got).is_object(); }, 30s, 50ms))
            return Error::format("{} was not answered", command);
        if (answer.contains("error"))
            return Error::format("{}: {}", command, answer["error"].dump());
        return answer["value"];
    }

    std::size_t count(std::string_view line) const
    {
        auto const text = log_text();
        std::size_t found = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++found;
        return found;
    }

    PulseServer m_pulse;
    std::unique_ptr<SwaySession> m_session;
    std::unique_ptr<platform::input::InputSimulator> m_keyboard;
    platform::process::SpawnedChild m_korvid;
    std::vector<std::thread> m_readers;
    std::mutex m_output_mutex;
    std::string m_output;
};

// The configuration lines the shortcuts panel gives for one binding.
std::vector<std::string> lines_of(Json const& instructions, std::string const& id)
{
    for (auto const& binding : instructions.value("bindings", Json::array()))
        if (binding.value("id", "") == id)
            return binding.value("lines", std::vector<std::string> {});
    return {};
}

// The node of sway's tree that has the keyboard focus; null when none has it.
Json focused_node(Json const& node)
{
    if (node.value("focused", false))
        return node;
    for (auto const* children : { "nodes", "floating_nodes" })
        if (node.contains(children))
            for (auto const& child : node[children])
                if (auto found = focused_node(child); !found.is_null())
                    return found;
    return nullptr;
}

// Rows of the screenshot whose middle column is drawn darker than the light GTK window around it.
struct DarkRows {
    int first { -1 };
    int last { -1 };
    int height { 0 };
};
DarkRows dark_rows_in_the_middle(fs::path const& png)
{
    DarkRows rows;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!picture)
        return rows;
    rows.height = gdk_pixbuf_get_height(picture);
    int const x = gdk_pixbuf_get_width(picture) / 2;
    int const channels = gdk_pixbuf_get_n_channels(picture);
    auto const* pixels = gdk_pixbuf_read_pixels(picture);
    for (int y = 0; y < rows.height; ++y) {
        auto const* p = pixels + y * gdk_pixbuf_get_rowstride(picture) + x * channels;
        if (p[0] + p[1] + p[2] < 3 * 80) {
            rows.first = rows.first < 0 ? y : rows.first;
            rows.last = y;
        }
    }
    g_object_unref(picture);
    return rows;
}

class OverlayPlacement : public CompositorBinding, public ::testing::WithParamInterface<std::string> { };

TEST_P(OverlayPlacement, HeldKeyDictatesWhileTheOverlaySitsAtItsEdgeWithoutTheFocus)
{
    auto const position = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_korvid(position));
    // The lines the shortcuts panel gives this sway user for the default transcribe key, Ctrl+Space.
    auto const instructions = invoke("get_shortcut_binding_instructions");
    ASSERT_TRUE(instructions) << instructions.error().message();
    ASSERT_EQ((*instructions)["desktop"], "sway") << instructions->dump();
    auto const lines = lines_of(*instructions, "transcribe");
    ASSERT_EQ(lines.size(), 2u) << instructions->dump();
    // The diagnostics panel's record of this running korvid: the session it serves and by what.
    auto const diagnostics = invoke("get_session_diagnostics");
    ASSERT_TRUE(diagnostics) << diagnostics.error().message();
    EXPECT_EQ((*diagnostics)["session"], "wayland") << diagnostics->dump();
    EXPECT_EQ((*diagnostics)["desktop"], "sway");
    EXPECT_NE((*diagnostics)["reason"].get<std::string>().find("WAYLAND_DISPLAY="), std::string::npos) << diagnostics->dump();
    for (auto const& [part, road] : std::initializer_list<std::pair<char const*, char const*>> { { "typing", "virtual_keyboard" },
             { "clipboard", "data_control" }, { "shortcuts", "compositor_binding" }, { "foreground_app", "foreign_toplevel" },
             { "overlay", "layer_shell" } })
        EXPECT_EQ((*diagnostics)["roads"].value(part, ""), road) << part;
    auto const& mechanisms = (*diagnostics)["mechanisms"];
    ASSERT_EQ(mechanisms.size(), 8u) << mechanisms.dump();
    EXPECT_EQ(mechanisms[1].value("interface", ""), "zwp_virtual_keyboard_manager_v1");
    EXPECT_EQ(mechanisms[1]["version"], 1);
    EXPECT_EQ(mechanisms[3].value("interface", ""), "ext_data_control_manager_v1");
    EXPECT_TRUE(mechanisms[3]["version"].is_null());
    for (auto const& line : lines) {
        auto bound = m_session->command(line);
        ASSERT_TRUE(bound) << line << ": " << bound.error().message();
    }
    // A native GTK field has the keyboard focus, as where a user dictates into.
    auto const marker = m_session->shared_file("field.txt");
    auto field = m_session->spawn_client(KORVID_TEXT_TARGET, { marker.string(), "korvid-field" });
    ASSERT_TRUE(field) << field.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(marker.string() + ".focused"); }, 30s)) << "the field never had the focus";
    auto const focus = [&] {
        auto tree = m_session->run_client("/usr/bin/swaymsg", { "-t", "get_tree" });
        auto const node = tree ? focused_node(Json::parse(*tree, nullptr, false)) : Json();
        return node.is_object() ? node.value("app_id", std::string("(no app_id)")) : std::string("(none)");
    };
    ASSERT_EQ(focus(), "korvid-field");

    constexpr char kStart[] = "TranscribeAction::start called for binding: transcribe";
    constexpr char kStop[] = "TranscribeAction::stop called for binding: transcribe";
    ASSERT_TRUE(m_keyboard->key(XK_Control_L, KeyDirection::Press));
    ASSERT_TRUE(m_keyboard->key(XK_space, KeyDirection::Press));
    ASSERT_TRUE(eventually([&] { return count(kStart) == 1; }, 60s)) << "the press started no dictation";
    ASSERT_TRUE(eventually([&] { return count("Microphone is receiving samples; recording is ready") == 1; }, 60s))
        << "the dictation did not record";

    // The overlay is drawn at its edge over the field, and the field keeps the keyboard.
    auto const shot = fs::path(korvid::testing::binary_dir()) / "tests" / "wayland" / ("overlay-" + position + ".png");
    DarkRows rows;
    EXPECT_TRUE(eventually([&] { return m_session->screenshot(shot) && (rows = dark_rows_in_the_middle(shot)).first >= 0; }, 30s))
        << "no overlay on " << shot.string();
    if (position == "top")
        EXPECT_LT(rows.last, rows.height / 4) << shot.string();
    else
        EXPECT_GT(rows.first, rows.height * 3 / 4) << shot.string();
    EXPECT_EQ(focus(), "korvid-field");

    // Held past the compositor's key repeat: one start, and nothing stops the recording.
    EXPECT_FALSE(eventually([&] { return count(kStop) > 0 || count(kStart) > 1; }, 1500ms));
    ASSERT_TRUE(m_keyboard->key(XK_space, KeyDirection::Release));
    ASSERT_TRUE(m_keyboard->key(XK_Control_L, KeyDirection::Release));
    ASSERT_TRUE(eventually([&] { return count(kStop) == 1; }, 60s)) << "the release did not stop the dictation";
    EXPECT_EQ(count(kStart), 1u);
    EXPECT_EQ(focus(), "korvid-field");
    field->child->kill();
    field->child->wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Positions, OverlayPlacement, ::testing::Values("bottom", "top"));

// Command mode and the cancel key have no key of their own on sway either: the panel's lines bind
// them in the compositor, and the command line reaches each binding of the running korvid.
TEST_F(CompositorBinding, EveryBindingIsReachedFromTheCompositorAndTheCommandLine)
{
    ASSERT_NO_FATAL_FAILURE(start_korvid());
    auto const instructions = invoke("get_shortcut_binding_instructions");
    ASSERT_TRUE(instructions) << instructions.error().message();
    std::vector<std::string> ids;
    for (auto const& binding : (*instructions)["bindings"])
        ids.push_back(binding.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string> { "transcribe", "transcribe_with_post_process", "korvid_command", "cancel" }));
    for (auto const* id : { "korvid_command", "cancel" })
        for (auto const& line : lines_of(*instructions, id)) {
            auto bound = m_session->command(line);
            ASSERT_TRUE(bound) << line << ": " << bound.error().message();
        }
    constexpr char kCommandStart[] = "TranscribeAction::start called for binding: korvid_command";
    constexpr char kCommandStop[] = "TranscribeAction::stop called for binding: korvid_command";
    constexpr char kIdle[] = "Operation cancellation completed - returned to idle state";

    // Held as a hand holds Ctrl+Alt+Space: the modifiers first, Space let go before them.
    for (auto [key, pause] : { std::pair { XK_Control_L, 60ms }, { XK_Alt_L, 40ms }, { XK_space, 0ms } }) {
        ASSERT_TRUE(m_keyboard->key(key, KeyDirection::Press));
        std::this_thread::sleep_for(pause);
    }
    ASSERT_TRUE(eventually([&] { return count(kCommandStart) == 1; }, 60s)) << "the press started no command mode";
    ASSERT_TRUE(eventually([&] { return count("Microphone is receiving samples; recording is ready") == 1; }, 60s));
    for (auto key : { XK_space, XK_Alt_L, XK_Control_L }) {
        ASSERT_TRUE(m_keyboard->key(key, KeyDirection::Release));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(eventually([&] { return count(kCommandStop) == 1; }, 60s)) << "the release did not stop command mode";

    // The command line's toggle, as a desktop's custom shortcut runs it: once on (after the
    // first command has been transcribed), once off.
    auto const korvid = korvid::testing::binary_dir() + "/korvid";
    ASSERT_TRUE(m_session->run_client(korvid, { "--toggle-command-mode" }));
    ASSERT_TRUE(eventually([&] { return count(kCommandStart) == 2; }, 60s)) << "the toggle did not start command mode";
    ASSERT_TRUE(m_session->run_client(korvid, { "--toggle-command-mode" }));
    ASSERT_TRUE(eventually([&] { return count(kCommandStop) == 2; }, 60s)) << "the second toggle did not stop it";

    // The cancel key's line ends a dictation the command line started.
    ASSERT_TRUE(m_session->run_client(korvid, { "--start-transcription" }));
    ASSERT_TRUE(eventually([&] { return count("TranscribeAction::start called for binding: transcribe\n") == 1; }, 60s));
    ASSERT_TRUE(eventually([&] { return count("TranscribeAction::start completed") == 3; }, 60s));
    ASSERT_TRUE(m_keyboard->key(XK_Escape, KeyDirection::Press));
    std::this_thread::sleep_for(90ms);
    ASSERT_TRUE(m_keyboard->key(XK_Escape, KeyDirection::Release));
    EXPECT_TRUE(eventually([&] { return count(kIdle) == 1; }, 60s)) << "the cancel key did not cancel";
    EXPECT_EQ(count("TranscribeAction::stop called for binding: transcribe\n"), 0u);
}

}
}
