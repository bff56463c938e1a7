#pragma once

// What a pick in the tray menu does, dispatched on the entry's id. Runs on the main thread, where
// the shell delivers menu events; only the model switch, which may load a model, runs on a
// short-lived thread of its own.

#include "tray/tray_controller.hpp"
#include "settings/settings_store.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::tray {

inline constexpr char kTrayActionLogTarget[] = "korvid_app_lib";

struct TrayActionServices {
    settings::SettingsStore* settings { nullptr };
    std::shared_ptr<TrayController> tray;
    std::function<void()> quit;             // exit code 0 through the shell
    std::function<void()> show_main_window;
    std::function<void()> cancel_current_operation;
    // Selects and loads the model; the error text of a refused or failed switch.
    std::function<Result<void>(std::string const& model_id)> switch_active_model;
    // Stores the selected language, requests a tray sync and emits "settings-changed".
    std::function<Result<void>(std::string const& code)> emit_settings_changed;
    std::function<std::optional<std::string>()> current_model;
    std::function<bool()> file_job_running;
    std::function<void()> unload_model;
    std::function<std::filesystem::path()> history_database;
    std::function<Result<void>(std::string const& text)> write_clipboard;
    // Where the tray has no click of its own, the version entry opens the main window.
    bool version_shows_main_window { false };
};

void handle_tray_menu_event(TrayActionServices const&, std::string_view id);
void copy_last_transcript_to_clipboard(TrayActionServices const&);

}
