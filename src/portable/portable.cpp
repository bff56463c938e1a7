/*
 * Decides once per process whether data lives beside the executable or in the user's own data
 * folder, and answers path questions from that decision. init() runs detect() on the executable's
 * folder and keeps the result in g_data_dir; app_data_dir() and log_dir() build on it and fall
 * back to user_data_dir(). Until init() has finished they answer with the per-user folder, so it
 * has to come first. The original HF_HOME must be remembered before that, because detect()
 * overwrites the variable.
 */
#include "portable/portable.hpp"

#include "platform/system/system.hpp"
#include "utils/file.hpp"
#include "utils/text.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace korvid::portable {

namespace {

std::once_flag g_hf_home_once;
std::optional<std::string> g_startup_hf_home;

std::once_flag g_init_once;
// Set after g_data_dir is written; the release store paired with the acquire load in data_dir()
// lets other threads read the path without a lock.
std::atomic<bool> g_init_done { false };
std::optional<std::filesystem::path> g_data_dir;

bool path_exists(std::filesystem::path const& path)
{
    // The error_code overload does not throw on a failed lookup, so a path that cannot be examined
    // counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool marker_is_current(std::optional<std::string> const& content)
{
    // Unreadable or non-UTF-8 content is not current. The match is on the beginning after
    // trimming, so "\n Vesko Portable Mode, notes" passes while an empty file does not.
    if (!content || !utils::is_valid_utf8(*content))
        return false;
    return utils::trim_unicode_white_space(*content).starts_with(kMarkerText);
}

std::optional<std::filesystem::path> executable_folder()
{
    auto const executable = platform::system::executable_path();
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    return executable->parent_path();
}

}

void remember_original_hf_home(std::optional<std::string> value)
{
    std::call_once(g_hf_home_once, [&] { g_startup_hf_home = std::move(value); });
}

std::optional<std::filesystem::path> detect(std::filesystem::path const& folder,
    std::function<void(std::string_view)> const& message)
{
    auto const marker = folder / kMarkerFileName;
    auto const data = folder / kDataFolderName;

    // A current marker is enough by itself. Any other marker counts only beside an existing data
    // folder, and its content is then replaced by the marker text.
    if (!marker_is_current(utils::read_file(marker))) {
        if (!path_exists(marker) || !path_exists(data))
            return std::nullopt;
        // An earlier release wrote an empty marker; upgrade it once a data folder proves intent.
        message("[portable] upgrading legacy empty marker to magic string");
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out << kMarkerText;
    }

    if (!path_exists(data)) {
        std::error_code error;
        std::filesystem::create_directories(data, error);
        if (error)
            return std::nullopt;
    }

    // Made absolute so that later changes of the working directory cannot move the data folder or
    // HF_HOME.
    auto const absolute = std::filesystem::absolute(data);
    auto const hub_home = absolute / kHubHomeFolderName;
    // The last argument 1 replaces a value inherited from the environment. A failure aborts, since
    // going on would leave HF_HOME pointing outside the portable folder.
    if (setenv("HF_HOME", hub_home.c_str(), 1) != 0) {
        std::fprintf(stderr, "fatal: cannot set HF_HOME to %s\n", hub_home.c_str());
        std::abort();
    }
    message("[portable] data dir: " + absolute.string());
    message("[portable] Hugging Face home: " + hub_home.string());
    return absolute;
}

void init()
{
    std::call_once(g_init_once, [] {
        if (auto const folder = executable_folder()) {
            g_data_dir = detect(*folder, [](std::string_view line) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            });
        }
        g_init_done.store(true, std::memory_order_release);
    });
}

std::optional<std::filesystem::path> data_dir()
{
    if (!g_init_done.load(std::memory_order_acquire))
        return std::nullopt;
    return g_data_dir;
}

std::optional<std::string> startup_hf_home()
{
    return g_startup_hf_home;
}

Result<std::filesystem::path> user_data_dir(std::function<std::optional<std::string>(char const*)> const& getenv)
{
    // A relative XDG_DATA_HOME is ignored: with "data" there and HOME=/home/u the result is
    // /home/u/.local/share/korvid.
    if (auto const xdg = getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg) / kApplicationId;
    if (auto const home = getenv("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".local" / "share" / kApplicationId;
    return Error("unknown path");
}

Result<std::filesystem::path> app_data_dir()
{
    if (auto const portable = data_dir())
        return *portable;
    return user_data_dir([](char const* name) -> std::optional<std::string> {
        if (char const* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    });
}

Result<std::filesystem::path> log_dir()
{
    auto const base = TRY(app_data_dir());
    return base / "logs";
}

}
