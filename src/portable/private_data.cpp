#include "portable/private_data.hpp"

#include "platform/system/system.hpp"
#include "portable/portable.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace korvid::portable {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = 077;

// True when the entry was narrowed.
Result<bool> narrow(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Error::format("Could not read {}: {}", path.string(), platform::system::error_text(errno));
    if (S_ISLNK(info.st_mode) || (info.st_mode & kOthersBits) == 0)
        return false;
    if (::chmod(path.c_str(), info.st_mode & 07700) != 0)
        return Error::format("Could not narrow {}: {}", path.string(), platform::system::error_text(errno));
    return true;
}

}

Result<std::size_t> make_folder_private(fs::path const& folder)
{
    std::error_code error;
    if (folder.has_parent_path())
        fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::format("Could not create {}: {}", folder.string(), platform::system::error_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Error::format("{} is not a folder", folder.string());

    std::size_t narrowed = TRY(narrow(folder)) ? 1 : 0;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error)
        return Error::format("Could not read {}: {}", folder.string(), error.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            return Error::format("Could not read {}: {}", folder.string(), error.message());
        if (TRY(narrow(it->path())))
            ++narrowed;
    }
    if (error)
        return Error::format("Could not read {}: {}", folder.string(), error.message());
    return narrowed;
}

void make_app_data_dir_private()
{
    auto const folder = app_data_dir();
    if (!folder)
        return;
    if (auto made = make_folder_private(*folder); !made)
        std::fprintf(stderr, "Could not make the data folder private: %s\n", made.error().message().c_str());
}

}
