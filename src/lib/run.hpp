#pragma once

#include "lib/cli_args.hpp"

#include <string>
#include <vector>

namespace korvid {

inline constexpr char kAppLogTarget[] = "korvid_app_lib";

// What every application start does first, the headless and the windowed alike: the portable
// folder, the private data folder, the logger, the debug mode and the start-up facts in the log.
void prepare_run(CliArgs const&);

// Builds and runs the application for a parsed command line; returns the exit code of a
// headless request. A windowed start is handed to the desktop library, which ends the process
// itself. `arguments` is the full command line (program path first).
int run(CliArgs cli, std::vector<std::string> arguments);

}
