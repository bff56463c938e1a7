/*
 * Runs the desktop around korvid for the end-to-end tests and lets them act on it and observe it.
 * SetUp brings up the PulseAudio daemon, the X server and the session bus and records their
 * addresses in m_home, from which start() launches the app. Nearly every observation goes through
 * m_app, either as JavaScript run in the main window or as the shell's dump, so start() has to
 * come first. The until_ methods poll such observations up to a bound and return an assertion
 * result that carries the last state seen. Dictation events are collected in the page itself and
 * read back from there.
 */
#include "support/build_paths.hpp"
#include "desktop.hpp"

#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvid::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed ASSERT leaves this method at once. gtest then skips the test body but still runs
// TearDown, which therefore checks m_app and m_pulse before it uses them.
void Desktop::SetUp()
{
    m_pulse = std::make_unique<PulseServer>();
    ASSERT_EQ(m_pulse->problem(), "");
    m_pulse->start_feeding([this](std::uint64_t n) { return m_microphone.sample(n); });
    auto server = XServer::start({ .window_manager = true });
    ASSERT_TRUE(server) << server.error().message();
    m_x = std::move(server).value();
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message();
    m_bus = std::move(bus).value();
    m_home.display = m_x->display();
    m_home.bus = m_bus->address();
    m_home.extra_environment = { { "PULSE_SERVER", m_pulse->server() } };
    // Made before korvid's first start, so that a test can put its model file there and the app
    // finds it when it comes up.
    fs::create_directories(models_folder());
}

void Desktop::TearDown()
{
    if (HasFailure()) {
        // The whole log and korvid's own output, for the developer to read.
        auto const folder = fs::path(korvid::testing::binary_dir()) / "tests" / "e2e";
        auto const name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // m_app is null when the test failed before start() had a process; then only the log is
        // written.
        write_file(folder / (name + ".log"), m_home.log_text() + (m_app ? "\n--- output ---\n" + m_app->output() : ""));
        std::cerr << "korvid's log: " << (folder / (name + ".log")).string() << "\n";
    }
    // The app is released only after its output has gone into the file above, and before the
    // microphone feed stops.
    m_app.reset();
    if (m_pulse)
        m_pulse->stop_feeding();
}

// Parsing without exceptions turns missing or broken text into a discarded value, which is no
// object, so the caller gets null. The contains() check is needed because a const Json may not be
// indexed by an absent key.
Json Desktop::stored_settings() const
{
    auto const parsed = Json::parse(read_file(data_folder() / "settings_store.json"), nullptr, false);
    return parsed.is_object() && parsed.contains("settings") ? parsed["settings"] : Json();
}

// Failures are thrown, since gtest's ASSERT macros work only in functions that return void; gtest
// reports the exception as a failure of the test. The process of an earlier start() is released
// first, because both use the same m_home.
AppProcess& Desktop::start(std::vector<std::string> arguments)
{
    m_app.reset();
    auto process = AppProcess::start(m_home, std::move(arguments));
    if (!process)
        throw std::runtime_error(process.error().message());
    // Stored before the wait, so that TearDown can still write the app's output when it never
    // becomes ready.
    m_app = std::move(process).value();
    auto ready = m_app->wait_until_ready(120s);
    if (!ready)
        throw std::runtime_error(ready.error().message());
    return *m_app;
}

void Desktop::quit_through_tray()
{
    m_app->click_tray("quit");
    auto const status = m_app->wait_for_exit(60s);
    ASSERT_TRUE(status) << "korvid did not end after the tray's quit\n" << m_app->output();
    EXPECT_FALSE(status->signaled) << m_app->output();
    EXPECT_EQ(status->value, 0) << m_app->output();
}

Json Desktop::page(std::string const& expression)
{
    // The value travels as JSON text inside a JSON string, whatever its type.
    auto const text = m_app->run_in_main("JSON.stringify((() => { return (" + expression + "); })() ?? null)");
    if (!text)
        return Json();
    auto const outer = Json::parse(*text, nullptr, false);
    if (!outer.is_string())
        return Json();
    return Json::parse(outer.get<std::string>(), nullptr, false);
}

