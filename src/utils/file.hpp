#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvid::utils {

// The whole content of a file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(std::filesystem::path const&);

}
