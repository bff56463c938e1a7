#pragma once

#include "lib/cli_args.hpp"
#include "lib/windowed.hpp"

#include <string>
#include <vector>

namespace korvid {

inline constexpr char kAppLogTarget[] = "korvid_app_lib";

// Builds and runs the application for a parsed command line; returns the exit code of a
// headless request, and ends the process itself in the windowed application. `arguments` is
// the full command line (program path first), handed to a running instance.
int run(CliArgs cli, std::vector<std::string> arguments = {}, CommandHandlerFactory commands = {});

}
