// The built korvid on sway under human hands. sway binds Ctrl+Space with the lines the shortcuts
// page gives (press starts, release stops), or with the page's toggle command for a user who
// taps; the hands are a keyboard of the seat of their own, as a physical one is. Into foot, a
// GTK window, a Qt editor, Chromium and Firefox on Wayland, with both paste methods, on the us and
// the de layout: taps of 80, 150 and 300 ms, holds that let Space go 0-500 ms before Ctrl or Ctrl
// first, Ctrl held until the text is in, and a second tap while the text goes out. Every text
// lands whole and exactly once, no shortcut of the target fires, no recording starts that no
// hand started, and the user's clipboard is theirs again.

#include "fixtures.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/microphone_player.hpp"
#include "support/pulse_server.hpp"
#include "support/sway_hands.hpp"
#include "support/sway_session.hpp"
#include "utils/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUserClipboard[] = "vorher kopiert";

std::optional<std::string> file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The session's user owns what korvid reads and writes.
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

// The windows of sway's tree (nodes that show a client) and the one with the keyboard focus.
void collect_views(Json const& node, std::vector<Json>& views)
{
    if (node.contains("pid") && node["pid"].is_number())
        views.push_back(node);
    for (auto const* children : { "nodes", "floating_nodes" })
        if (node.contains(children))
            for (auto const& child : node[children])
                collect_views(child, views);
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

// A program as a paste target: how it tells what it holds, and the window it shows.
struct Target {
    std::string name;
    platform::process::SpawnedChild child;
    std::function<std::optional<std::string>()> holds;
    // Empties the target before each cell where what it holds can be told only up to a size.
    std::function<void()> clear;
    int pid { 0 };
    std::string app_id; // where the window's process is not the one started (a launcher's child)
};

// One hand on Ctrl+Space.
struct Hand {
    std::string name;
    enum Kind { Tap, TapHeldThroughOutput, Hold, CtrlHeldThroughOutput, TapWhileOutput } kind { Hold };
    std::chrono::milliseconds time { 0 }; // a tap's hold; how much later Ctrl goes up than Space (negative: first)
};

std::vector<Hand> hands(bool all)
{
    std::vector<Hand> list;
    for (auto tap : { 80ms, 150ms, 300ms })
        list.push_back({ fmt::format("tap {}ms", tap.count()), Hand::Tap, tap });
    for (auto later : { 0ms, 50ms, 150ms, 300ms, 500ms })
        list.push_back({ fmt::format("hold, Space up {}ms before Ctrl", later.count()), Hand::Hold, later });
    list.push_back({ "hold, Ctrl up first", Hand::Hold, -60ms });
    list.push_back({ "hold, Ctrl held until the text is in", Hand::CtrlHeldThroughOutput });
    // The stopping press of a toggle ends the recording: Ctrl and Space stay down while the text goes out.
    list.push_back({ "tap, the stopping press held until the text is in", Hand::TapHeldThroughOutput, 150ms });
    list.push_back({ "second tap while the text goes out", Hand::TapWhileOutput, 120ms });
    if (all)
        return list;
    return { list[1], list[5], list[8], list[9], list[11] };
}

class SwayHandsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_pulse.problem(), "");
        m_pulse.start_feeding([this](std::uint64_t n) { return m_microphone.sample(n); });
        auto session = SwaySession::start();
        ASSERT_TRUE(session) << session.error().message();
        m_session = std::move(session).value();
        auto hands = SwayHands::open(m_session->display(), "us");
        ASSERT_TRUE(hands) << hands.error().message();
        m_hands = std::move(hands).value();
        open_path_to(m_pulse.server().substr(std::string_view("unix:").size()));
        ASSERT_NO_FATAL_FAILURE(start_korvid());
        ASSERT_NO_FATAL_FAILURE(bind_push_to_talk());
        ASSERT_NO_FATAL_FAILURE(own_user_clipboard());
    }

    void TearDown() override
    {
        if (HasFailure() && m_session) {
            auto const shot = fs::path(binary_dir()) / "tests" / "hands"
                / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failed.png");
            (void)m_session->screenshot(shot);
            std::cerr << "screenshot: " << shot.string() << "\nkorvid's log (tail):\n" << log_tail(80) << "\nsway: " << m_session->sway_output() << "\n";
        }
        if (m_target.child.child) {
            m_target.child.child->kill();
            m_target.child.child->wait_for(10s);
        }
        if (m_clipboard_owner.child) {
            m_clipboard_owner.child->kill();
            m_clipboard_owner.child->wait_for(10s);
        }
        if (m_korvid.child) {
            m_korvid.child->kill();
            m_korvid.child->wait_for(30s);
        }
        for (auto& reader : m_readers)
            reader.join();
        m_hands.reset();
        m_session.reset();
        m_pulse.stop_feeding();
    }

    fs::path data_folder() const { return m_session->runtime_dir() / ".local" / "share" / "korvid"; }
    fs::path hooks() const { return m_session->runtime_dir() / "hooks"; }
    std::string log_text() const { return file_text(data_folder() / "logs" / "korvid.log").value_or(""); }
    std::string log_tail(std::size_t lines) const
    {
        auto const log = log_text();
        if (log.empty())
            return "<korvid wrote no log>";
        auto at = log.size();
        for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
            at = log.rfind('\n', at - 1);
        return at == std::string::npos ? log : log.substr(at + 1);
    }

    // korvid as the session's user, in the session, with a model and the fed microphone.
    void start_korvid()
    {
        transcribe::fixtures::write_model(data_folder() / "models" / "tone.gguf");
        std::ofstream(data_folder() / "settings_store.json")
            << Json { { "settings", { { "start_hidden", true }, { "selected_model", "tone" } } } }.dump(2);
        fs::create_directories(hooks());
        give_to_session_user(m_session->runtime_dir());
        auto korvid = m_session->spawn_client(binary_dir() + "/korvid", { "--debug" },
            { { "PULSE_SERVER", m_pulse.server() }, { "KORVID_TEST_HOOKS_DIR", hooks().string() },
                { "JSC_SIGNAL_FOR_GC", std::to_string(SIGPWR) }, { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } });
        ASSERT_TRUE(korvid) << korvid.error().message();
        m_korvid = std::move(korvid).value();
        m_korvid.stdin_write.reset();
        // Read to the end: a full pipe would stall korvid and its web processes.
        for (int fd : { m_korvid.stdout_read.get(), m_korvid.stderr_read.get() })
            m_readers.emplace_back([fd] {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
            });
        ASSERT_TRUE(eventually([&] { return fs::exists(hooks() / "shell.json"); }, 120s)) << "korvid did not start";
        // The page listens once it has loaded, as it has long before a user's first dictation.
        ASSERT_TRUE(eventually([&] {
            auto const set = run_in_main("(() => { if (!window.__KORVID__) return false; if (!window.__dictations) {"
                                         " window.__dictations = { phases: [], completions: [] };"
                                         " window.__KORVID__.listen('recording-state-event', (e) => window.__dictations.phases.push(e.payload.phase));"
                                         " window.__KORVID__.listen('transcription-complete-event', (e) => window.__dictations.completions.push(e.payload)); }"
                                         " return true; })()");
            return set && *set == true;
        }, 60s, 200ms)) << "the main page did not listen";
    }

    // A script in the main window's page through the test hooks; its value.
    Result<Json> run_in_main(std::string const& script)
    {
        fs::remove(hooks() / "main-script.result");
        std::ofstream(hooks() / "main-script.js") << script;
        m_korvid.child->send(SIGUSR1);
        if (!eventually([&] { return fs::exists(hooks() / "main-script.result"); }, 30s, 20ms))
            return Error("The page script gave no result");
        std::optional<std::string> text;
        // Written in one step by korvid, but read here only once it is whole.
        eventually([&] { return (text = file_text(hooks() / "main-script.result")) && !text->empty(); }, 5s, 10ms);
        if (!text || text->starts_with("error: "))
            return Error::format("The page script failed: {}", text.value_or(""));
        return Json::parse(*text, nullptr, false);
    }

    Result<Json> invoke(std::string const& command, Json const& arguments = Json::object())
    {
        TRY(run_in_main("window.__answer = null; window.__KORVID__.invoke(" + Json(command).dump() + ", " + arguments.dump()
            + ").then((v) => { window.__answer = { value: v === undefined ? null : v }; }, (e) => { window.__answer = { error: String(e) }; }); true"));
        Json answer;
        if (!eventually([&] { auto got = run_in_main("window.__answer"); return got && (answer = *got).is_object(); }, 30s, 50ms))
            return Error::format("{} was not answered", command);
        if (answer.contains("error"))
            return Error::format("{}: {}", command, answer["error"].dump());
        return answer["value"];
    }

    std::vector<std::string> phases()
    {
        auto got = run_in_main("window.__dictations.phases");
        return got && got->is_array() ? got->get<std::vector<std::string>>() : std::vector<std::string> {};
    }
    std::vector<Json> completions()
    {
        auto got = run_in_main("window.__dictations.completions");
        return got && got->is_array() ? got->get<std::vector<Json>>() : std::vector<Json> {};
    }
    std::size_t started() { auto const p = phases(); return std::size_t(std::count(p.begin(), p.end(), "started")); }
    ::testing::AssertionResult until_started(std::size_t count)
    {
        if (eventually([&] { return started() >= count; }, 60s, 50ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no " << count << ". start; phases " << Json(phases()).dump() << "\n" << log_tail(30);
    }
    Json completion(std::size_t count)
    {
        std::vector<Json> all;
        EXPECT_TRUE(eventually([&] { return (all = completions()).size() >= count; }, 120s, 100ms))
            << "no " << count << ". completion\n" << log_tail(40);
        return all.size() >= count ? all[count - 1] : Json::object();
    }

    // The lines of the shortcuts page for the default transcribe key go into sway's configuration.
    void bind_push_to_talk()
    {
        auto const instructions = invoke("get_shortcut_binding_instructions");
        ASSERT_TRUE(instructions) << instructions.error().message();
        ASSERT_EQ((*instructions)["desktop"], "sway") << instructions->dump();
        for (auto const& binding : (*instructions)["bindings"])
            if (binding.value("id", "") == "transcribe") {
                m_push_to_talk_lines = binding.value("lines", std::vector<std::string> {});
                m_toggle_command = binding.value("toggle_command", std::string());
            }
        ASSERT_EQ(m_push_to_talk_lines.size(), 2u) << instructions->dump();
        ASSERT_FALSE(m_toggle_command.empty()) << instructions->dump();
        bind(false);
    }

    // Push-to-talk (the page's two lines) or toggle (its command on the press), as a user
    // chooses and writes into the configuration.
    void bind(bool toggle)
    {
        if (m_toggled == std::optional<bool>(toggle))
            return;
        (void)m_session->command("unbindsym --release Ctrl+space");
        (void)m_session->command("unbindsym Ctrl+space");
        std::vector<std::string> lines = m_push_to_talk_lines;
        if (toggle)
            lines = { "bindsym --no-repeat Ctrl+space exec " + m_toggle_command };
        for (auto const& line : lines) {
            auto bound = m_session->command(line);
            ASSERT_TRUE(bound) << line << ": " << bound.error().message();
        }
        m_toggled = toggle;
    }

    void own_user_clipboard()
    {
        auto owner = m_session->spawn_client("/usr/bin/wl-copy", { "--foreground", kUserClipboard });
        ASSERT_TRUE(owner) << owner.error().message();
        m_clipboard_owner = std::move(owner).value();
        ASSERT_TRUE(eventually([&] { return clipboard() == kUserClipboard; }, 20s)) << clipboard().value_or("<none>");
    }

    std::optional<std::string> clipboard() const
    {
        auto const text = m_session->run_client("/usr/bin/wl-paste", { "--no-newline" });
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }

    Json tree() const
    {
        auto text = m_session->run_client("/usr/bin/swaymsg", { "-t", "get_tree" });
        return text ? Json::parse(*text, nullptr, false) : Json();
    }
    std::vector<Json> views() const
    {
        std::vector<Json> all;
        collect_views(tree(), all);
        return all;
    }
    Json focused_view() const
    {
        for (auto const& view : views())
            if (view.value("focused", false))
                return view;
        return nullptr;
    }
    bool is_target(Json const& view) const
    {
        return view.is_object()
            && (view.value("pid", 0) == m_target.pid || (!m_target.app_id.empty() && view.value("app_id", std::string()) == m_target.app_id));
    }

    // A browser's title, which its page sets to the field's content.
    std::optional<std::string> title_text() const
    {
        for (auto const& view : views()) {
            if (!is_target(view))
                continue;
            auto const title = view.value("name", std::string());
            if (title.starts_with("bereit"))
                return std::string();
            if (!title.starts_with("T:"))
                return std::nullopt;
            auto encoded = title.substr(2);
            if (auto end = encoded.find(' '); end != std::string::npos)
                encoded.resize(end); // " — Mozilla Firefox"
            return percent_decoded(encoded);
        }
        return std::nullopt;
    }

    void speak(std::string const& words)
    {
        ASSERT_TRUE(m_microphone.play(m_pulse, transcribe::fixtures::tone_audio(words))) << "the microphone does not take samples";
        std::this_thread::sleep_for(400ms);
    }

    void tap(std::chrono::milliseconds hold)
    {
        m_hands->play(human_chord({ "Control_L" }, "space", hold, 30ms, fmt::format("tap {}ms", hold.count())));
    }

    // One dictation of `words` by this hand; the completion it ended in.
    Json dictate(Hand const& hand, std::string const& words)
    {
        auto const before = completions().size();
        ++m_started;
        if (hand.kind == Hand::Tap || hand.kind == Hand::TapWhileOutput || hand.kind == Hand::TapHeldThroughOutput) {
            bind(true);
            tap(hand.time);
            EXPECT_TRUE(until_started(m_started)) << hand.name;
            speak(words);
            if (hand.kind == Hand::TapHeldThroughOutput) {
                m_hands->perform({ { "Control_L", true, 0ms }, { "space", true, kFingerGap } });
                auto const done = completion(before + 1);
                m_hands->perform({ { "space", false, 300ms }, { "Control_L", false, 350ms } });
                return done;
            }
            tap(hand.time);
            if (hand.kind == Hand::TapWhileOutput) {
                // The text is coming in: the chord or the keys are out, and the completion is
                // still to come.
                eventually([&] { auto held = m_target.holds(); return held && held->find(words) != std::string::npos; }, 60s, 10ms);
                return Json();
            }
        } else {
            bind(false);
            m_hands->perform({ { "Control_L", true, 0ms }, { "space", true, kFingerGap } });
            EXPECT_TRUE(until_started(m_started)) << hand.name;
            speak(words);
            if (hand.kind == Hand::CtrlHeldThroughOutput) {
                m_hands->release("space");
                // Ctrl stays down while the text goes out, and a while after.
                auto const done = completion(before + 1);
                m_hands->perform({ { "Control_L", false, 300ms } });
                return done;
            }
            if (hand.time < 0ms)
                m_hands->perform({ { "Control_L", false, 0ms }, { "space", false, -hand.time } });
            else
                m_hands->perform({ { "space", false, 0ms }, { "Control_L", false, hand.time } });
        }
        return completion(before + 1);
    }

    struct Tally {
        int landed { 0 };
        int cells { 0 };
    };

    // What korvid made of the last dictation's audio, as its history keeps it.
    std::string heard()
    {
        auto const page = invoke("get_history_entries", { { "limit", 1 } });
        if (!page || !(*page).contains("entries") || (*page)["entries"].empty())
            return "<no history entry>";
        return (*page)["entries"][0].value("transcription_text", std::string("<no text>"));
    }

    // The hand's last strokes as they went out, in milliseconds on the clock of the keys' time
    // stamps, to set beside korvid's log.
    std::string last_strokes() const
    {
        std::string strokes;
        auto const played = m_hands->played();
        for (auto stroke = played.size() > 16 ? played.end() - 16 : played.begin(); stroke != played.end(); ++stroke)
            strokes += fmt::format(" {} {} {}", stroke->key, stroke->down ? "down" : "up",
                std::chrono::duration_cast<std::chrono::milliseconds>(stroke->at.time_since_epoch()).count());
        return strokes;
    }

    // Whether the target holds what it held and `words` after it, and all else that must hold.
    bool check(std::string const& label, std::string const& words, Json const& done, std::string& expected, Tally& tally)
    {
        auto const wanted = expected + words;
        std::optional<std::string> held;
        bool const whole = eventually([&] { return (held = m_target.holds()) == wanted; }, 20s, 200ms);
        bool const typed = done.value("outcome", "") == "typed";
        EXPECT_TRUE(whole) << label << ": holds \"" << held.value_or("<unreadable>") << "\", wanted \"" << wanted << "\", heard \""
                           << heard() << "\"\nstrokes:" << last_strokes() << "\n" << log_tail(40);
        EXPECT_EQ(typed, whole) << label << ": " << done.dump();
        ++tally.cells;
        if (whole)
            ++tally.landed;
        expected = held && held->starts_with(expected) ? *held : wanted;
        EXPECT_EQ(started(), m_started) << label << ": a recording started that no hand started\n" << log_tail(40);
        if (typed) {
            EXPECT_TRUE(eventually([&] { return clipboard() == kUserClipboard; }, 10s))
                << label << ": the clipboard was not given back: " << clipboard().value_or("<none>");
        } else if (done.value("outcome", "") == "failed") {
            EXPECT_EQ(clipboard(), words) << label << ": the text that did not land is not on the clipboard";
            own_user_clipboard();
        }
        // Nothing of the target opened, and it keeps the keyboard.
        EXPECT_EQ(views().size(), m_views) << label << ": a window opened\n" << tree().dump().substr(0, 3000);
        EXPECT_TRUE(is_target(focused_view())) << label << ": the target lost the focus: " << focused_view().dump();
        return whole;
    }

    // Every cell into the running target; the figures to the output and the build folder's table.
    void run_cells()
    {
        ASSERT_TRUE(eventually([&] { return is_target(focused_view()); }, 60s)) << m_target.name << " has no focus";
        m_views = views().size();
        struct Round {
            std::string layout;
            std::string method;
            bool all;
        };
        Round const rounds[] = { { "us", "ctrl_v", true }, { "us", "direct", true }, { "de", "ctrl_v", false },
            { "de", "direct", false }, { "us", "ctrl_v", false } };
        std::map<std::string, Tally> tally;
        std::string expected;
        std::string layout = "us";
        int cell = 0;
        for (auto const& round : rounds) {
            if (round.layout != layout) {
                // As the user switches: sway's command for its keyboards, and the keyboard's new map.
                EXPECT_TRUE(m_session->command("input type:keyboard xkb_layout " + round.layout));
                ASSERT_TRUE(m_hands->set_layout(round.layout));
                layout = round.layout;
                std::this_thread::sleep_for(1s); // a moment of speech between the switch and the text
            }
            auto const method = invoke("change_paste_method_setting", { { "method", round.method } });
            ASSERT_TRUE(method) << method.error().message();
            for (auto const& hand : hands(round.all)) {
                ++cell;
                if (m_target.clear) {
                    m_target.clear();
                    ASSERT_TRUE(eventually([&] { return m_target.holds() == std::string(); }, 10s))
                        << m_target.name << " was not emptied: " << m_target.holds().value_or("<unreadable>");
                    expected.clear();
                }
                auto const label = fmt::format("{} {} {} [{}]", m_target.name, round.method, round.layout, hand.name);
                // What the tone model carries: lower-case letters, digits, commas and spaces; y and z
                // trade places on the de layout.
                auto const words = fmt::format("zeile {}, gruss aus koeln yz quix", cell);
                auto& t = tally[round.method];
                auto const before = completions().size();
                auto const done = dictate(hand, words);
                if (hand.kind != Hand::TapWhileOutput) {
                    check(label, words, done, expected, t);
                    continue;
                }
                // Another tap once the text is in, while the paste still gives the clipboard
                // back: the first text stays whole, and the tap is the user's: it starts their
                // next dictation, which their tap after it ends.
                ++m_started;
                tap(hand.time);
                ASSERT_TRUE(until_started(m_started)) << label << ": the second tap was not heard";
                check(label, words, completion(before + 1), expected, t);
                auto const next = fmt::format("und weiter {}", cell);
                speak(next);
                tap(hand.time);
                check(label + " (its own dictation)", next, completion(before + 2), expected, t);
            }
        }
        std::ofstream table(binary_dir() + "/hands-sway-table.txt", std::ios::app);
        for (auto const& [method, t] : tally) {
            auto const line = fmt::format("sway {} {}: {} of {} landed whole", m_target.name, method, t.landed, t.cells);
            std::cout << line << "\n";
            table << line << "\n";
        }
    }

    void start_target(std::string name, std::string const& program, std::vector<std::string> arguments,
        std::vector<std::pair<std::string, std::string>> environment = {})
    {
        auto child = m_session->spawn_client(program, std::move(arguments), std::move(environment));
        ASSERT_TRUE(child) << child.error().message();
        m_target.name = std::move(name);
        m_target.pid = child->child->pid();
        m_target.child = std::move(child).value();
        m_target.child.stdin_write.reset();
        for (int fd : { m_target.child.stdout_read.get(), m_target.child.stderr_read.get() })
            m_readers.emplace_back([fd] {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
            });
    }

    // A page whose title carries its text field's content, percent-encoded.
    std::string text_page()
    {
        auto const page = m_session->shared_file("target.html");
        std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>bereit</title>"
                               "<textarea autofocus style='width:90%;height:300px' "
                               "oninput='document.title=\"T:\"+encodeURIComponent(this.value)'></textarea>";
        give_to_session_user(m_session->runtime_dir());
        return "file://" + page.string();
    }

    // Select all and delete, with the page's own keys.
    void clear_text_field()
    {
        m_hands->play(human_chord({ "Control_L" }, "a", 90ms, 30ms, "select all"));
        m_hands->play(human_chord({}, "BackSpace", 80ms, 0ms, "delete"));
    }

    void run_browser()
    {
        m_target.holds = [this] { return title_text(); };
        m_target.clear = [this] { clear_text_field(); };
        ASSERT_TRUE(eventually([&] { return title_text() == std::string(); }, 120s)) << m_target.name << " did not show the page\n" << tree().dump().substr(0, 3000);
        run_cells();
    }

    PulseServer m_pulse;
    MicrophonePlayer m_microphone;
    std::unique_ptr<SwaySession> m_session;
    std::unique_ptr<SwayHands> m_hands;
    platform::process::SpawnedChild m_korvid;
    platform::process::SpawnedChild m_clipboard_owner;
    std::vector<std::thread> m_readers;
    std::vector<std::string> m_push_to_talk_lines;
    std::string m_toggle_command;
    std::optional<bool> m_toggled;
    std::size_t m_started { 0 };
    std::size_t m_views { 0 };
    Target m_target;
};

TEST_F(SwayHandsE2E, GtkWindow)
{
    auto const file = m_session->shared_file("gtk-field.txt");
    ASSERT_NO_FATAL_FAILURE(start_target("gtk", KORVID_TEXT_TARGET, { file.string(), "korvid-hands-gtk" }));
    m_target.holds = [file] { return file_text(file).value_or(""); };
    ASSERT_TRUE(eventually([&] { return fs::exists(file.string() + ".focused"); }, 30s)) << "the GTK window never had the focus";
    run_cells();
}


// foot, the terminal sway users have: what the shell behind it reads goes to a file.
TEST_F(SwayHandsE2E, Foot)
{
    auto const file = m_session->shared_file("foot-received.txt");
    ASSERT_NO_FATAL_FAILURE(start_target("foot", "/usr/bin/foot", { "sh", "-c", "stty -icanon -echo; exec cat > " + file.string() }));
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 60s)) << "foot did not start its shell";
    m_target.holds = [file] { return file_text(file); };
    run_cells();
}

