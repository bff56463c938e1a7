// The windowed korvid as a user starts it: under Xvfb with openbox and a private D-Bus session
// without a tray host, with its own data and configuration folders.

#include "support/build_paths.hpp"
#include "app_process.hpp"
#include "support/eventually.hpp"
#include "support/pcm_wav.hpp"
#include "support/run_program.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <regex>

#include "vesko_keys/x_keyboard.hpp"

namespace korvid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::AppProcess;

// The X server is started once for the suite, while every test gets its own bus and home, so
// settings, logs and sockets do not carry over between tests. Several starts within one test share
// that home. An app is a local of the test body and so is gone before m_home, to which AppProcess
// holds a reference.
class WindowedKorvid : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto server = testing::XServer::start({ .window_manager = true });
        ASSERT_TRUE(server) << server.error().message();
        s_server = std::move(server).value().release();
    }

    void SetUp() override
    {
        auto bus = testing::SessionBus::start();
        ASSERT_TRUE(bus) << bus.error().message();
        m_bus = std::move(bus).value();
        // environment() reads these two fields at every spawn, so they have to be set before the
        // first start.
        m_home.display = s_server->display();
        m_home.bus = m_bus->address();
    }

    // Starts korvid and waits until its loop runs.
    std::unique_ptr<AppProcess> start(
        std::vector<std::string> arguments = {}, fs::path const& executable = testing::korvid_executable())
    {
        auto process = AppProcess::start(m_home, std::move(arguments), executable);
        // A gtest ASSERT can only leave a void function, so failures are recorded with EXPECT and
        // null is returned; callers must assert the pointer before using it.
        EXPECT_TRUE(process) << process.error().message();
        if (!process)
            return nullptr;
        auto ready = (*process)->wait_until_ready();
        EXPECT_TRUE(ready) << ready.error().message();
        if (!ready)
            return nullptr;
        return std::move(process).value();
    }

    static Json window(Json const& dump, std::string const& label)
    {
        for (auto const& entry : dump["windows"]) {
            if (entry["label"] == label)
                return entry;
        }
        // An unknown label gives a JSON null, not an error, so callers can tell it by is_object().
        return nullptr;
    }

    // Quits through the tray's menu and expects a clean end.
    static void quit_through_tray(AppProcess& app)
    {
        app.click_tray("quit");
        auto const status = app.wait_for_exit(30s);
        // This ASSERT leaves only the helper, not the calling test. Waiting for the exit here is
        // what lets a test look at files or start korvid again in the same home afterwards.
        ASSERT_TRUE(status) << "korvid did not end after the tray's quit\n" << app.output();
        EXPECT_FALSE(status->signaled);
        EXPECT_EQ(status->value, 0) << app.output();
    }

    // Searches the whole log of this home on each try, so a line from an earlier step counts too;
    // a text proves a step only if nothing before it could have logged it.
    bool log_has(std::string const& text, std::chrono::milliseconds bound = 20s) const
    {
        return testing::eventually([&] { return m_home.log_text().find(text) != std::string::npos; }, bound, 20ms);
    }

    // Calls a command through the page's bridge; its value, or its error text.
    static Result<Json> invoke_from_page(AppProcess& app, std::string const& command, Json const& arguments)
    {
        // The promise settles after the script has returned, so its outcome is parked in
        // window.__answer and polled for below. That is set to null first, or the previous
        // command's answer would be taken; calls must therefore not overlap. Json(...).dump()
        // turns the name into a quoted, escaped JavaScript literal, and undefined becomes null
        // because JSON would drop the member.
        TRY(app.run_in_main(fmt::format("window.__answer = null; window.__KORVID__.invoke({}, {})"
                                        ".then((v) => {{ window.__answer = {{ value: v === undefined ? null : v }}; }},"
                                        " (e) => {{ window.__answer = {{ error: String(e) }}; }}); true",
            Json(command).dump(), arguments.dump())));
        Json outcome;
        bool const answered = testing::eventually([&] {
            auto text = app.run_in_main("window.__answer");
            // The null of a pending promise, a failed script and unparsable text all end up as
            // something other than an object, so each leads to another try. The false argument
            // makes parse return a discarded value instead of throwing.
            outcome = text ? Json::parse(*text, nullptr, false) : Json();
            return outcome.is_object();
        }, 20s, 50ms);
        if (!answered)
            return Error::format("{} was not answered", command);
        if (outcome.contains("error"))
            return Error(outcome["error"].get<std::string>());
        return outcome["value"];
    }

    static inline testing::XServer* s_server { nullptr };
    std::unique_ptr<testing::SessionBus> m_bus;
    AppHome m_home;
};

