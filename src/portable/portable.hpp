#pragma once

// Portable mode: a marker file "portable" beside the executable keeps all data in the folder
// "Data" beside it. Detection runs once per process, before the logger exists, so its messages
// go to standard error.

#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::portable {

inline constexpr char kMarkerFileName[] = "portable";
inline constexpr char kMarkerText[] = "Vesko Portable Mode";
inline constexpr char kDataFolderName[] = "Data";
inline constexpr char kHubHomeFolderName[] = "huggingface";
inline constexpr char kApplicationId[] = "korvid";

// Keeps the first HF_HOME value it is given (absent when the variable was unset).
void remember_original_hf_home(std::optional<std::string> value);

// Detects portable mode beside the running executable; later calls return at once.
void init();

std::optional<std::filesystem::path> data_dir();
std::optional<std::string> startup_hf_home();

// The application data folder: the portable data folder, or $XDG_DATA_HOME (else
// ~/.local/share) joined with the application identifier. Creates nothing.
Result<std::filesystem::path> app_data_dir();

// The folder that receives the log file.
Result<std::filesystem::path> log_dir();

// The detection itself, for a given executable folder; exposed for tests. Lines meant for
// standard error go to `message`. Returns the data folder when portable mode is on.
std::optional<std::filesystem::path> detect(std::filesystem::path const& executable_folder,
    std::function<void(std::string_view)> const& message);

// Reads the per-user data folder from an environment lookup; exposed for tests.
Result<std::filesystem::path> user_data_dir(std::function<std::optional<std::string>(char const*)> const& getenv);

}