// FeatherPad on Qt's Wayland platform, read back through its file, saved with its own Ctrl+S.
TEST_F(SwayHandsE2E, QtEditor)
{
    auto const file = m_session->shared_file("featherpad.txt");
    std::ofstream(file).flush();
    give_to_session_user(m_session->runtime_dir());
    ASSERT_NO_FATAL_FAILURE(start_target("featherpad", "/usr/bin/featherpad", { "--standalone", file.string() }, { { "QT_QPA_PLATFORM", "wayland" } }));
    m_target.holds = [this, file]() -> std::optional<std::string> {
        auto const before = fs::last_write_time(file);
        m_hands->play(human_chord({ "Control_L" }, "s", 90ms, 30ms, "save"));
        eventually([&] { return fs::last_write_time(file) != before; }, 1s, 20ms);
        auto text = file_text(file);
        if (text)
            std::erase(*text, '\n'); // FeatherPad ends the file with a line break
        return text;
    };
    ASSERT_TRUE(eventually([&] {
        for (auto const& view : views())
            if (is_target(view) && view.value("name", std::string()).find("featherpad.txt") != std::string::npos)
                return true;
        return false;
    }, 60s)) << tree().dump().substr(0, 3000);
    run_cells();
}

TEST_F(SwayHandsE2E, Chromium)
{
    auto const page = text_page();
    ASSERT_NO_FATAL_FAILURE(start_target("chromium", "/usr/bin/chromium",
        { "--ozone-platform=wayland", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
            "--user-data-dir=" + m_session->shared_file("chromium-profile").string(), "--app=" + page }));
    m_target.app_id = "chromium";
    run_browser();
}