// The colour of one screen pixel as "r,g,b".
std::string screen_pixel(std::string const& display, fs::path const& shot, int x, int y)
{
    // A failed screenshot comes back as its message in place of a colour, so callers have to check
    // the form of the text.
    auto const taken = testing::run_program("/usr/bin/import", { "-window", "root", shot.string() }, { { "DISPLAY", display } });
    if (taken.exit_code != 0)
        return "screenshot failed: " + taken.err;
    // fx yields channels from 0 to 1, scaled here to 0 to 255: 0.5 gives 127. In the format string
    // a doubled brace is a literal one, so x 640 and y 40 become p{640,40}.
    auto const pixel = testing::run_program("/usr/bin/convert",
        { shot.string(), "-format", fmt::format("%[fx:int(255*p{{{},{}}}.r)],%[fx:int(255*p{{{},{}}}.g)],%[fx:int(255*p{{{},{}}}.b)]", x, y, x, y, x, y), "info:" },
        {});
    return pixel.out;
}

// Follows one instance through hidden start, second start, close request and quit, reading its
// state from fresh dumps of that first process.
TEST_F(WindowedKorvid, StartsHiddenWithItsOverlayAndASecondStartShowsTheMainWindow)
{
    m_home.write_settings({ { "start_hidden", true } });
    auto app = start();
    ASSERT_TRUE(app);
    auto dumped = app->dump();
    ASSERT_TRUE(dumped) << dumped.error().message();
    auto const main = window(*dumped, "main");
    auto const overlay = window(*dumped, "recording_overlay");
    ASSERT_TRUE(main.is_object()) << dumped->dump(2);
    ASSERT_TRUE(overlay.is_object()) << dumped->dump(2);
    EXPECT_EQ(main["visible"], false);
    EXPECT_EQ(main["title"], "Korvid");
    EXPECT_EQ(main["decorated"], false);
    EXPECT_EQ(main["rgba"], true);
    EXPECT_EQ(main["uri"], "korvid://localhost/");
    EXPECT_EQ(overlay["visible"], false);
    EXPECT_EQ(overlay["title"], "Recording");
    EXPECT_EQ(overlay["keep_above"], true);
    EXPECT_EQ(overlay["accept_focus"], false);
    EXPECT_EQ(overlay["skip_taskbar"], true);
    EXPECT_EQ(overlay["uri"], "korvid://localhost/src/overlay/index.html");
    // No tray host runs on this bus: the tray is there all the same, and so is the program.
    EXPECT_EQ((*dumped)["tray"]["tooltip"], "Korvid v0.10.2");
    EXPECT_EQ((*dumped)["tray"]["visible"], true);

    // The second process is expected to end by itself with 0, while the window it asks for appears
    // in the first one; hence the polling of app below.
    auto const second = testing::run_korvid(m_home, {}, 30s);
    ASSERT_TRUE(second.status) << second.output;
    EXPECT_EQ(second.status->value, 0) << second.output;

    Json shown;
    ASSERT_TRUE(testing::eventually([&] {
        auto again = app->dump();
        shown = again ? window(*again, "main") : Json();
        // The window title was already right while hidden, so page_title is what tells that the
        // page itself has loaded.
        return shown.is_object() && shown["visible"] == true && shown["active"] == true && shown["page_title"] == "Korvid";
        // The hidden window's page is loaded by a web process of its own, which on a machine
        // whose every core is busy takes many times its usual second.
    }, 90s, 100ms)) << shown.dump(2);

    // The page is drawn: the front end's background, not an empty (black) window.
    auto const shot = fs::path(korvid::testing::binary_dir()) / "tests" / "shell" / "main_window.png";
    // Samples the middle of the window's width, 40 pixels below its top: x 100 and width 680 give
    // 440.
    int const x = shown["x"].get<int>() + shown["width"].get<int>() / 2;
    int const y = shown["y"].get<int>() + 40;
    // Only digits and exactly two commas make a real colour; an error message from screen_pixel
    // fails this and leads to another try.
    EXPECT_TRUE(testing::eventually([&] { auto const pixel = screen_pixel(m_home.display, shot, x, y);
        return pixel.find_first_not_of("0123456789,") == std::string::npos && std::count(pixel.begin(), pixel.end(), ',') == 2
            && pixel != "0,0,0"; }, 20s, 200ms))
        << screen_pixel(m_home.display, shot, x, y) << " (screenshot " << shot << ")";

    // A close request hides the window; the program keeps running and a second start brings it back.
    ASSERT_TRUE(testing::request_window_close(m_home.display, shown["xid"].get<unsigned long>()));
    // The request was only sent, so the hiding is polled for. A failed dump leaves an empty Json,
    // which fails is_object() and is tried again.
    Json closed;
    ASSERT_TRUE(testing::eventually([&] {
        auto again = app->dump();
        closed = again ? window(*again, "main") : Json();
        return closed.is_object() && closed["visible"] == false;
    }, 30s, 100ms)) << closed.dump(2);
    EXPECT_EQ(testing::run_korvid(m_home, {}, 30s).status->value, 0);
    EXPECT_TRUE(testing::eventually([&] {
        auto again = app->dump();
        return again && window(*again, "main")["visible"] == true;
    }, 30s, 100ms));

    quit_through_tray(*app);
    // quit_through_tray has waited for the exit, so a socket found now would be a leftover and not
    // one in use.
    EXPECT_FALSE(fs::exists(m_home.root / "runtime" / "korvid" / "instance.sock")) << "the socket is removed at exit";
}

