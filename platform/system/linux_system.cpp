#include "platform/system/system.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvid::platform::system {

namespace {

constexpr char kOwnExecutable[] = "/proc/self/exe";

}

std::string error_text(int error_number)
{
    char buffer[256];
    // GNU strerror_r: the text may live in the buffer or in static storage.
    return strerror_r(error_number, buffer, sizeof buffer);
}

Error last_error()
{
    return Error(error_text(errno));
}

Result<void> write_all(int fd, void const* data, std::size_t size)
{
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        auto const written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> write_all(int fd, std::string_view bytes)
{
    return write_all(fd, bytes.data(), bytes.size());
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
