#include "lib/app_libraries.h"

#include "lib/cli_args.hpp"
#include "lib/headless.hpp"
#include "lib/run.hpp"

// The library holds its own copy of the core: the program has built nothing of it (the logger,
// the portable folder and the settings are first made here), so no state is shared.
extern "C" int korvid_headless_run(int argc, char** argv)
{
    auto const cli = korvid::CliArgs::parse(argc, argv);
    korvid::prepare_run(cli);
    return korvid::run_headless_guarded(cli);
}
