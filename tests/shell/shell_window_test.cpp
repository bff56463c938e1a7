// The shell on a real X server: web views served through our scheme, the command bridge with
// its origin check, events to the pages, window flags, the GTK main loop and the tray, and the
// shell's own page services: the file chooser and the recordings the pages may play.

#include "support/build_paths.hpp"
#include "shell/gtk_main_loop.hpp"
#include "shell/shell_event_emitter.hpp"
#include "shell/tray.hpp"
#include "shell/web_windows.hpp"
#include "support/pcm_wav.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

// Xlib's macros come after gtest, which has names of its own like them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace korvid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pages are read straight from the source tree, so a change to a fixture takes effect without
// being copied or installed first.
fs::path const kFixtures = fs::path(korvid::testing::source_dir()) / "tests" / "shell" / "fixtures";

class ShellOnX : public ::testing::Test {
protected:
    // One X server and one GTK loop serve all tests of the suite. The order is fixed: the server
    // must run and its display must be exported before GTK is initialised, because GTK connects to
    // the display it finds in the environment at that moment.
    static void SetUpTestSuite()
    {
        auto server = testing::XServer::start({ .window_manager = true });
        ASSERT_TRUE(server) << server.error().message();
        // Ownership is released from the smart pointer, so the server lasts beyond any single test
        // and no destructor takes it away while GTK is still connected; the loop below is kept the
        // same way.
        s_server = std::move(server).value().release();
        s_server->export_display();
        auto loop = shell::GtkMainLoop::initialise();
        ASSERT_TRUE(loop) << loop.error().message();
        s_loop = std::move(loop).value().release();
    }

    // Runs the GTK loop on this thread until `done` holds.
    template<typename Condition>
    static bool pump_until(Condition done, std::chrono::milliseconds bound = 30s)
    {
        // A steady clock keeps the bound right even if the system's time is set while a test
        // waits.
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            // Handles everything that is ready without blocking, then sleeps briefly so that the
            // wait does not use up a processor. The bound is looked at only between rounds, so a
            // condition that pumps the loop itself, as page_value does, can run past it.
            while (g_main_context_iteration(nullptr, FALSE)) { }
            std::this_thread::sleep_for(2ms);
        }
        // Asked once more after the deadline, so a condition met in the last round still counts.
        // With a condition that is never true, the function simply runs the loop for the given
        // time.
        return done();
    }

    // The page's `window.results`, or null until the page has set it.
    static Json page_value(shell::WebWindows& windows, std::string const& label, std::string const& script)
    {
        // Evaluates any script, not just one name, and waits for its value. A timeout, a script
        // error and an answer that is no JSON all come back as null, so callers treat null as "not
        // yet" and ask again. The optional tells whether an answer came, the result inside it
        // whether the script succeeded.
        std::optional<Result<std::string>> answer;
        windows.evaluate(label, script, [&](Result<std::string> result) { answer = std::move(result); });
        // The answer is delivered through the GTK loop on this same thread, so merely blocking
        // here would wait for ever.
        if (!pump_until([&] { return answer.has_value(); }))
            return nullptr;
        if (!*answer)
            return nullptr;
        auto parsed = json::parse(**answer);
        return parsed ? *parsed : Json(nullptr);
    }

    static inline testing::XServer* s_server { nullptr };
    static inline shell::GtkMainLoop* s_loop { nullptr };
};

shell::WindowSpec window(std::string label, bool transparent = false)
{
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = "index.html";
    spec.title = "Bridge";
    // Windows start hidden. Their pages load and run all the same, so only tests about focus, size
    // or the pointer need to show one.
    spec.visible = false;
    spec.transparent = transparent;
    return spec;
}

shell::TrayOptions tray_options(fs::path icon, std::function<void(std::string const&)> on_item = {})
{
    shell::TrayOptions options;
    options.id = "vesko";
    options.icon = std::move(icon);
    options.tooltip = "Korvid v0.10.2";
    options.on_menu_item = std::move(on_item);
    return options;
}