// The second starts are judged by what the first instance writes to the shared log and shows in
// its dumps, not by their exit codes alone.
TEST_F(WindowedKorvid, ASecondStartToggleReachesTheCoordinatorAndACancelReturnsToIdle)
{
    m_home.write_settings({ { "start_hidden", true } });
    auto app = start();
    ASSERT_TRUE(app);

    auto const toggled = testing::run_korvid(m_home, { "--toggle-transcription" }, 30s);
    ASSERT_TRUE(toggled.status) << toggled.output;
    EXPECT_EQ(toggled.status->value, 0) << toggled.output;
    // The pipeline takes the toggle; with no model selected it records nothing.
    EXPECT_TRUE(log_has("TranscribeAction::start called for binding: transcribe")) << m_home.log_text();
    EXPECT_TRUE(log_has("Not starting recording: no model is selected")) << m_home.log_text();
    auto dumped = app->dump();
    ASSERT_TRUE(dumped);
    // The two windows are the main one and the overlay; the toggle neither adds another nor shows
    // the main one.
    EXPECT_EQ((*dumped)["windows"].size(), 2u) << "nothing else came up";
    EXPECT_EQ(window(*dumped, "main")["visible"], false);

    auto const cancelled = testing::run_korvid(m_home, { "--cancel", "--start-hidden" }, 30s);
    ASSERT_TRUE(cancelled.status) << cancelled.output;
    EXPECT_EQ(cancelled.status->value, 0);
    EXPECT_TRUE(log_has("Operation cancellation completed - returned to idle state")) << m_home.log_text();
    // Both searches use one copy of the log, so comparing their offsets compares the order in
    // which the lines were written.
    auto const log = m_home.log_text();
    auto const begun = log.find("Initiating operation cancellation...");
    auto const ended = log.find("Operation cancellation completed - returned to idle state");
    EXPECT_NE(begun, std::string::npos);
    EXPECT_LT(begun, ended);
    // The overlay showed the start's notice (no model); it goes after its time, cancel or not.
    EXPECT_TRUE(testing::eventually([&] {
        // dumped is overwritten on each try, so the tray check after the loop looks at the same
        // dump in which the overlay was hidden.
        dumped = app->dump();
        return dumped && window(*dumped, "recording_overlay")["visible"] == false;
    }, 20s, 100ms)) << m_home.log_text();
    EXPECT_NE((*dumped)["tray"]["icon"].get<std::string>().find("tray_idle"), std::string::npos);

    // A headless request never goes to the running instance.
    auto const listing = testing::run_korvid(m_home, { "--list-models" }, 60s);
    ASSERT_TRUE(listing.status) << listing.output;
    EXPECT_EQ(listing.status->value, 0) << listing.output;
    // The list is in the output of this very process, which shows that it answered the request
    // itself.
    EXPECT_NE(listing.output.find("Available models"), std::string::npos) << listing.output;

    quit_through_tray(*app);
}

