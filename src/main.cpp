#include "engine_supervisor/worker/worker_main.hpp"
#include "lib/cli_args.hpp"
#include "lib/desktop_library.hpp"
#include "lib/process_entry.hpp"
#include "lib/second_start.hpp"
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
    // Help and usage errors end the process here; each library parses the line again itself.
    auto const cli = korvid::CliArgs::parse(argc, argv);
    std::vector<std::string> const arguments(argv, argv + argc);
    // The application lives in the library that fits the start: the program itself holds only
    // what a speech-engine worker needs, so a worker maps nothing more.
    if (cli.is_headless_request())
        korvid::run_headless_library(arguments);
    // A press or release of a desktop's binding reaches the running instance at once.
    if (cli.is_hand_over_request() && korvid::hand_over_to_running_instance(arguments))
        std::exit(0);
    korvid::run_desktop(arguments);
}