TEST_F(SwayHandsE2E, FirefoxEsr)
{
    auto const page = text_page();
    auto const profile = m_session->shared_file("firefox-profile");
    fs::create_directories(profile);
    std::ofstream(profile / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                          "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                          "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
                                          "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                                          "user_pref(\"browser.tabs.warnOnClose\", false);\n";
    give_to_session_user(m_session->runtime_dir());
    ASSERT_NO_FATAL_FAILURE(start_target("firefox-esr", "/usr/bin/firefox-esr", { "--no-remote", "--profile", profile.string(), page },
        { { "MOZ_ENABLE_WAYLAND", "1" }, { "MOZ_CRASHREPORTER_DISABLE", "1" } }));
    m_target.app_id = "firefox-esr";
    run_browser();
}


// A window that never reads the paste (a dialog whose button has the keyboard): the dictation
// fails, the text stays on the clipboard, and the notice says both.
TEST_F(SwayHandsE2E, WindowThatNeverReadsThePasteKeepsTheTextOnTheClipboard)
{
    ASSERT_NO_FATAL_FAILURE(start_target("zenity", "/usr/bin/zenity", { "--info", "--text=Kein Textfeld" }));
    ASSERT_TRUE(eventually([&] { return is_target(focused_view()); }, 60s)) << tree().dump().substr(0, 3000);
    auto const words = "zeile eins, niemand liest";
    auto const done = dictate({ "hold, Space up 150ms before Ctrl", Hand::Hold, 150ms }, words);
    EXPECT_EQ(done.value("outcome", ""), "failed") << done.dump();
    EXPECT_EQ(clipboard(), words);
    EXPECT_TRUE(eventually([&] {
        auto const text = run_in_main("document.body.innerText.includes('Der Text liegt in der Zwischenablage')");
        return text && *text == true;
    }, 30s)) << run_in_main("document.body.innerText.slice(0, 1500)").value_or(Json()).dump();
    // The overlay's card shows the notice, to be looked at.
    EXPECT_TRUE(eventually([&] {
        auto const log = log_text();
        auto const failed = log.find("Paste not confirmed");
        return failed != std::string::npos && log.find("notice': pos_calc", failed) != std::string::npos;
    }, 30s)) << log_tail(30);
    // The card is drawn a moment after it is shown: the picture once it differs from the one before.
    auto const shot = fs::path(binary_dir()) / "tests" / "hands" / "sway-notice.png";
    ASSERT_TRUE(m_session->screenshot(shot)) << shot.string();
    auto const before = file_text(shot);
    EXPECT_TRUE(eventually([&] { return m_session->screenshot(shot) && file_text(shot) != before; }, 20s, 200ms)) << shot.string();
    EXPECT_EQ(started(), 1u);
    EXPECT_TRUE(is_target(focused_view()));
}

}
}