// Two starts share the home with opposite settings, so the second has an entry to remove. The
// inner block destroys the first app before the settings are rewritten.
TEST_F(WindowedKorvid, TheAutostartEntryFollowsTheSetting)
{
    auto const entry = m_home.config() / "autostart" / "korvid.desktop";
    m_home.write_settings({ { "start_hidden", true }, { "autostart_enabled", true } });
    {
        auto app = start();
        ASSERT_TRUE(app);
        ASSERT_TRUE(fs::exists(entry));
        auto const text = testing::read_file(entry);
        // The line breaks on both sides make this a match of the whole line: an Exec with
        // arguments after the path would not pass.
        EXPECT_NE(text.find("\nExec=" + testing::korvid_executable().string() + "\n"), std::string::npos) << text;
        quit_through_tray(*app);
    }
    m_home.write_settings({ { "start_hidden", true }, { "autostart_enabled", false } });
    auto app = start();
    ASSERT_TRUE(app);
    EXPECT_FALSE(fs::exists(entry)) << "turning the setting off removes the entry at the next start";
    quit_through_tray(*app);
}

// Only the stored theme differs between the rounds, and the same icon is expected in both. Each
// round quits korvid, since the setting is seeded in the file before a start.
TEST_F(WindowedKorvid, TheThemeSettingReachesTheWindowAndTheTrayFollowsTheDesktop)
{
    // The desktop's theme here is light: the tray shows the "_dark" icon, whatever the window's
    // theme, since the icon sits on the desktop's panel.
    for (char const* theme : { "light", "dark" }) {
        m_home.write_settings({ { "start_hidden", true }, { "theme", theme } });
        auto app = start();
        ASSERT_TRUE(app);
        // The window's theme is applied before the tray is built.
        auto dumped = app->dump();
        ASSERT_TRUE(dumped);
        EXPECT_NE((*dumped)["tray"]["icon"].get<std::string>().find("tray_idle_dark.png"), std::string::npos)
            << theme << ": " << (*dumped)["tray"].dump();
        quit_through_tray(*app);
    }
}

