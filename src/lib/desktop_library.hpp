#pragma once

// Opening the libraries that hold the applications from the program: the windowed one
// (lib/korvid_desktop.h) and the headless one (lib/headless_library.h).

#include "lib/headless_library.h"
#include "lib/korvid_desktop.h"
#include "utils/result.hpp"

#include <string>
#include <vector>

namespace korvid {

// Both entries take the full argument list and give the exit code.
using AppLibraryEntry = int (*)(int argc, char** argv);

// Opens `file` (a bare name is searched through the program's run path) and finds `entry` in
// it. The error names the library (`what`: "desktop", "headless"), the file and the loader's
// own reason.
Result<AppLibraryEntry> open_app_library(char const* file, char const* entry, char const* what);
Result<korvid_desktop_run_fn> open_desktop_library(char const* file = KORVID_DESKTOP_LIBRARY);

// Hands the start to the library's entry and ends the process with its code; when the library
// cannot be opened, prints why and ends the process with the code of an application that
// cannot be built (101).
[[noreturn]] void run_desktop(std::vector<std::string> const& arguments);
[[noreturn]] void run_headless_library(std::vector<std::string> const& arguments);

}
