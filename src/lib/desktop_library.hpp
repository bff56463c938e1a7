#pragma once

// Opening the libraries that hold the applications from the program (lib/app_libraries.h).

#include "lib/app_libraries.h"
#include "utils/result.hpp"

#include <string>
#include <vector>

namespace korvid {

// Opens `file` (a bare name is searched through the program's run path) and finds `entry` in
// it. The error names the library (`what`: "desktop", "headless"), the file and the loader's
// own reason.
Result<korvid_app_run_fn> open_app_library(char const* file, char const* entry, char const* what);
Result<korvid_app_run_fn> open_desktop_library(char const* file = KORVID_DESKTOP_LIBRARY);

// Hands the start to the library's entry and ends the process with its code; when the library
// cannot be opened, prints why and ends the process with the code of an application that
// cannot be built (101).
[[noreturn]] void run_desktop(std::vector<std::string> const& arguments);
[[noreturn]] void run_headless_library(std::vector<std::string> const& arguments);

}