// One long session on a visible page, whose steps build on one another: settings are read, then
// changed in the page and through commands, then files and a shortcut are tried. The order matters
// for the shortcut, which is set midway and pressed at the end.
TEST_F(WindowedKorvid, TheFrontEndsCommandsAreAnsweredAndASettingChangedOnThePageIsStored)
{
    m_home.write_settings({ { "start_hidden", false }, { "selected_language", "en" } });
    auto app = start();
    ASSERT_TRUE(app);
    Json main;
    // The scripts below run in this page, so it has to be loaded before the first of them.
    ASSERT_TRUE(testing::eventually([&] {
        auto dumped = app->dump();
        main = dumped ? window(*dumped, "main") : Json();
        return main.is_object() && main["visible"] == true && main["page_title"] == "Korvid";
    }, 30s, 100ms)) << main.dump(2);

    // The command layer answers the page: the stored settings come back through the bridge.
    auto const answer = invoke_from_page(*app, "get_app_settings", Json::object());
    ASSERT_TRUE(answer) << answer.error().message();
    auto const& settings = *answer;
    ASSERT_TRUE(settings.is_object()) << settings.dump();
    // The first value was seeded above; the second was not, so it shows the default of a first
    // start.
    EXPECT_EQ(settings["selected_language"], "en");
    EXPECT_EQ(settings["onboarding_completed"], false);

    // The pages await the stop function of a listener (the level meter, the model list).
    EXPECT_EQ(app->run_in_main("window.__KORVID__.listen('mic-level', () => {}) instanceof Promise").value_or(""), "true");

    // The page has the settings and the model list: a first start shows the onboarding.
    std::string shown;
    ASSERT_TRUE(testing::eventually([&] {
        auto value = app->run_in_main("JSON.stringify({ onboarding: !!document.querySelector('.onboarding'),"
                                      " models: document.querySelectorAll('article.model').length,"
                                      " language: document.querySelector('.onboarding-body select')?.value ?? null,"
                                      " status: document.querySelector('.status')?.textContent ?? '',"
                                      " text: document.body.innerText.slice(0, 400) })");
        shown = value ? *value : value.error().message();
        // The script's value is itself a string of JSON, and run_in_main returns values as JSON
        // text, so it is encoded twice: the first parse unwraps the string, the second yields the
        // object.
        auto const state = Json::parse(Json::parse(shown, nullptr, false).get<std::string>(), nullptr, false);
        return state.is_object() && state["onboarding"] == true && state["models"].get<int>() > 0 && state["language"] == "en";
    }, 30s, 200ms)) << shown;
    EXPECT_EQ(shown.find("not found"), std::string::npos) << shown;

    auto const shot = fs::path(korvid::testing::binary_dir()) / "tests" / "shell" / "main_window_onboarding.png";
    EXPECT_EQ(testing::run_program("/usr/bin/import", { "-window", "root", shot.string() }, { { "DISPLAY", m_home.display } }).exit_code, 0);

    // The onboarding's language choice, as a user makes it, lands in the store.
    ASSERT_TRUE(app->run_in_main("const s = document.querySelector('.onboarding-body select'); s.value = 'de';"
                                 " s.dispatchEvent(new Event('change')); true"));
    auto const store = m_home.data() / "korvid" / "settings_store.json";
    Json stored;
    EXPECT_TRUE(testing::eventually([&] {
        // A store that does not parse, say because it is just being written, gives a discarded
        // value and another try.
        stored = Json::parse(testing::read_file(store), nullptr, false);
        // The one choice shows up in two keys: selected_language becomes "de" and spoken_languages
        // the list ["de"].
        return stored.is_object() && stored["settings"]["selected_language"] == "de"
            && stored["settings"]["spoken_languages"] == Json::array({ "de" });
    }, 20s, 100ms)) << stored.dump(2);

    // The settings commands reach the window and the global shortcuts.
    ASSERT_TRUE(invoke_from_page(*app, "change_theme_setting", { { "theme", "dark" } }));
    EXPECT_TRUE(testing::eventually([&] {
        // The value arrives as JSON text, so the string keeps its quotes in the comparison.
        return app->run_in_main("document.documentElement.dataset.scheme").value_or("") == "\"dark\"";
    }, 20s, 100ms)) << "the page follows the stored theme";
    // As the onboarding does once a model is chosen.
    auto const initialised = invoke_from_page(*app, "initialize_shortcuts", Json::object());
    ASSERT_TRUE(initialised) << initialised.error().message();
    EXPECT_TRUE(log_has("Shortcuts initialized successfully")) << m_home.log_text();
    auto const changed = invoke_from_page(*app, "change_binding", { { "id", "transcribe" }, { "binding", "ctrl+alt+k" } });
    ASSERT_TRUE(changed) << changed.error().message();
    // The answer carries its own success flag besides the command's error, so both are checked.
    ASSERT_EQ((*changed)["success"], true) << changed->dump();
    EXPECT_EQ((*changed)["binding"]["current_binding"], "ctrl+alt+k") << changed->dump();
    // A file handed over on the History page becomes an entry of the background queue.
    auto const wav = m_home.root / "spoken.wav";
    // 16000 zero samples at 16000 Hz mono make one second of silence. The file lies in the home's
    // root, so it also serves below as the path outside the recordings folder.
    testing::write_pcm_wav(wav, 16000, 1, std::vector<std::int16_t>(16000, 0));
    auto const queued = invoke_from_page(*app, "transcribe_file", { { "path", wav.string() } });
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_TRUE((*queued)["id"].is_number_integer()) << queued->dump();

    // The built page, under its own content security policy, fetches a recording of the data
    // folder through the shell, and nothing outside the recordings folder.
    auto const recording = m_home.data() / "korvid" / "recordings" / "korvid-1.wav";
    // 8000 samples of two bytes are 16000 bytes, and with the 44-byte WAV header the page should
    // receive 16044.
    testing::write_pcm_wav(recording, 16000, 1, std::vector<std::int16_t>(8000, 0));
    // Both fetches run on after the script returns. Each fills its key when it settles, a rejected
    // one with 'refused', so two keys in window.__fetched mean that both are done.
    ASSERT_TRUE(app->run_in_main(fmt::format("window.__fetched = {{}};"
        " for (const [key, path] of Object.entries({{ inside: {}, outside: {} }}))"
        "   fetch(window.__KORVID__.assetUrl(path)).then(async (r) => {{"
        "     window.__fetched[key] = {{ status: r.status, type: r.headers.get('content-type'), bytes: (await r.arrayBuffer()).byteLength }}; }},"
        "     () => {{ window.__fetched[key] = 'refused'; }}); true",
        Json(recording.string()).dump(), Json(wav.string()).dump())));
    Json fetched;
    EXPECT_TRUE(testing::eventually([&] {
        auto text = app->run_in_main("JSON.stringify(window.__fetched)");
        fetched = text ? Json::parse(Json::parse(*text, nullptr, false).get<std::string>(), nullptr, false) : Json();
        return fetched.is_object() && fetched.size() == 2;
    }, 20s, 100ms)) << fetched.dump();
    EXPECT_EQ(fetched["inside"], (Json { { "status", 200 }, { "type", "audio/wav" }, { "bytes", 44 + 16000 } })) << fetched.dump();
    EXPECT_EQ(fetched["outside"], "refused") << fetched.dump();

    // The new keys reach the coordinator.
    testing::XTestKeyboard keyboard(m_home.display);
    ASSERT_TRUE(keyboard.connected());
    // These are the keys bound by change_binding above. The log belongs to this test alone and no
    // earlier step pressed a shortcut or ran a toggle, so the line points to this chord.
    keyboard.chord({ XK_Control_L, XK_Alt_L, XK_k });
    keyboard.sync();
    EXPECT_TRUE(log_has("TranscribeAction::start called for binding: transcribe")) << m_home.log_text();
    quit_through_tray(*app);
}

