/*
 * Takes group and other permissions off the application data folder and its contents, and
 * separately explains why a folder cannot be used. make_app_data_dir_private() asks app_data_dir()
 * for the path, so portable detection must already have run; make_folder_private() then creates
 * the folder and walks it, passing entries to narrow(). data_folder_problem() changes nothing and
 * only words a message for the user.
 */
#include "portable/private_data.hpp"

#include "platform/system/system.hpp"
#include "portable/portable.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvid::portable {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = 077;

bool owner_may_write(struct stat const& info) { return (info.st_mode & S_IWUSR) != 0; }

// True when the entry was narrowed.
Result<bool> narrow(fs::path const& path)
{
    // lstat describes the link itself, which lets links be skipped below; chmod would follow one
    // and change its target.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Error::format("Could not read {}: {}", path.string(), platform::system::error_text(errno));
    if (S_ISLNK(info.st_mode) || (info.st_mode & kOthersBits) == 0)
        return false;
    // The mask keeps the owner's bits and the setuid, setgid and sticky bits: 0755 becomes 0700
    // and 0644 becomes 0600.
    if (::chmod(path.c_str(), info.st_mode & 07700) != 0)
        return Error::format("Could not narrow {}: {}", path.string(), platform::system::error_text(errno));
    return true;
}

}

Result<std::size_t> make_folder_private(fs::path const& folder)
{
    // A failure to create the parents is not examined here, because mkdir then fails and reports
    // it.
    std::error_code error;
    if (folder.has_parent_path())
        fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::format("Could not create {}: {}", folder.string(), platform::system::error_text(errno));
    struct stat info {};
    // EEXIST also covers files and links, so the type is checked here; a link to a folder is
    // refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Error::format("{} is not a folder", folder.string());

    // A folder its owner may not write was made read-only on purpose (Korvid makes its folders
    // 0700): it is left as it is, with everything in it, and the start says what that costs.
    if (!owner_may_write(info))
        return std::size_t { 0 };
    std::size_t narrowed = TRY(narrow(folder)) ? 1 : 0;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error)
        return Error::format("Could not read {}: {}", folder.string(), error.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            return Error::format("Could not read {}: {}", folder.string(), error.message());
        struct stat entry {};
        // The check comes before narrow() so that a read-only subfolder keeps its mode, and its
        // contents are not entered. Read-only files are still narrowed, for example 0444 to 0400.
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && !owner_may_write(entry)) {
            it.disable_recursion_pending();
            continue;
        }
        if (TRY(narrow(it->path())))
            ++narrowed;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at here too.
    if (error)
        return Error::format("Could not read {}: {}", folder.string(), error.message());
    return narrowed;
}

std::optional<std::string> data_folder_problem(fs::path const& folder)
{
    constexpr char kWhat[] = "Korvid keeps its settings, models, recordings and history there";
    struct stat info {};
    // stat follows links, so a link to a folder is accepted here, unlike in make_folder_private().
    if (::stat(folder.c_str(), &info) != 0)
        return fmt::format("Korvid cannot start: its data folder {} could not be created ({}). {}.", folder.string(),
            platform::system::error_text(errno), kWhat);
    if (!S_ISDIR(info.st_mode))
        return fmt::format("Korvid cannot start: its data folder {} is not a folder. {}.", folder.string(), kWhat);
    // The folders Korvid writes into; a read-only one stops a start as the data folder does.
    for (fs::path const& place : { folder, folder / "models", folder / "recordings", folder / "logs", folder / "llm" }) {
        // A subfolder that does not exist yet is no problem.
        if (::access(place.c_str(), F_OK) != 0)
            continue;
        // Creating an entry in a folder needs both write and search permission, hence W_OK with
        // X_OK.
        if (::access(place.c_str(), W_OK | X_OK) != 0)
            return fmt::format("Korvid cannot start: {} {} is read-only. {}; give yourself write access to it "
                               "(for example chmod u+w \"{}\") and start Korvid again.",
                place == folder ? "its data folder" : "the folder", place.string(), kWhat, place.string());
    }
    return std::nullopt;
}

void make_app_data_dir_private()
{
    // An unresolved path is passed over silently, and a failed narrowing is only printed; neither
    // stops the caller.
    auto const folder = app_data_dir();
    if (!folder)
        return;
    if (auto made = make_folder_private(*folder); !made)
        std::fprintf(stderr, "Could not make the data folder private: %s\n", made.error().message().c_str());
}

}
