#pragma once

// The general commands that belong to no feature: the application's folders (their paths, and
// opening them in the file manager), the log level, the stored and default settings, and a few
// fixed facts about the platform and the build.

#include "settings/settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace korvid::commands::app {

inline constexpr char kLogTarget[] = "korvid_app_lib::commands";
// The folder of the data folder where model files are found (the model manager's name for it).
inline constexpr char kModelsFolderName[] = "models";

struct AppCommandContext {
    settings::SettingsStore& settings;
    // The application data folder and the log folder (portable ones in portable mode).
    std::function<Result<std::filesystem::path>()> app_data_dir;
    std::function<Result<std::filesystem::path>()> log_dir;
    // Opens a folder with the desktop's default handler; the failure is the opener's text.
    std::function<Result<void>(std::filesystem::path const&)> open_path;
};

// The process's folders and the desktop opener (`xdg-open`, started without a shell).
AppCommandContext process_app_context(settings::SettingsStore&);
Result<void> open_with_default_handler(std::filesystem::path const&);

Result<std::string> get_app_dir_path(AppCommandContext&);
Result<std::string> get_log_dir_path(AppCommandContext&);
Result<void> open_app_data_dir(AppCommandContext&);
Result<void> open_log_dir(AppCommandContext&);
Result<void> open_recordings_folder(AppCommandContext&);
Result<void> open_models_folder(AppCommandContext&);

// Sets the threshold the log outputs filter by, then stores the level.
Result<void> set_log_level(AppCommandContext&, settings::LogLevel);

// The user interface's form of the stored settings: a stored key as `settings::kStoredKeyMask`,
// no key as "". The default settings carry every key as "".
Json get_app_settings(AppCommandContext&);
Json get_default_settings(AppCommandContext&);

// {"keys_persistent", "settings_kept_as"}: whether API keys outlive this run (a Secret Service
// holds them, not memory), and where a settings file that could not be read was kept when the
// settings started from their defaults (null when it read).
Json korvid_storage_status(AppCommandContext&);

// Reads the settings and starts nothing: the update checks of this build are locked.
void trigger_update_check(AppCommandContext&);
bool is_portable();

}