struct RecordedCalls {
    std::mutex mutex;
    std::vector<shell::CommandCall> calls;
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

shell::WebWindowsConfig bridge_config(std::shared_ptr<RecordedCalls> recorded)
{
    shell::WebWindowsConfig config;
    config.asset_root = kFixtures;
    config.user_script = R"(window.__VESKO_SYSTEM_LANGUAGES__ = {"languages":["de","en"],"chinese_script":null};)";
    config.commands = [recorded](shell::CommandCall call, shell::CommandReply reply) {
        // What the reply needs, the name's verdict and the echoed values, is taken out of the call
        // before the call is moved into the record below.
        bool const fail = call.name == "fail";
        Json echoed { { "name", call.name }, { "arguments", call.arguments }, { "window", call.window_label } };
        {
            std::lock_guard lock(recorded->mutex);
            recorded->calls.push_back(std::move(call));
        }
        // Answered from another thread, as the command layer's pool does.
        std::thread([reply, fail, echoed] {
            // Either way the page gets exactly one reply: an error rejects its promise and a value
            // resolves it.
            if (fail)
                reply(Error("the command failed on purpose"));
            else
                reply(echoed);
        }).detach();
    };
    return config;
}

// A second origin on the loopback address, with its own server thread. Its page tries the bridge
// just as our own would, and `hits` counts requests to either path, so a test can show that
// something was, or was not, reached. The counter is atomic because the server's threads raise it
// while the test reads it.
struct ForeignSite {
    httplib::Server server;
    std::thread thread;
    int port { 0 };
    std::atomic<int> hits { 0 };
    ForeignSite()
    {
        server.Get("/foreign.html", [this](httplib::Request const&, httplib::Response& response) {
            ++hits;
            response.set_content("<!doctype html><title>foreign</title><script>"
                                 "window.results = {};"
                                 "window.__KORVID__.invoke('echo', {value: 1}).then("
                                 "v => { window.results.echo = v; }, e => { window.results.echo_error = e.message; });"
                                 "window.__KORVID__.pickFile({}).then("
                                 "v => { window.results.pick = v; }, e => { window.results.pick_error = e.message; });"
                                 "</script>",
                "text/html");
        });
        server.Get("/probe", [this](httplib::Request const&, httplib::Response& response) {
            ++hits;
            response.set_content("{}", "application/json");
        });
        // The system picks a free port, and binding happens before the thread starts, so `port` is
        // known without waiting for that thread.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // The constructor returns only once the server runs; otherwise a count of zero hits might
        // just mean that nothing was listening yet.
        while (!server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~ForeignSite()
    {
        // Stopping makes the listening call return, which lets the join finish. Destroying a
        // thread that has not been joined would end the whole program.
        server.stop();
        thread.join();
    }
    std::string url(std::string const& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

TEST_F(ShellOnX, TheBridgeAnswersOurPagesAndRefusesOtherOrigins)
{
    auto recorded = std::make_shared<RecordedCalls>();
    shell::WebWindows windows(bridge_config(recorded));
    ASSERT_TRUE(windows.create(window("main")));

    Json results;
    // The page makes its calls asynchronously, so the results are read again and again until both
    // the success and the failure have arrived.
    ASSERT_TRUE(pump_until([&] {
        results = page_value(windows, "main", "window.results");
        return results.is_object() && results.contains("echo") && results.contains("fail_error");
    })) << results.dump();
    EXPECT_EQ(results["echo"]["name"], "echo");
    EXPECT_EQ(results["echo"]["arguments"], (Json { { "value", 7 } }));
    EXPECT_EQ(results["echo"]["window"], "main") << "the shell names the calling window, not the page";
    EXPECT_EQ(results["fail_error"], "the command failed on purpose");
    // Member by member: the web view's JSON need not keep the script's member order.
    EXPECT_EQ(results["languages"]["languages"], (Json { "de", "en" })) << "the user script runs before the page's own";
    EXPECT_TRUE(results["languages"].contains("chinese_script") && results["languages"]["chinese_script"].is_null())
        << results["languages"].dump();
    // One call for each of the two commands. The same number is checked again at the end, to show
    // that the foreign page added none.
    ASSERT_EQ(recorded->size(), 2u);

    // Events from any thread reach the page through the main loop.
    shell::ShellEventEmitter emitter(*s_loop, windows);
    // The thread is joined before the loop is pumped again, so emit may only queue the event: if
    // it waited for the main loop, this would hang.
    std::thread([&] { ASSERT_TRUE(emitter.emit("test-event", Json { { "n", 1 } })); }).join();
    ASSERT_TRUE(pump_until([&] { return page_value(windows, "main", "window.results.events").size() == 1; }));
    EXPECT_EQ(page_value(windows, "main", "window.results.events"), Json::array({ Json { { "n", 1 } } }));

    // Nothing leaves our scheme: the content security policy stops a request to elsewhere.
    ForeignSite site;
    // The catch keeps the blocked request from becoming an unhandled rejection, and the final 1
    // gives the script a plain value to return instead of a promise.
    page_value(windows, "main", fmt::format("fetch('{}').catch(() => 0), 1", site.url("/probe")));
    // That something does not happen cannot be waited for, so the loop runs for half a second to
    // give the request time to go out.
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(site.hits.load(), 0) << "a page of ours reached another host";

    // A page that goes elsewhere on its own is stopped.
    page_value(windows, "main", fmt::format("location.href = '{}'; 1", site.url("/foreign.html")));
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(windows.describe()[0]["uri"], "korvid://localhost/index.html");

    // Another origin in the same window has the bridge's script but gets no command.
    ASSERT_TRUE(windows.navigate("main", site.url("/foreign.html")));
    ASSERT_TRUE(pump_until([&] {
        results = page_value(windows, "main", "window.results");
        return results.is_object() && results.contains("echo_error") && results.contains("pick_error");
    })) << results.dump();
    EXPECT_EQ(results["echo_error"], shell::kNotOurPageText);
    EXPECT_EQ(results["pick_error"], shell::kNotOurPageText) << "a foreign page opened the file chooser";
    EXPECT_FALSE(results.contains("echo"));
    EXPECT_EQ(recorded->size(), 2u) << "the command handler heard a foreign page";
    // Proves that the foreign page really came from the other server, so the refusals above were
    // given to it and not to one of our pages.
    EXPECT_GE(site.hits.load(), 1);
}

// The file chooser the page opened, once GTK shows it.
GtkFileChooser* open_file_chooser()
{
    GtkFileChooser* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        // Only a visible dialog counts, since one that has been answered may linger hidden for a
        // while and must not be taken for a new one.
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER(item->data);
    }
    // The list belongs to the caller but the windows in it do not. The returned pointer holds no
    // reference either, so it is good only as long as the dialog exists.
    g_list_free(toplevels);
    return found;
}

TEST_F(ShellOnX, ThePageChoosesAFileThroughTheDesktopsChooser)
{
    testing::TempDir folder;
    auto const chosen = folder / "interview.wav";
    testing::write_file(chosen, "RIFF");
    shell::WebWindows windows(bridge_config(std::make_shared<RecordedCalls>()));
    ASSERT_TRUE(windows.create(window("main")));
    ASSERT_TRUE(pump_until([&] { return page_value(windows, "main", "window.results").is_object(); }));

    // Starts a request without waiting for it, because the promise settles only after the dialog
    // is answered. The outcome lands in window.results under `key`, as the value or as an object
    // with the error's text. Doubled braces are single ones once fmt has filled in the rest.
    auto const pick = [&](std::string const& key, std::string const& options) {
        page_value(windows, "main", fmt::format("window.__KORVID__.pickFile({0}).then("
            "v => {{ window.results['{1}'] = v; }}, e => {{ window.results['{1}'] = {{ error: e.message }}; }}), 1", options, key));
    };
    // Waits for the key to appear rather than for a value other than null, because a cancelled
    // choice is stored as null and is a proper answer.
    auto const answer = [&](std::string const& key) {
        Json value;
        EXPECT_TRUE(pump_until([&] {
            value = page_value(windows, "main", "window.results");
            return value.contains(key);
        })) << "no answer for " << key;
        return value[key];
    };

    pick("picked", R"({ title: "Choose a recording", filters: [{ name: "Audio", extensions: ["wav", "mp3"] }] })");
    GtkFileChooser* chooser = nullptr;
    // The assignment inside the condition leaves the dialog in `chooser` for the lines that
    // follow.
    ASSERT_TRUE(pump_until([&] { return (chooser = open_file_chooser()) != nullptr; })) << "no file chooser appeared";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a recording");
    // Asked while the first dialog is still open. The refusal must come at once, without
    // disturbing the first request, which is answered further down.
    pick("second", "{}");
    EXPECT_EQ(answer("second"), (Json { { "error", "A file chooser is open already" } }));
    ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, chosen.c_str()));
    // GTK loads the folder in the background, so the selection takes effect only after the loop
    // has run for a while; accepting earlier could return no file. The name is a fresh string each
    // time and has to be freed.
    ASSERT_TRUE(pump_until([&] {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        bool const selected = name && chosen == name;
        g_free(name);
        return selected;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer("picked"), chosen.string());

    pick("cancelled", "{}");
    ASSERT_TRUE(pump_until([&] { return (chooser = open_file_chooser()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    // Cancelling resolves the promise with null and does not reject it, so a page can tell it from
    // a failure.
    EXPECT_TRUE(answer("cancelled").is_null());

    // A filter is built from plain extensions only: no glob of the page's own reaches GTK.
    pick("bad", R"({ filters: [{ name: "All", extensions: ["*"] }] })");
    EXPECT_EQ(answer("bad"), (Json { { "error", "A file extension may hold only letters and digits" } }));
    // The request must fail before any dialog is built, so a short wait checks that none turns up.
    EXPECT_FALSE(pump_until([] { return open_file_chooser() != nullptr; }, 300ms));
}

TEST_F(ShellOnX, ThePagePlaysRecordingsAndNothingElse)
{
    testing::TempDir home;
    // A home folder's name with a space and an umlaut travels percent-encoded in the address.
    auto const data = home / "Jörg Müller";
    auto const recordings = data / "recordings";
    fs::create_directories(recordings);
    // Half a second of a quiet tone at 16 kHz.
    std::vector<std::int16_t> samples(8000);
    // Twenty samples up and twenty down make a period of 40, which at 16000 samples a second is a
    // 400 Hz square wave; 8000 samples last half a second.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t((i % 40) < 20 ? 800 : -800);
    testing::write_pcm_wav(recordings / "korvid-1.wav", 16000, 1, samples);
    // A sound file as good as the first, so a refusal can only come from where it lies.
    testing::write_pcm_wav(data / "secret.wav", 16000, 1, samples);
    fs::create_symlink(data / "secret.wav", recordings / "escape.wav");

    auto config = bridge_config(std::make_shared<RecordedCalls>());
    // The root is supplied by a function, which holds its own copy of the path and returns an
    // optional.
    config.recordings_root = [root = recordings] { return std::optional(root); };
    shell::WebWindows windows(std::move(config));
    ASSERT_TRUE(windows.create(window("main")));
    ASSERT_TRUE(pump_until([&] { return page_value(windows, "main", "window.results").is_object(); }));
    // As the history page plays one: fetched from our origin, then played from a blob.
    page_value(windows, "main", R"(window.results.audio = {};
        window.load = async (key, path) => {
          try {
            const response = await fetch(window.__KORVID__.assetUrl(path));
            const type = response.headers.get('content-type');
            const audio = new Audio();
            audio.onloadedmetadata = () => { window.results.audio[key] = { duration: audio.duration, type }; };
            audio.onerror = () => { window.results.audio[key] = 'unplayable'; };
            audio.src = URL.createObjectURL(await response.blob());
          } catch (error) {
            window.results.audio[key] = 'refused';
          }
        }; 1)");

    struct Case {
        std::string key;
        fs::path path;
        bool plays;
    };
    Case const cases[] = {
        { "recording", recordings / "korvid-1.wav", true },
        { "outside", data / "secret.wav", false },
        { "dotted", recordings / ".." / "secret.wav", false },
        { "link_out", recordings / "escape.wav", false },
        { "missing", recordings / "korvid-2.wav", false },
    };
    // Dumping the key and the path as JSON quotes and escapes them, so they are valid string
    // literals inside the script whatever characters they hold. The five loads run side by side,
    // each writing under its own key.
    for (auto const& c : cases)
        page_value(windows, "main", fmt::format("window.load({}, {}), 1", Json(c.key).dump(), Json(c.path.string()).dump()));
    Json audio;
    // Every load ends with an entry of some kind, played or not, so the wait is over when there
    // are as many entries as cases.
    ASSERT_TRUE(pump_until([&] {
        audio = page_value(windows, "main", "window.results.audio");
        return audio.is_object() && audio.size() == std::size(cases);
    })) << audio.dump();
    for (auto const& c : cases) {
        if (c.plays) {
            ASSERT_TRUE(audio[c.key].is_object()) << c.key << ": " << audio[c.key].dump();
            EXPECT_NEAR(audio[c.key]["duration"].get<double>(), 0.5, 0.05) << c.key;
            EXPECT_EQ(audio[c.key]["type"], "audio/wav") << c.key;
        } else {
            // "refused" is written when the fetch itself fails, while a file that was delivered
            // but could not be decoded gives "unplayable". A file served by mistake therefore
            // cannot pass here.
            EXPECT_EQ(audio[c.key], "refused") << c.key;
        }
    }
}

TEST_F(ShellOnX, WindowsCarryTheirFlags)
{
    shell::WebWindows windows(bridge_config(std::make_shared<RecordedCalls>()));
    auto main_spec = window("main", true);
    main_spec.width = 920;
    main_spec.height = 684;
    main_spec.min_size = std::pair { 720, 644 };
    main_spec.decorations = false;
    ASSERT_TRUE(windows.create(main_spec));
    auto overlay_spec = window("recording_overlay", true);
    overlay_spec.width = 266;
    overlay_spec.height = 50;
    overlay_spec.resizable = overlay_spec.maximizable = overlay_spec.minimizable = overlay_spec.closable = false;
    overlay_spec.decorations = false;
    overlay_spec.always_on_top = true;
    overlay_spec.focus = false;
    overlay_spec.skip_taskbar = true;
    ASSERT_TRUE(windows.create(overlay_spec));
    // The failed attempt must also leave nothing behind, which the list of labels on the next line
    // shows.
    EXPECT_FALSE(windows.create(window("main"))) << "labels are unique";
    EXPECT_EQ(windows.labels(), (std::vector<std::string> { "main", "recording_overlay" }));

    // The description is kept in a variable because `main` and `overlay` refer into it. Its
    // entries stand in the same order as the labels, which is why the tests can take the first as
    // the main window.
    auto const described = windows.describe();
    auto const& main = described[0];
    auto const& overlay = described[1];
    EXPECT_EQ(main["visible"], false);
    EXPECT_EQ(main["decorated"], false);
    EXPECT_EQ(main["rgba"], true);
    EXPECT_EQ(main["width"], 920);
    EXPECT_EQ(main["height"], 684);
    EXPECT_EQ(overlay["keep_above"], true);
    EXPECT_EQ(overlay["accept_focus"], false);
    EXPECT_EQ(overlay["skip_taskbar"], true);
    EXPECT_EQ(overlay["resizable"], false);
    EXPECT_EQ(overlay["width"], 266);
    EXPECT_EQ(overlay["height"], 50);

    ASSERT_TRUE(windows.show("main"));
    ASSERT_TRUE(windows.focus("main"));
    // Activation is granted by the window manager, some time after focus has been asked for, so it
    // is polled; hiding is visible in the description at once.
    EXPECT_TRUE(pump_until([&] { return windows.describe()[0]["active"] == true; })) << windows.describe().dump();
    ASSERT_TRUE(windows.hide("main"));
    EXPECT_EQ(windows.describe()[0]["visible"], false);
    EXPECT_FALSE(windows.show("nowhere"));
    EXPECT_TRUE(shell::monitor_under_cursor().has_value());
}

TEST_F(ShellOnX, ThePagesTitleBarMovesMaximisesMinimisesAndClosesItsWindow)
{
    // Declared before the windows, whose callback refers to it, so that it is destroyed after
    // them.
    std::vector<std::string> close_requests;
    auto config = bridge_config(std::make_shared<RecordedCalls>());
    config.on_close_requested = [&](std::string const& label) { close_requests.push_back(label); };
    shell::WebWindows windows(std::move(config));
    auto spec = window("main");
    spec.width = 720;
    spec.height = 644;
    spec.decorations = false;
    ASSERT_TRUE(windows.create(spec));
    ASSERT_TRUE(windows.show("main"));
    ASSERT_TRUE(windows.focus("main"));
    // The bridge is there only once the page has loaded, so its function is waited for before the
    // first request.
    ASSERT_TRUE(pump_until([&] { return page_value(windows, "main", "typeof window.__KORVID__.windowControl") == "function"; }));
    auto const state = [&](char const* key) { return windows.describe()[0][key]; };
    // The page's request, answered with whether the window is maximised.
    auto const control = [&](std::string const& action) -> Json {
        // The old answer is cleared first so that it cannot be taken for the new one. The action
        // is placed between quotes as it is, so "resize', 'se" closes the first argument and adds
        // a second: windowControl('resize', 'se').
        page_value(windows, "main", fmt::format("window.answer = undefined; window.__KORVID__.windowControl('{}').then("
            "v => {{ window.answer = v; }}, e => {{ window.answer = 'error: ' + e.message; }}); 1", action));
        Json answer;
        // An undefined answer is turned into null, which the polling reads as "not yet"; an error
        // arrives as text starting with "error: ".
        pump_until([&] { answer = page_value(windows, "main", "window.answer === undefined ? null : window.answer"); return !answer.is_null(); });
        return answer;
    };

    // A resize and a move: the page asks while the mouse button is down, the window manager
    // follows the pointer.
    Display* x = XOpenDisplay(s_server->display().c_str());
    ASSERT_NE(x, nullptr);
    // The window manager takes the pointer only once it has read the page's request; motion it
    // missed before then is lost to it, but it measures the move from the press, so the pointer
    // keeps stirring at its end point (the button still down) until the window has followed.
    auto const settle_pointer_at = [&](int px, int py, auto followed) {
        return pump_until([&] {
            // Going one pixel aside and back makes each round produce real motion, even when the
            // pointer is already at its end point.
            XTestFakeMotionEvent(x, -1, px + 1, py, CurrentTime);
            XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
            XSync(x, False);
            return followed();
        });
    };
    ASSERT_TRUE(pump_until([&] { return state("width") == 720 && state("active") == true; })) << windows.describe().dump();
    // A resize from the bottom right corner, the same way.
    int const x1 = state("x");
    int const y1 = state("y");
    // Ten steps of 6 pixels carry the pointer down by 60, so the window's top must lie above 98
    // for the end point to stay under 800.
    ASSERT_LT(y1 + 642 + 60, 800) << "the corner's path stays on the screen";
    // The window is 720 by 644, so its last pixel is at 719, 643; this point lies one pixel inside
    // the corner.
    XTestFakeMotionEvent(x, -1, x1 + 718, y1 + 642, CurrentTime);
    XSync(x, False);
    // The press must land on the window: the window manager may still be mapping its frame.
    ASSERT_TRUE(pump_until([&] {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // `child` is the top-level window under the pointer, or zero while the pointer is over the
        // bare root window.
        XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return child != 0;
    })) << "no window under the pointer";
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XSync(x, False);
    // The page asks for the resize only once the hand has moved on, as on a busy machine: the
    // resize still follows the hand from where the button went down.
    for (int step = 1; step <= 10; ++step) {
        // Steps of 10 and 6 pixels add up to 100 and 60, which takes the window from 720 by 644 to
        // 820 by 704.
        XTestFakeMotionEvent(x, -1, x1 + 718 + step * 10, y1 + 642 + step * 6, CurrentTime);
        XSync(x, False);
        pump_until([] { return false; }, 20ms);
        // By now the pointer has moved 40 and 24 pixels from the press. If the resize counted from
        // here, the window would end up that much too small.
        if (step == 4)
            EXPECT_EQ(control("resize', 'se"), false);
    }
    EXPECT_TRUE(settle_pointer_at(x1 + 818, y1 + 702, [&] { return state("width") == 820 && state("height") == 704; }))
        << windows.describe()[0].dump();
    // The button goes up only after the window has reached its size, because the release ends the
    // resize wherever it stands.
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    // The next press waits until the window manager has ended the resize and let the pointer
    // go, as a person sees the window settle: a busy openbox still holding it took the press for
    // the resize and never started the move.
    EXPECT_TRUE(pump_until([&] {
        // While another client holds the pointer, the attempt fails; success shows that it is
        // free. The grab is then given back at once, and the sync makes sure the server has seen
        // that before the next press.
        bool const free = XGrabPointer(x, DefaultRootWindow(x), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                              None, None, CurrentTime)
            == GrabSuccess;
        if (free)
            XUngrabPointer(x, CurrentTime);
        XSync(x, False);
        return free;
    })) << "the window manager kept the pointer after the resize";
    // Read again after the resize, so the move is measured from where the window stands now.
    int const x0 = state("x");
    int const y0 = state("y");
    XTestFakeMotionEvent(x, -1, x0 + 200, y0 + 10, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XSync(x, False);
    for (int step = 1; step <= 10; ++step) {
        // Ten steps of 15 and 10 pixels move the pointer, and so the window, by 150 and 100. The
        // page asks for the drag at the fourth step, when 60 and 40 are already behind it, and
        // they must still count.
        XTestFakeMotionEvent(x, -1, x0 + 200 + step * 15, y0 + 10 + step * 10, CurrentTime);
        XSync(x, False);
        pump_until([] { return false; }, 20ms);
        if (step == 4)
            EXPECT_EQ(control("drag"), false);
    }
    EXPECT_TRUE(settle_pointer_at(x0 + 350, y0 + 110, [&] { return state("x") == x0 + 150 && state("y") == y0 + 100; }))
        << "from " << x0 << "," << y0 << " to " << windows.describe()[0].dump();
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);

    // An edge that is not known rejects the promise. Searching backwards from position 0 finds the
    // text only at the very start, so this compares a prefix.
    EXPECT_EQ(control("resize', 'middle").get<std::string>().rfind("error: Unknown window edge", 0), 0u);
    XCloseDisplay(x);

    EXPECT_EQ(control("toggle_maximize"), true);
    // The answer comes before the window manager need have acted, so the window's own state is
    // polled after each change.
    EXPECT_TRUE(pump_until([&] { return state("maximized") == true && state("width") > 720; })) << windows.describe().dump();
    EXPECT_EQ(control("state"), true);
    EXPECT_EQ(control("toggle_maximize"), false);
    // Going back restores the width the resize left, 820, not the 720 the window was created with.
    EXPECT_TRUE(pump_until([&] { return state("maximized") == false && state("width") == 820; })) << windows.describe().dump();
    EXPECT_EQ(control("minimize"), false);
    EXPECT_TRUE(pump_until([&] { return state("iconified") == true; })) << windows.describe().dump();
    ASSERT_TRUE(windows.unminimize("main"));
    EXPECT_TRUE(pump_until([&] { return state("iconified") == false; }));

    // Close asks the program, as the window manager's close does; the window itself stays.
    EXPECT_EQ(control("close"), false);
    EXPECT_EQ(close_requests, (std::vector<std::string> { "main" }));
    // An unknown action is rejected by name. That the page answers at all also shows that it
    // outlived the close request just before.
    EXPECT_EQ(control("fly").get<std::string>().rfind("error: Unknown window action", 0), 0u);
}

TEST_F(ShellOnX, TheTrayFollowsTheDesktopsThemeNotTheWindows)
{
    shell::WebWindows windows(bridge_config(std::make_shared<RecordedCalls>()));
    ASSERT_TRUE(windows.create(window("main")));
    // Read before any theme is set, so it is the desktop's own value that the later readings are
    // held against.
    bool const desktop = shell::desktop_uses_dark_theme();
    // Both dark and light are tried, so whichever the desktop uses, at least one step sets the
    // window to the opposite.
    for (auto theme : { shell::WindowTheme::Dark, shell::WindowTheme::Light, shell::WindowTheme::Dark, shell::WindowTheme::System }) {
        ASSERT_TRUE(windows.set_theme("main", theme));
        EXPECT_EQ(shell::desktop_uses_dark_theme(), desktop) << "the window's theme " << static_cast<int>(theme);
    }
}

TEST_F(ShellOnX, TheMainLoopRunsPostedWorkAndEndsWithItsCode)
{
    // Work posted before the loop runs waits for it, whatever thread posts it.
    std::atomic<bool> ran { false };
    std::atomic<bool> early_on_main { false };
    // The thread is joined before the loop has started, so post must return without waiting for
    // the work to be done.
    std::thread([&] {
        ASSERT_TRUE(s_loop->post([&] {
            ran = true;
            early_on_main = s_loop->is_main_thread();
        }));
    }).join();
    EXPECT_FALSE(ran.load()) << "posted work ran in place on the posting thread";

    std::atomic<bool> ran_on_main { false };
    std::thread poster([&] {
        // This call does wait: it returns the value computed on the main thread. It therefore
        // needs a thread of its own while the loop runs here.
        auto value = utils::run_on_main(*s_loop, [&] {
            ran_on_main = s_loop->is_main_thread();
            return 41;
        });
        ASSERT_TRUE(value);
        EXPECT_EQ(*value + 1, 42);
        // Called from another thread, quit ends the loop, and its argument becomes the value run()
        // returns.
        s_loop->quit(3);
    });
    EXPECT_EQ(s_loop->run(), 3);
    // Joined only after the loop has ended. Joining before run() would hang, since the poster
    // waits for work that only the loop can do.
    poster.join();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(early_on_main.load());
    EXPECT_TRUE(ran_on_main.load());
}

TEST_F(ShellOnX, TheTrayHandsMenuClicksToItsHandlerWithoutATrayHost)
{
    // A bad icon is reported when the tray is created, not later when it would be drawn.
    EXPECT_FALSE(shell::create_appindicator_tray(tray_options(kFixtures / "missing.png")));
    EXPECT_FALSE(shell::create_appindicator_tray(tray_options(kFixtures / "index.html")))
        << "a file that is no image is refused";

    // Declared before the tray, whose handler refers to it, so that it outlives the tray.
    std::vector<std::string> clicked;
    auto tray = shell::create_appindicator_tray(tray_options(fs::path(korvid::testing::source_dir()) / "resources" / "tray_idle.png",
        [&](std::string const& id) { clicked.push_back(id); }));
    ASSERT_TRUE(tray) << tray.error().message();
    (*tray)->set_menu({ { "settings", "Open" }, { "quit", "Quit" } });
    // activate stands in for a click, as there is no tray host to make one. The handler has run by
    // the time it returns, so the loop need not be pumped. An id that is not in the menu gives
    // false and does not reach the handler.
    ASSERT_TRUE((*tray)->activate("quit"));
    EXPECT_FALSE((*tray)->activate("nothing"));
    EXPECT_EQ(clicked, std::vector<std::string> { "quit" });
    ASSERT_TRUE((*tray)->set_visible(false));
    // Taken after hiding, to show that the tooltip and the two menu entries are kept while the
    // tray is not visible.
    auto const described = (*tray)->describe();
    EXPECT_EQ(described["visible"], false);
    EXPECT_EQ(described["tooltip"], "Korvid v0.10.2");
    EXPECT_EQ(described["menu"].size(), 2u);
}

}
}
