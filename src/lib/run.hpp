#pragma once

#include "lib/cli_args.hpp"

namespace korvid {

inline constexpr char kAppLogTarget[] = "korvid_app_lib";

// What every application start does first, the headless and the windowed alike: the portable
// folder, the private data folder, the logger, the debug mode and the start-up facts in the log.
void prepare_run(CliArgs const&);

}
