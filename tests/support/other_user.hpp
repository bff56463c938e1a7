#pragma once

// What another local user could read of our files: the checks run in a child process that has
// become the user "nobody". Tests run as root, so this is how owner-only modes are seen at work.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvid::testing {

// The paths that "nobody" can open and read, list or enter.
std::vector<std::filesystem::path> readable_by_another_user(std::vector<std::filesystem::path> const& paths);

// What "nobody" reads in a file (such as /proc/<pid>/cmdline); none when it cannot open it.
std::optional<std::string> read_as_another_user(std::filesystem::path const& path);

}
