#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvid::utils {

// The whole content of a file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(std::filesystem::path const&);
// The same for a file that may hold at most `max_bytes`; nullopt also when it holds more, and
// no more than `max_bytes` + 1 bytes are ever read.
std::optional<std::string> read_file(std::filesystem::path const&, std::size_t max_bytes);

// Creates `path` empty with mode 0600 when nothing is there yet, so that a stream opened on it
// afterwards appends to a file only its owner can read (a stream alone creates it with the
// umask's mode). An existing file is left as it is.
void create_private_file(std::filesystem::path const&);

}
