#include "lib/app_libraries.h"

#include "lib/cli_args.hpp"
#include "lib/command_handler.hpp"
#include "lib/run.hpp"
#include "lib/windowed.hpp"

#include <string>
#include <vector>

// The library holds its own copy of the core: the program's copy has built nothing yet (the
// logger, the portable folder and the settings are first made here), so no state is shared.
extern "C" int korvid_desktop_run(int argc, char** argv)
{
    auto cli = korvid::CliArgs::parse(argc, argv);
    korvid::prepare_run(cli);
    korvid::run_windowed(cli, std::vector<std::string>(argv, argv + argc), korvid::windowed_command_handler());
}
