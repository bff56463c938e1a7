// The tray of the windowed korvid as a child process (Xvfb, openbox, its own D-Bus session): the
// menu and icon that the tray applied, read through the test hook's dump, and picks through it.

#include "shell/app_process.hpp"
#include "support/eventually.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

namespace korvid {
namespace {

using namespace std::chrono_literals;
using testing::AppHome;
using testing::AppProcess;

// Starts the real program on its own display and D-Bus session, compares the tray it has applied
// with the expected one, and clicks entries until the program quits. shape turns the dumped menu
// into one line per entry, a submenu's entries following it two spaces deeper, so a whole menu
// compares as a list. The child works in its own time, so after a click the test polls the log or
// a new dump.
std::vector<std::string> shape(Json const& menu, std::string const& indent = "")
{
    std::vector<std::string> out;
    for (auto const& item : menu) {
        // Separators leave here, before id, label and enabled are read: item is const, where []
        // needs the key to exist.
        if (item.value("kind", "") == "separator") {
            out.push_back(indent + "-");
            continue;
        }
        auto line = indent + item["id"].get<std::string>() + " " + item["label"].get<std::string>();
        if (!item["enabled"].get<bool>())
            line += " (off)";
        if (item.contains("accelerator"))
            line += " {" + item["accelerator"].get<std::string>() + "}";
        out.push_back(line);
        if (item.contains("children")) {
            for (auto const& child : shape(item["children"], indent + "  "))
                out.push_back(child);
        }
    }
    return out;
}

TEST(TrayApp, TheAppliedMenuAndIconFollowTheLanguageAndThePicksReachTheirActions)
{
    auto server = testing::XServer::start({ .window_manager = true });
    ASSERT_TRUE(server) << server.error().message();
    auto bus = testing::SessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message();
    AppHome home;
    home.display = server.value()->display();
    home.bus = (*bus)->address();
    // Hidden at the start, so that the main window seen later is the work of the click. "de-AT"
    // has to end at the German texts.
    home.write_settings({ { "start_hidden", true }, { "app_language", "de-AT" } });
    auto app = AppProcess::start(home, {});
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_TRUE((*app)->wait_until_ready());

    Json tray;
    // A dump can succeed before the tray is applied; a missing menu has size 0 and is tried again.
    ASSERT_TRUE(testing::eventually([&] {
        auto dumped = (*app)->dump();
        tray = dumped ? (*dumped)["tray"] : Json();
        return tray.is_object() && tray["menu"].size() == 10;
    }, 30s)) << tray.dump(2);
    // Ten lines for ten top-level entries: the model submenu has no children here, and with no
    // model loaded the unload is off.
    EXPECT_EQ(shape(tray["menu"]), (std::vector<std::string> { "version Korvid v0.10.2", "-",
        "copy_last_transcript Letzte Transkription kopieren", "-", "model_submenu Modell", "unload_model Modell entladen (off)", "-",
        "settings Einstellungen... {Ctrl+,}", "-", "quit Beenden {Ctrl+Q}" }));
    // The desktop here uses a light theme: the dark icon.
    EXPECT_TRUE(tray["icon"].get<std::string>().ends_with("resources/tray_idle_dark.png")) << tray["icon"];
    EXPECT_EQ(tray["tooltip"], "Korvid v0.10.2");

    (*app)->click_tray("copy_last_transcript");
    EXPECT_TRUE(testing::eventually([&] {
        return home.log_text().find("No completed transcription history entries available for tray copy.") != std::string::npos;
    }, 20s)) << home.log_text();

    // The first entry opens the main window: the tray has no click of its own here.
    (*app)->click_tray("version");
    // A main window that the dump doesn't list yet counts as not visible and is looked for again.
    EXPECT_TRUE(testing::eventually([&] {
        auto dumped = (*app)->dump();
        if (!dumped)
            return false;
        for (auto const& window : (*dumped)["windows"]) {
            if (window["label"] == "main")
                return window["visible"] == true;
        }
        return false;
    }, 30s));

    (*app)->click_tray("quit");
    auto const status = (*app)->wait_for_exit(30s);
    ASSERT_TRUE(status) << (*app)->output();
    // Zero tells an orderly quit from a crash.
    EXPECT_EQ(status->value, 0);
}

}
}