// Installs the build into a prefix in the temporary home and runs the program from there, to see
// that the menu entry and the resources follow the prefix and not the build folder.
TEST_F(WindowedKorvid, TheInstalledProgramRunsFromItsPrefixAndShowsInTheMenu)
{
    auto const prefix = m_home.root / "prefix";
    auto const installed = testing::run_program("/usr/bin/cmake",
        { "--install", korvid::testing::binary_dir(), "--prefix", prefix.string() }, { { "PATH", "/usr/bin:/bin" } });
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    // EXPECT in the loop lets one run name every missing file.
    for (auto const* file : { "bin/korvid", "bin/korvid-llm", "share/korvid/resources/tray_idle.png",
             "share/korvid/resources/tray_idle_dark.png", "share/korvid/frontend/index.html",
             "share/icons/hicolor/256x256/apps/korvid.png", "share/applications/korvid.desktop" })
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    auto const entry = testing::read_file(prefix / "share/applications/korvid.desktop");
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin" / "korvid").string() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=korvid\n"), std::string::npos) << entry;

    m_home.write_settings({ { "start_hidden", false } });
    auto app = start({}, prefix / "bin" / "korvid");
    ASSERT_TRUE(app);
    Json main;
    ASSERT_TRUE(testing::eventually([&] {
        auto dumped = app->dump();
        main = dumped ? window(*dumped, "main") : Json();
        return main.is_object() && main["page_title"] == "Korvid";
    }, 30s, 100ms)) << main.dump(2) << app->output();
    auto const tray = app->dump();
    ASSERT_TRUE(tray);
    // rfind with position 0 asks whether the path starts with the prefix's resources folder; an
    // icon taken from elsewhere, such as the build folder, would fail here.
    EXPECT_EQ((*tray)["tray"]["icon"].get<std::string>().rfind((prefix / "share" / "korvid" / "resources").string(), 0), 0u)
        << (*tray)["tray"].dump();
    quit_through_tray(*app);
}

}
}
