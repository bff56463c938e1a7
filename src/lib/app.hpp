#pragma once

// The windowed application: the shell's parts (main loop, windows, tray, launch at login), the
// application core and the dictation pipeline over it. Created by `run` on the main thread; every
// later path reaches the managers through it. Parts built later in start-up are empty until
// then, and each user says what it does when it finds one missing.

#include "lib/app_core.hpp"
#include "lib/app_id.hpp"
#include "lib/app_events.hpp"
#include "actions/dictation_app.hpp"
#include "shell/command_call.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/gtk_main_loop.hpp"
#include "shell/launch_at_login.hpp"
#include "shell/tray.hpp"
#include "shell/web_windows.hpp"
#include "shortcut/shortcut_app.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "overlay/recording_overlay.hpp"
#include "tray/tray_controller.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace korvid {

inline constexpr char kAppDisplayName[] = "Korvid";
inline constexpr char kAppVersion[] = "0.10.2";
inline constexpr char kMainWindowLabel[] = "main";

struct App {
    shell::GtkMainLoop& main_loop;
    std::unique_ptr<shell::WebWindows> windows;
    std::shared_ptr<AppEventEmitter> events;
    std::unique_ptr<shell::Tray> tray;
    std::shared_ptr<tray::TrayController> tray_state;
    std::shared_ptr<overlay::RecordingOverlay> overlay;
    std::unique_ptr<shell::LaunchAtLogin> launch_at_login;
    AppCore core;
    // The dictation pipeline over the core and the shell; the coordinator's sender is shared by
    // second starts and the command-line toggle.
    std::shared_ptr<actions::DictationApp> dictation;
    std::shared_ptr<transcription_coordinator::TranscriptionCoordinator> coordinator;
    // The desktop's clipboard, for the text output and the tray's copy.
    std::shared_ptr<platform::clipboard::Clipboard> clipboard;
    // The global shortcuts of the run. The shell's service is declared after them: it holds
    // handlers that reach into them, so it must go first.
    std::unique_ptr<shortcut::ShortcutApp> shortcuts;
    std::unique_ptr<shell::GlobalShortcutService> shell_shortcuts;
    // Where "resources/..." ship: the executable's folder in a build, "<prefix>/share/korvid"
    // when installed.
    std::filesystem::path resource_dir;
    std::filesystem::path frontend_dir;

    explicit App(shell::GtkMainLoop& loop) : main_loop(loop) { }

    // Ends the event loop; the process exits with `code`.
    void exit(int code) { main_loop.quit(code); }

    // Runs `work` on the main thread, at once when called there; false when the loop is gone.
    template<typename F>
    bool on_main(F work)
    {
        return utils::run_on_main(main_loop, std::move(work)).has_value();
    }
};

// The front end's built pages: $KORVID_FRONTEND_DIR, else "frontend" in the resource folder.
std::filesystem::path resolve_frontend_dir(std::filesystem::path const& resource_dir);

}
