// A paste of 300 words into a real X client: through ctrl_v with the user's clipboard saved and
// restored, and typed directly. The chord's fixed 100 ms hold and the configurable pauses are
// the design's own waits, not our work: the figure reported for ctrl_v leaves them out.

#include "clipboard/input.hpp"
#include "clipboard/paste.hpp"
#include "credentials/credential_store.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "paste/x_client.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "utils/utf8.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace korvid;
using Clock = std::chrono::steady_clock;

// BM_PasteCtrlV300Words takes this off every measured paste, so it has to match the hold that
// paste_text really spends; any difference shifts the reported figure by the same amount.
constexpr auto kChordHold = std::chrono::milliseconds(100);

std::string words(std::size_t count)
{
    static char const* const pool[] = { "Grüße", "aus", "Köln", "und", "ein", "Maß", "Bier", "für", "das", "Team",
        "morgen", "früh", "Besprechung", "über", "die", "nächste", "Version" };
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        // The step of 7 shares no factor with the 17 pool entries, so all 17 words appear before
        // one repeats: the indices run 0, 7, 14, 4, 11 and so on.
        text += pool[(i * 7) % std::size(pool)];
    }
    return text;
}

// The order of the members matters, because they are destroyed in reverse: the target window and
// the app go before the main loop and the store, to which the app holds plain pointers, and the X
// server goes last, after its clients.
struct Desk {
    std::unique_ptr<testing::XServer> x;
    testing::TempDir dir;
    std::unique_ptr<settings::SettingsStore> store;
    utils::MainLoopThread main;
    clipboard::TextOutput app;
    std::unique_ptr<testing::TargetWindow> target;

    Desk()
    {
        auto server = testing::XServer::start();
        if (!server) {
            // A constructor has no benchmark state to report a failure through, so a server that
            // does not start ends the whole run with its message on stderr.
            std::fprintf(stderr, "%s\n", server.error().message().c_str());
            std::abort();
        }
        x = std::move(server).value();
        settings::SettingsEnvironment environment;
        environment.system_languages = { "en-US" };
        environment.is_catalog_language = [](std::string_view) { return true; };
        store = std::make_unique<settings::SettingsStore>(
            dir.path(), std::make_shared<credentials::MemoryCredentialStore>(), environment);
        app.settings = store.get();
        app.main_thread = &main.main();
        app.input = std::make_shared<clipboard::input::InputSimulationState>();
        // Clipboard, window system, key simulator and target window are all opened on the display
        // of x. They have to share that one server, since selections and input focus exist per
        // server.
        app.clipboard = platform::clipboard::start_x11_clipboard({ .display = x->display() }).value();
        app.windows = std::shared_ptr<platform::focus::WindowSystem>(
            platform::focus::open_x11_window_system(x->display()).value());
        app.integrity = platform::focus::linux_integrity_probe();
        auto const name = x->display();
        (void)app.input->initialise([name] { return platform::input::open_xtest_simulator(name); });
        target = std::make_unique<testing::TargetWindow>(x->display(), testing::TargetWindow::Options {});
        // Simulated keys go to the window that holds the focus, so this has to follow the target's
        // creation and precede the first paste.
        testing::set_input_focus(x->display(), target->window());
        // With both configurable pauses at zero, the chord's hold is the one fixed wait left to
        // subtract. The benchmarks later set only paste_method on this same store, so the zeros
        // stay in force.
        settings::update_settings(*store, [](auto& s) {
            s.paste_delay_ms = 0;
            s.paste_delay_after_ms = 0;
        });
    }

    // What the user had copied: text, markup and a small picture.
    void user_copies()
    {
        // The picture is 102,400 identical bytes offered under an image type, not a decodable PNG;
        // it gives the snapshot a sizeable binary format to carry beside the two short texts.
        target->own_clipboard({ { "UTF8_STRING", testing::bytes_of("vorher") },
            { "text/html", testing::bytes_of("<b>vorher</b>") }, { "image/png", testing::Bytes(100 * 1024, 0x42) } });
    }
};

void BM_PasteCtrlV300Words(benchmark::State& state)
{
    Desk desk;
    auto const text = words(300);
    settings::update_settings(*desk.store, [](auto& s) { s.paste_method = settings::PasteMethod::CtrlV; });
    for (auto _ : state) {
        // Copying again in each round, before the clock starts, makes the target the clipboard's
        // owner once more, so that every paste has the same three formats to save and restore.
        desk.user_copies();
        auto const start = Clock::now();
        auto pasted = clipboard::paste_text(text, desk.app);
        // A call that takes 130 ms is reported as 30 ms.
        auto const elapsed = Clock::now() - start - kChordHold;
        if (!pasted)
            state.SkipWithError(pasted.error().message().c_str());
        // The benchmark runs on manual time, which the library expects in seconds; its own clock,
        // which would include user_copies and the hold, is not used for the result.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    // The text is compared once, after the loop, so the check adds nothing to the times; it looks
    // at the most recent paste.
    if (desk.target->pasted().empty() || desk.target->pasted().back() != text)
        state.SkipWithError("the target did not receive the text");
}
BENCHMARK(BM_PasteCtrlV300Words)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SnapshotAndRestore(benchmark::State& state)
{
    Desk desk;
    // The copy is made once, outside the loop. From the second round on, capture reads whatever
    // the previous restore left on the clipboard.
    desk.user_copies();
    for (auto _ : state) {
        auto snapshot = clipboard_snapshot::capture(desk.app);
        clipboard_snapshot::restore(desk.app, std::move(*snapshot));
    }
}
BENCHMARK(BM_SnapshotAndRestore)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TypeDirect300Words(benchmark::State& state)
{
    Desk desk;
    auto const text = words(300);
    settings::update_settings(*desk.store, [](auto& s) { s.paste_method = settings::PasteMethod::Direct; });
    // Counts code points, not bytes, by advancing with the length of each decoded sequence:
    // "Grüße" is 7 bytes long but adds 5. Both the rate and the final check rely on this number.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); i += utils::decode_utf8(text, i).length)
        ++characters;
    for (auto _ : state) {
        auto pasted = clipboard::paste_text(text, desk.app);
        if (!pasted)
            state.SkipWithError(pasted.error().message().c_str());
    }
    // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time, so the
    // time spent waiting for the X server counts too.
    state.counters["chars_per_s"] = benchmark::Counter(double(characters) * double(state.iterations()), benchmark::Counter::kIsRate);
    auto typed = desk.target->typed();
    // The loop does not clear what the target has received, so the expected size is that of all
    // rounds together, five times the text.
    if (typed.size() != characters * state.iterations())
        state.SkipWithError("the target did not receive every character");
}
BENCHMARK(BM_TypeDirect300Words)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}