::testing::AssertionResult Desktop::until_page(std::string const& expression, std::chrono::milliseconds bound)
{
    // Only a JSON true counts, not a merely truthy value, which is why callers write !! before
    // querySelector. The expression runs again at each poll, so it should change nothing in the
    // page.
    if (eventually([&] { return page(expression) == true; }, bound, 100ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page never had " << expression << "; it shows:\n"
                                         << page("document.body.innerText.slice(0, 1500)").dump();
}

// Runs in two steps: the script starts the command and ends with true without waiting for the
// promise, then the polling below picks the outcome up from window.__answer. That is a single
// slot, so commands must follow one another. Json(command).dump() gives the name as a quoted and
// escaped JavaScript string.
Result<Json> Desktop::invoke(std::string const& command, Json const& arguments)
{
    TRY(m_app->run_in_main(fmt::format("window.__answer = null; window.__KORVID__.invoke({}, {})"
                                       ".then((v) => {{ window.__answer = {{ value: v === undefined ? null : v }}; }},"
                                       " (e) => {{ window.__answer = {{ error: String(e) }}; }}); true",
        Json(command).dump(), arguments.dump())));
    Json outcome;
    // The slot is null until the promise settles; both a value and an error arrive as an object.
    if (!eventually([&] { outcome = page("window.__answer"); return outcome.is_object(); }, 60s, 50ms))
        return Error::format("{} was not answered", command);
    if (outcome.contains("error"))
        return Error::format("{}: {}", command, outcome["error"].get<std::string>());
    return outcome["value"];
}

// Null stands both for a failed dump and for a label that no window has.
Json Desktop::window(std::string const& label)
{
    auto dumped = m_app->dump();
    if (!dumped)
        return Json();
    for (auto const& entry : (*dumped)["windows"]) {
        if (entry["label"] == label)
            return entry;
    }
    return Json();
}

::testing::AssertionResult Desktop::until_window(std::string const& label, bool visible, std::chrono::milliseconds bound)
{
    // Kept outside the lambda so that the failure message can show the last state polled. A window
    // missing from the dump does not count as hidden: it has to be listed with visible false.
    Json last;
    if (eventually([&] { last = window(label); return last.is_object() && last["visible"] == visible; }, bound, 50ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window " << label << " did not become " << (visible ? "visible" : "hidden")
                                         << ": " << last.dump(2);
}

::testing::AssertionResult Desktop::until_tray_icon(std::string const& icon, std::chrono::milliseconds bound)
{
    std::string shown;
    if (eventually([&] {
            auto dumped = m_app->dump();
            // Only the file name is compared, and by its beginning: "tray_idle" also accepts a
            // name such as "tray_idle_warning.png", while "tray_idle_warning" does not accept
            // "tray_idle.png".
            shown = dumped && (*dumped)["tray"].is_object() ? fs::path((*dumped)["tray"]["icon"].get<std::string>()).filename().string() : "";
            return shown.starts_with(icon);
        }, bound, 50ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tray shows " << shown << ", not " << icon;
}

// Uses EXPECT throughout because it returns a value, so it carries on after a failed step; callers
// check HasFailure() afterwards. Each page is awaited by its step index before next() is called,
// since the same button selector serves all the pages.
std::string Desktop::drive_onboarding(std::string const& model_id)
{
    // findIndex gives -1 when no entry is marked as current, so the comparison stays false until
    // the list is there.
    auto const step = [](int index) {
        return fmt::format("[...document.querySelectorAll('.onboarding ol.steps li')].findIndex((li) => li.getAttribute('aria-current') === 'step') === {}", index);
    };
    // Tries once and does not wait: a missing or disabled button gives false.
    auto const next = [this] {
        return page("(() => { const b = document.querySelector('.onboarding [data-role=next]'); if (!b || b.disabled) return false; b.click(); return true; })()") == true;
    };
    auto const card = fmt::format("document.querySelector('article.model[data-model=\"{}\"]')", model_id);

    // The models: the file the tests placed in the models folder is there and ready to use.
    EXPECT_TRUE(until_page(step(0) + " && !!" + card + "?.querySelector('.actions button.primary')", 60s));
    EXPECT_EQ(page(fmt::format("(() => {{ const c = {}; c.scrollIntoView(); c.querySelector('.actions button.primary').click(); return true; }})()", card)), true);
    // Waits for the button too, because choosing the model may take a while and next() would fail
    // on a disabled button.
    EXPECT_TRUE(until_page(card + ".classList.contains('active') && !document.querySelector('.onboarding [data-role=next]').disabled", 60s));
    EXPECT_TRUE(until_drawn("onboarding_model", ".onboarding [data-role=next]"));
    EXPECT_TRUE(next());

    // The clean-up as it comes (the settings' own choice).
    EXPECT_TRUE(until_page(step(1) + " && !!document.querySelector('.choice.chosen')"));
    screenshot("onboarding_cleanup");
    EXPECT_TRUE(next());

    // The microphone: the PulseAudio source, by its name in the list.
    EXPECT_TRUE(until_page(step(2) + " && [...document.querySelectorAll('.onboarding-body select option')].some((o) => o.textContent.includes('Testmikrofon'))"));
    // Setting a select's value from a script fires no change event, so the script sends one for
    // the page to notice the choice. The option's value is returned, which the tests compare with
    // the stored setting.
    auto const microphone = page("(() => { const s = [...document.querySelectorAll('.onboarding-body select')].find((s) =>"
                                 " [...s.options].some((o) => o.textContent.includes('Testmikrofon')));"
                                 " const o = [...s.options].find((o) => o.textContent.includes('Testmikrofon'));"
                                 " s.value = o.value; s.dispatchEvent(new Event('change')); return o.value; })()");
    screenshot("onboarding_microphone");
    EXPECT_TRUE(microphone.is_string()) << microphone.dump();
    EXPECT_TRUE(next());

    // The shortcut as it comes, then past the try-out to the end.
    EXPECT_TRUE(until_page(step(3)));
    screenshot("onboarding_shortcut");
    EXPECT_TRUE(next());
    EXPECT_TRUE(until_page(step(4)));
    EXPECT_TRUE(next());
    EXPECT_TRUE(until_page(step(5)));
    EXPECT_TRUE(next());
    // The text is checked as well, because an empty page has no .onboarding element either.
    EXPECT_TRUE(until_page("!document.querySelector('.onboarding') && document.body.innerText.length > 0"));
    screenshot("after_onboarding");
    return microphone.is_string() ? microphone.get<std::string>() : std::string();
}

// The lists live in the page's window object, so a new start() loses them and needs another call.
// The counts that until_phase and wait_for_completion take begin here.
void Desktop::listen_to_dictations()
{
    ASSERT_TRUE(m_app->run_in_main("window.__dictations = { phases: [], completions: [] };"
                                   " window.__KORVID__.listen('recording-state-event', (e) => window.__dictations.phases.push(e.payload.phase));"
                                   " window.__KORVID__.listen('transcription-complete-event', (e) => window.__dictations.completions.push(e.payload));"
                                   " true"));
}

std::vector<std::string> Desktop::recording_phases()
{
    // Before listen_to_dictations the ?. gives null, which becomes an empty list.
    auto const phases = page("window.__dictations?.phases");
    return phases.is_array() ? phases.get<std::vector<std::string>>() : std::vector<std::string> {};
}

std::vector<Json> Desktop::completions()
{
    auto const all = page("window.__dictations?.completions");
    return all.is_array() ? all.get<std::vector<Json>>() : std::vector<Json> {};
}

::testing::AssertionResult Desktop::until_phase(std::string const& phase, std::size_t count, std::chrono::milliseconds bound)
{
    std::vector<std::string> phases;
    // Counts over the whole list, cancelled recordings included: after four recordings the next
    // one is awaited as "started", 5. A count already reached succeeds at once.
    if (eventually([&] { phases = recording_phases(); return std::size_t(std::count(phases.begin(), phases.end(), phase)) >= count; }, bound, 50ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << count << ". \"" << phase << "\" among the phases " << Json(phases).dump()
                                         << "\n" << log_tail();
}

Json Desktop::wait_for_completion(std::size_t count)
{
    std::vector<Json> all;
    EXPECT_TRUE(eventually([&] { all = completions(); return all.size() >= count; }, 180s, 100ms))
        << "no " << count << ". transcription-complete-event; the log:\n" << log_tail();
    // count starts at 1, so 2 returns all[1]. After a timeout the failure is already recorded and
    // the caller gets an empty object.
    return all.size() >= count ? all[count - 1] : Json::object();
}

void Desktop::speak(std::string const& words)
{
    ASSERT_TRUE(m_microphone.play(*m_pulse, transcribe::fixtures::tone_audio(words))) << "the microphone does not take samples";
    // Gives samples still on their way time to arrive before the caller ends the recording.
    std::this_thread::sleep_for(400ms);
}

void Desktop::activate(TargetWindow& target)
{
    // As a pager asks the window manager: the window comes to the front and gets the focus.
    set_input_focus(display(), target.window());
    Display* d = XOpenDisplay(display().c_str());
    ASSERT_NE(d, nullptr);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = target.window();
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    // In the window manager hints standard, 2 names a pager as the source of the request.
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with these masks, the message reaches the window manager, which
    // listens there.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    // The input focus moves at once; the window manager names the window as the active one only
    // when it has handled the request, and that name is what korvid reads as the window in front.
    // A person sees the window in front before they press a shortcut, so the case waits for both.
    auto const named_active = [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool named = false;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                XA_WINDOW, &type, &format, &count, &after, &data) == Success && data) {
            // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits,
            // hence the cast.
            named = count == 1 && format == 32 && *reinterpret_cast<unsigned long*>(data) == target.window();
            XFree(data);
        }
        return named;
    };
    bool const active = eventually([&] { return target.has_focus() && named_active(); }, 20s);
    // Closed before the assertion, which would otherwise leave the method with the connection
    // open.
    XCloseDisplay(d);
    ASSERT_TRUE(active) << "the test window did not get the focus, or the window manager did not name it the active one";
}

fs::path Desktop::screenshot(std::string const& name)
{
    auto const folder = fs::path(korvid::testing::binary_dir()) / "tests" / "e2e" / "screenshots";
    fs::create_directories(folder);
    // The name repeats within a test when until_drawn polls, so the last picture replaces the
    // earlier ones.
    auto const shot = folder / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name + ".png");
    auto const taken = run_program("/usr/bin/import", { "-window", "root", shot.string() }, { { "DISPLAY", display() } });
    EXPECT_EQ(taken.exit_code, 0) << "screenshot " << shot << ": " << taken.err;
    return shot;
}

::testing::AssertionResult Desktop::until_drawn(std::string const& name, std::string const& element, std::chrono::milliseconds bound)
{
    fs::path shot;
    std::string seen;
    auto const drawn = eventually([&] {
        auto const main = window("main");
        if (!main.is_object())
            return false;
        // Where the element is and what colour its background is, before the picture is taken.
        Json spot;
        if (!element.empty()) {
            // The point lies six pixels inside the element's top left corner, relative to the
            // page. The colour keeps the first three numbers, so "rgb(12, 34, 56)" becomes
            // "12,34,56".
            spot = page(fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null;"
                                    " const r = e.getBoundingClientRect();"
                                    " const c = getComputedStyle(e).backgroundColor.match(/\\d+/g).slice(0, 3).join(',');"
                                    " return {{ x: Math.round(r.left) + 6, y: Math.round(r.top) + 6, colour: c }}; }})()",
                Json(element).dump()));
            if (!spot.is_object())
                return false;
        }
        shot = screenshot(name);
        int const left = std::max(0, main["x"].get<int>());
        int const top = std::max(0, main["y"].get<int>());
        auto const area = fmt::format("{}x{}+{}+{}", main["width"].get<int>(), main["height"].get<int>(), left, top);
        // %k is ImageMagick's count of distinct colours, here within the window's area. Empty
        // output reads as 0 below and leads to another try.
        auto const colours = run_program("/usr/bin/convert", { shot.string(), "-crop", area, "+repage", "-format", "%k", "info:" }, {}).out;
        seen = colours + " colours";
        // A page with text, buttons and its title bar has hundreds; an empty window one or two.
        if (std::atoi(colours.c_str()) < 100)
            return false;
        if (spot.is_null())
            return true;
        // Moves the point from the page to the screen: with the window at 100,50 and the element
        // at 20,30, spot is 26,36 and the pixel read is 126,86.
        int const x = left + spot["x"].get<int>();
        int const y = top + spot["y"].get<int>();
        // fx gives channels from 0 to 1, so each is scaled to 255 and rounded, in the same "r,g,b"
        // form as the page's colour. The two are compared as text and have to match exactly.
        auto const pixel = run_program("/usr/bin/convert",
            { shot.string(), "-format", fmt::format("%[fx:int(255*p{{{0},{1}}}.r+0.5)],%[fx:int(255*p{{{0},{1}}}.g+0.5)],%[fx:int(255*p{{{0},{1}}}.b+0.5)]", x, y), "info:" },
            {}).out;
        seen += fmt::format(", {} at {},{} where {} has {}", pixel, x, y, element, spot["colour"].get<std::string>());
        return pixel == spot["colour"].get<std::string>();
    }, bound, 500ms);
    if (drawn)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the main window is not the page: " << seen << " (" << shot << ")";
}

std::string Desktop::log_tail(std::size_t lines) const
{
    auto const log = m_home.log_text();
    auto at = log.size();
    // Steps back over one newline more than lines, because the first one found ends the last line.
    // With lines = 1, "a\nb\nc\n" stops at the newline after b and gives "c\n". A log with fewer
    // lines is returned whole.
    for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = log.rfind('\n', at - 1);
    return at == std::string::npos ? log : log.substr(at + 1);
}

// Reads the log anew at each call, so it can be polled. Matches do not overlap: "aa" is found
// twice in "aaaa". The text must not be empty, as the search moves on by its length.
std::size_t Desktop::log_count(std::string const& text) const
{
    auto const log = m_home.log_text();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

}
