#pragma once

// The windowed application from the single-instance check to the end of the event loop.

#include "lib/cli_args.hpp"
#include "shell/command_call.hpp"

#include <functional>
#include <string>
#include <vector>

namespace korvid {

struct App;

// Builds the handler of the pages' command calls for the application. It is asked once,
// before setup: the handler finds the managers through the application when a call arrives.
using CommandHandlerFactory = std::function<shell::CommandHandler(App&)>;

// With a test-hook folder in this variable the shell writes "shell.json" (its windows and tray)
// there once the loop runs and on SIGUSR1, and on SIGUSR2 clicks the tray menu item named in
// the file "tray-click".
inline constexpr char kTestHooksEnvVar[] = "KORVID_TEST_HOOKS_DIR";

// `arguments` is the full command line (program path first), handed to a running instance.
// Every page call is "not found" without `commands`. Never returns.
[[noreturn]] void run_windowed(CliArgs const&, std::vector<std::string> arguments, CommandHandlerFactory commands);

}
