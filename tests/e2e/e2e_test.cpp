// The whole product as a person uses it: a new user starts korvid, walks the first-start pages,
// dictates into another window with the keyboard shortcut in each of its ways, quits from the
// tray and finds everything again at the next start.

#include "desktop.hpp"

#include "../llm_client/provider_server.hpp"
#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "whisper_model.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>

// Last: Xlib's macros.
#include "../vesko_keys/x_keyboard.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<Json> lines_of(fs::path const& file)
{
    std::ifstream in(file);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line, nullptr, false));
    return lines;
}

// What reached the window, by paste or by typed keys.
std::string received(TargetWindow const& target)
{
    std::string text;
    for (auto const& pasted : target.pasted())
        text += pasted;
    return text + target.typed_utf8();
}

class Dictation : public Desktop {
protected:
    // The shortcut held down while the words are spoken: push-to-talk.
    void hold_and_speak(std::vector<KeySym> const& keys, std::string const& words, std::size_t started)
    {
        XTestKeyboard keyboard(display());
        ASSERT_TRUE(keyboard.connected());
        for (auto k : keys)
            keyboard.press(k);
        keyboard.sync();
        ASSERT_TRUE(until_phase("started", started));
        // The overlay and the tray show that the recording runs.
        EXPECT_TRUE(until_window("recording_overlay", true));
        EXPECT_TRUE(until_tray_icon("tray_recording"));
        if (started == 1)
            screenshot("recording_overlay");
        ASSERT_NO_FATAL_FAILURE(speak(words));
        for (auto k = keys.rbegin(); k != keys.rend(); ++k)
            keyboard.release(*k);
        keyboard.sync();
    }

    std::vector<Json> history()
    {
        auto page = invoke("get_history_entries", { { "cursor", nullptr }, { "limit", nullptr } });
        EXPECT_TRUE(page) << page.error().message();
        return page && (*page)["entries"].is_array() ? (*page)["entries"].get<std::vector<Json>>() : std::vector<Json> {};
    }
};

