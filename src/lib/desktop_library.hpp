#pragma once

// Opening the windowed application's library (lib/korvid_desktop.h) from the program.

#include "lib/korvid_desktop.h"
#include "utils/result.hpp"

#include <string>
#include <vector>

namespace korvid {

// Opens `file` (a bare name is searched through the program's run path) and finds its entry.
// The error names the file and the loader's own reason.
Result<korvid_desktop_run_fn> open_desktop_library(char const* file = KORVID_DESKTOP_LIBRARY);

// Hands a windowed start to the library; when it cannot be opened, prints why and ends the
// process with the code of an application that cannot be built (101).
[[noreturn]] void run_desktop(std::vector<std::string> const& arguments);

}
