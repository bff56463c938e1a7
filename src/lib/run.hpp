#pragma once

#include "lib/cli_args.hpp"

namespace korvid {

inline constexpr char kAppLogTarget[] = "korvid_app_lib";

// Builds and runs the application for a parsed command line; returns the exit code.
int run(CliArgs cli);

}
