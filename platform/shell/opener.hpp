#pragma once

// Opens addresses and folders with the desktop's default handler: `xdg-open` started with an
// argument vector (never a shell). Only http, https, mailto and tel addresses are opened.

#include "utils/result.hpp"

#include <filesystem>
#include <string_view>

namespace korvid::shell {

inline constexpr char kOpenerLogTarget[] = "korvid_app_lib::shell::opener";

// Whether `url` has one of the schemes the opener hands out.
bool opener_allows_url(std::string_view url);

Result<void> open_url(std::string_view url);
// An existing folder or file, by its absolute path.
Result<void> open_path(std::filesystem::path const&);

}