TEST_F(Dictation, ANewUserSetsUpDictatesInEveryWayQuitsAndFindsEverythingAgain)
{
    transcribe::fixtures::write_model(models_folder() / "tone.gguf");

    // 1. The first start shows the onboarding in the main window.
    start();
    ASSERT_TRUE(until_window("main", true, 60s));
    ASSERT_TRUE(until_page("!!document.querySelector('.onboarding')"));

    // 2. Through the page's own controls; what the user chose is stored.
    auto const microphone = drive_onboarding("tone");
    ASSERT_FALSE(HasFailure()) << "the onboarding did not come to its end";
    auto settings = stored_settings();
    EXPECT_EQ(settings["onboarding_completed"], true) << settings.dump(2);
    EXPECT_EQ(settings["selected_model"], "tone");
    EXPECT_EQ(settings["selected_microphone"], microphone);
    EXPECT_EQ(settings["bindings"]["transcribe"]["current_binding"], "ctrl+space");
    EXPECT_EQ(settings["shortcut_activation"], "hold_or_toggle");
    listen_to_dictations();

    // 3. Push-to-talk into the test window, whose clipboard holds a text of its own.
    TargetWindow target(display(), {});
    ASSERT_NO_FATAL_FAILURE(activate(target));
    target.own_clipboard({ { "UTF8_STRING", bytes_of("vorher kopiert") } });
    ASSERT_TRUE(eventually([&] { return target.owns_clipboard(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(hold_and_speak({ XK_Control_L, XK_space }, "hallo welt", 1));

    // 4. The text lands, the overlay goes, the clipboard is the user's again, the history keeps
    // the dictation with its recording, the latency log has its line.
    auto const first = wait_for_completion(1);
    EXPECT_EQ(first["outcome"], "typed") << first.dump() << log_tail();
    EXPECT_GT(first["audio_seconds"].get<double>(), 0.5);
    EXPECT_TRUE(eventually([&] { return received(target).find("hallo welt") != std::string::npos; }, 20s)) << received(target);
    EXPECT_TRUE(until_drawn("text_landed", ".app-header .notice-button"));
    EXPECT_TRUE(until_window("recording_overlay", false));
    EXPECT_TRUE(until_tray_icon("tray_idle"));
    EXPECT_TRUE(eventually([&] { return read_clipboard_target(display(), "UTF8_STRING") == bytes_of("vorher kopiert"); }, 20s));
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["transcription_text"], "hallo welt");
    // When it was spoken, in seconds since the epoch.
    EXPECT_NEAR(entries[0]["timestamp"].get<double>(), double(std::time(nullptr)), 600.0) << entries[0].dump();
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "recordings" / entries[0]["file_name"].get<std::string>())) << entries[0].dump();
    auto latency = lines_of(data_folder() / "korvid-latenz.jsonl");
    ASSERT_EQ(latency.size(), 1u);
    EXPECT_EQ(latency[0]["modus"], "diktat");
    EXPECT_TRUE(latency[0]["gesamt_ms"].is_number_unsigned()) << latency[0].dump();
    EXPECT_NEAR(latency[0]["audio_s"].get<double>(), first["audio_seconds"].get<double>(), 1e-6);

    // 5a. A short tap locks the recording (toggle); a second tap ends it.
    XTestKeyboard keyboard(display());
    keyboard.chord({ XK_Control_L, XK_space });
    keyboard.sync();
    ASSERT_TRUE(until_phase("locked", 1));
    ASSERT_NO_FATAL_FAILURE(speak("zweiter satz"));
    keyboard.chord({ XK_Control_L, XK_space });
    keyboard.sync();
    EXPECT_EQ(wait_for_completion(2)["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return received(target).find("zweiter satz") != std::string::npos; }, 20s)) << received(target);

    // 5b. Command mode: the marked text and the spoken instruction go to the language model,
    // its answer replaces the marking.
    ProviderServer provider;
    provider.handler([](RecordedRequest const&) { return Reply { 200, chat_answer("ZWEI WOERTER") } ; });
    ASSERT_TRUE(invoke("set_post_process_provider", { { "providerId", "custom" } }));
    ASSERT_TRUE(invoke("change_post_process_base_url_setting", { { "providerId", "custom" }, { "baseUrl", provider.base() } }));
    ASSERT_TRUE(invoke("change_post_process_model_setting", { { "providerId", "custom" }, { "model", "test-model" } }));
    TargetWindow::Options marked;
    marked.title = "Marked text";
    marked.selection = "zwei woerter";
    TargetWindow editor(display(), marked);
    ASSERT_NO_FATAL_FAILURE(activate(editor));
    ASSERT_NO_FATAL_FAILURE(hold_and_speak({ XK_Control_L, XK_Alt_L, XK_space }, "gross schreiben", 3));
    EXPECT_EQ(wait_for_completion(3)["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return received(editor).find("ZWEI WOERTER") != std::string::npos; }, 20s)) << received(editor);
    // The dictation's start warms the connection up; the command is the one chat request.
    std::vector<RecordedRequest> asked;
    for (auto const& request : provider.requests()) {
        if (request.path == "/v1/chat/completions")
            asked.push_back(request);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("<auswahl>\\nzwei woerter\\n</auswahl>"), std::string::npos) << asked[0].body;
    EXPECT_NE(asked[0].body.find("<anweisung>\\ngross schreiben\\n</anweisung>"), std::string::npos) << asked[0].body;
    latency = lines_of(data_folder() / "korvid-latenz.jsonl");
    ASSERT_EQ(latency.size(), 3u);
    EXPECT_EQ(latency[2]["modus"], "befehl");
    EXPECT_EQ(latency[2]["woerter"], 4);

    // 5c. Cancelled mid-recording with the cancel key: nothing is written, nothing completes,
    // the overlay goes.
    ASSERT_NO_FATAL_FAILURE(activate(target));
    auto const pasted_before = received(target);
    keyboard.chord({ XK_Control_L, XK_space });
    keyboard.sync();
    ASSERT_TRUE(until_phase("locked", 2));
    EXPECT_TRUE(until_window("recording_overlay", true));
    keyboard.chord({ XK_Escape });
    keyboard.sync();
    ASSERT_TRUE(until_phase("cancelled", 1));
    EXPECT_TRUE(eventually([&] { return log_count("Operation cancellation completed - returned to idle state") == 1; }, 20s)) << log_tail();
    EXPECT_TRUE(until_window("recording_overlay", false));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(completions().size(), 3u);
    EXPECT_EQ(received(target), pasted_before);
    EXPECT_EQ(history().size(), 3u);

    // 5d. A second start with --toggle-transcription starts and then ends a dictation.
    auto const toggled = run_korvid(m_home, { "--toggle-transcription" }, 60s);
    ASSERT_TRUE(toggled.status) << toggled.output;
    EXPECT_EQ(toggled.status->value, 0) << toggled.output;
    ASSERT_TRUE(until_phase("started", 5));
    ASSERT_NO_FATAL_FAILURE(speak("von aussen"));
    auto const stopped = run_korvid(m_home, { "--toggle-transcription" }, 60s);
    ASSERT_TRUE(stopped.status) << stopped.output;
    EXPECT_EQ(stopped.status->value, 0) << stopped.output;
    EXPECT_EQ(wait_for_completion(4)["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return received(target).find("von aussen") != std::string::npos; }, 20s)) << received(target);
    EXPECT_TRUE(until_drawn("after_dictations", ".app-header .notice-button"));

    // 5e. Quit from the tray; the next start finds the history and the settings.
    quit_through_tray();
    start();
    ASSERT_TRUE(until_window("main", true, 60s));
    EXPECT_TRUE(until_page("!document.querySelector('.onboarding') && document.body.innerText.length > 0"));
    EXPECT_TRUE(until_drawn("second_start", ".app-header .notice-button"));
    entries = history();
    ASSERT_EQ(entries.size(), 4u);
    for (auto const& entry : entries)
        EXPECT_TRUE(fs::is_regular_file(data_folder() / "recordings" / entry["file_name"].get<std::string>())) << entry.dump();
    auto const kept = invoke("get_app_settings");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ((*kept)["selected_model"], "tone");
    EXPECT_EQ((*kept)["selected_microphone"], microphone);
    EXPECT_EQ((*kept)["onboarding_completed"], true);
    EXPECT_EQ((*kept)["post_process_provider_id"], "custom");
    quit_through_tray();
}

// A whisper.cpp model file dropped into the models folder: its weights are random, so the words
// are not checked, only that a dictation runs through it to its end and is kept.
TEST_F(Dictation, AWhisperModelInTheModelsFolderServesADictation)
{
    transcribe::fixtures::write_whisper_model(models_folder() / "ggml-e2e-tiny.bin");
    start();
    ASSERT_TRUE(until_window("main", true, 60s));
    drive_onboarding("ggml-e2e-tiny");
    ASSERT_FALSE(HasFailure()) << "the onboarding did not come to its end";
    EXPECT_EQ(stored_settings()["selected_model"], "ggml-e2e-tiny");
    listen_to_dictations();

    TargetWindow target(display(), {});
    ASSERT_NO_FATAL_FAILURE(activate(target));
    ASSERT_NO_FATAL_FAILURE(hold_and_speak({ XK_Control_L, XK_space }, "hallo welt", 1));
    auto const done = wait_for_completion(1);
    EXPECT_TRUE(done["outcome"] == "typed" || done["outcome"] == "empty") << done.dump() << log_tail();
    EXPECT_GT(done["audio_seconds"].get<double>(), 0.5);
    EXPECT_TRUE(until_window("recording_overlay", false));
    auto const entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "recordings" / entries[0]["file_name"].get<std::string>())) << entries[0].dump();
    if (done["outcome"] == "typed") {
        EXPECT_TRUE(eventually([&] { return !received(target).empty(); }, 20s));
    }
    quit_through_tray();
}

// Another program took Ctrl+Space before korvid started: korvid says so in its log, in a notice
// on the page and in the tray, and its binding on a free combination still works.
TEST_F(Dictation, ABindingWhoseCombinationAnotherProgramHoldsRaisesANotice)
{
    Display* other = XOpenDisplay(display().c_str());
    ASSERT_TRUE(other);
    XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
        GrabModeAsync);
    XSync(other, False);

    transcribe::fixtures::write_model(models_folder() / "tone.gguf");
    start();
    ASSERT_TRUE(until_window("main", true, 60s));
    drive_onboarding("tone");
    ASSERT_FALSE(HasFailure()) << "the onboarding did not come to its end";

    EXPECT_TRUE(eventually([&] {
        return log_count("Shortcut 'ctrl+space' (transcribe) is taken by another program") >= 1;
    }, 30s)) << log_tail();
    auto const notices = invoke("get_active_notices");
    ASSERT_TRUE(notices) << notices.error().message();
    ASSERT_EQ(notices->size(), 1u) << notices->dump();
    EXPECT_EQ((*notices)[0]["code"], "ShortcutTaken");
    EXPECT_EQ((*notices)[0]["level"], "warning");
    EXPECT_EQ((*notices)[0]["source"], "shortcut");
    EXPECT_EQ((*notices)[0]["detail"], "ctrl+space");
    // The page's notice in the user's language (German here), with the combination.
    EXPECT_TRUE(until_page("document.body.innerText.includes('Tastenkürzel von anderem Programm belegt')"
                           " && document.body.innerText.includes('ctrl+space')"));
    EXPECT_TRUE(until_tray_icon("tray_idle_warning"));
    auto const tray = app().dump();
    ASSERT_TRUE(tray);
    auto const menu = (*tray)["tray"]["menu"];
    EXPECT_TRUE(std::any_of(menu.begin(), menu.end(), [](Json const& item) {
        return item.value("id", "") == "notice" && item.value("label", "") == "Tastenkürzel von anderem Programm belegt";
    })) << menu.dump(2);
    EXPECT_TRUE(until_drawn("shortcut_taken_notice", ".toasts .notice[data-code=ShortcutTaken]"));

    // Where the notice sends the user: the settings' key panel.
    EXPECT_EQ(page("(() => { document.querySelector('[data-page=settings]').click(); return true; })()"), true);
    EXPECT_TRUE(until_page("!!document.querySelector('.settings .shortcut[data-binding=transcribe]')"));
    EXPECT_EQ(page("scrollY"), 0) << "the settings open scrolled";
    EXPECT_TRUE(until_drawn("settings_shortcuts", "[data-page=settings][aria-current]"));

    // Command mode's Ctrl+Alt+Space is free: a tap locks a recording, Escape cancels it.
    listen_to_dictations();
    TargetWindow target(display(), {});
    ASSERT_NO_FATAL_FAILURE(activate(target));
    XTestKeyboard keyboard(display());
    ASSERT_TRUE(keyboard.connected());
    keyboard.chord({ XK_Control_L, XK_Alt_L, XK_space });
    keyboard.sync();
    ASSERT_TRUE(until_phase("locked", 1));
    keyboard.chord({ XK_Escape });
    keyboard.sync();
    EXPECT_TRUE(until_phase("cancelled", 1));

    XUngrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other));
    XCloseDisplay(other);
    quit_through_tray();
}

}
}
