#include "engine_supervisor/worker/worker_main.hpp"
#include "lib/cli_args.hpp"
#include "lib/process_entry.hpp"
#include "lib/run.hpp"
#include "platform/process/process.hpp"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    korvid::apply_vulkan_layer_policy();
    korvid::apply_web_renderer_policy();
    // A write to a dead child or a closed pipe must be an error, not the end of the process.
    korvid::platform::process::ignore_sigpipe();
    if (korvid::is_worker_start(argc, argv))
        std::exit(korvid::engine_supervisor::worker_main(argc, argv));
    auto cli = korvid::CliArgs::parse(argc, argv);
    std::exit(korvid::run(std::move(cli), std::vector<std::string>(argv, argv + argc)));
}
