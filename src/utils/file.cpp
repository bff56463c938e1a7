/*
 * Reads files whole in binary, with or without a size cap, and creates empty files that only their
 * owner may read.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvid::utils {

std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return content.str();
}

std::optional<std::string> read_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra byte tells a full file from an oversized one: with a cap of 4, reading 5 bytes
    // means refusal.
    std::string content(max_bytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer sets eof and fail but not bad, so it passes.
    if (in.bad())
        return std::nullopt;
    auto const length = static_cast<std::size_t>(in.gcount());
    if (length > max_bytes)
        return std::nullopt;
    content.resize(length);
    return content;
}

void create_private_file(std::filesystem::path const& path)
{
    // O_EXCL makes the open fail when the path exists.
    if (int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
}

}
