/*
 * Wraps Linux system calls so that a failure comes back as a `Result` error with the system's
 * text. The program check looks at the file itself first, then walks its folders up to the root,
 * and walks again when symlinks lead to another path; the first rule broken ends it. Both kinds of
 * write share one loop, which restarts after EINTR and moves on past a partial write.
 */
#include "platform/system/system.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::platform::system {

namespace {

constexpr char kOwnExecutable[] = "/proc/self/exe";

bool owned_by_user_or_root(struct stat const& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

Result<void> check_trusted_folders(std::filesystem::path const& file)
{
    // For /opt/app/tool this checks /opt/app, /opt and then /, which is its own parent and so ends
    // the loop. The path must be absolute: a relative one would shrink to the empty path, where
    // stat fails.
    for (auto folder = file.parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0)
            return Error::format("{}: {}", folder.string(), error_text(errno));
        if (!owned_by_user_or_root(info))
            return Error::format("{} belongs to another user", folder.string());
        // Mode 1777 owned by root passes, because the sticky bit keeps others from renaming or
        // removing entries they do not own. The same mode on a folder the user owns is refused.
        bool const shared_sticky = (info.st_mode & S_ISVTX) && info.st_uid == 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !shared_sticky)
            return Error::format("{} is writable by group or others", folder.string());
        if (folder == folder.parent_path())
            return {};
    }
}

}

Result<void> check_trusted_program(std::filesystem::path const& program)
{
    std::error_code error;
    auto const given = std::filesystem::absolute(program, error).lexically_normal();
    if (error)
        return Error::format("{}: {}", program.string(), error.message());
    struct stat info {};
    // stat follows symlinks, so type, owner and mode are those of the file at the end, not of a
    // link to it.
    if (::stat(given.c_str(), &info) != 0)
        return Error::format("{}: {}", program.string(), error_text(errno));
    if (!S_ISREG(info.st_mode))
        return Error::format("{} is not a regular file", program.string());
    if (!owned_by_user_or_root(info))
        return Error::format("{} belongs to another user", program.string());
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return Error::format("{} is writable by group or others", program.string());
    TRY(check_trusted_folders(given));
    // A link in the path leads elsewhere: the folders there count too.
    auto const resolved = std::filesystem::canonical(given, error);
    if (error)
        return Error::format("{}: {}", program.string(), error.message());
    if (resolved != given)
        TRY(check_trusted_folders(resolved));
    return {};
}

std::string error_text(int error_number)
{
    char buffer[256];
    // GNU strerror_r: the text may live in the buffer or in static storage.
    return strerror_r(error_number, buffer, sizeof buffer);
}

// Must come right after the failed call, before anything else can change errno.
Error last_error()
{
    return Error(error_text(errno));
}

namespace {

// Repeats short and interrupted writes until every byte is out; `write` gets the bytes still to
// go and how many went before them.
template<typename Write>
Result<void> write_every_byte(void const* data, std::size_t size, Write&& write)
{
    auto const* bytes = static_cast<char const*>(data);
    std::size_t done = 0;
    while (done < size) {
        auto const written = write(bytes + done, size - done, done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

}

Result<void> write_all(int fd, void const* data, std::size_t size)
{
    return write_every_byte(data, size, [fd](char const* bytes, std::size_t count, std::size_t) { return ::write(fd, bytes, count); });
}

Result<void> write_all(int fd, std::string_view bytes)
{
    return write_all(fd, bytes.data(), bytes.size());
}

Result<void> write_all_at(int fd, void const* data, std::size_t size, std::uint64_t offset)
{
    return write_every_byte(data, size, [fd, offset](char const* bytes, std::size_t count, std::size_t done) {
        // With offset 4096, a first write of 60 out of 100 bytes makes the next one start at 4156
        // with 40 to go.
        return ::pwrite(fd, bytes, count, static_cast<off_t>(offset + done));
    });
}

Result<std::size_t> read_some(int fd, void* data, std::size_t size)
{
    while (true) {
        auto const got = ::read(fd, data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return last_error();
    }
}

std::filesystem::path running_program()
{
    return kOwnExecutable;
}

Result<std::filesystem::path> executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink(kOwnExecutable, error);
    if (error)
        return Error(error.message());
    return path;
}

}
