#pragma once

// The pages' command handler of the windowed application: the command layer's dispatcher over
// the application core, with the shell's window, tray, autostart and shortcut operations.

#include "lib/windowed.hpp"

namespace korvid {

// The dispatcher is built at the first call, once setup has assembled the core; a call before
// that answers that the application is still starting.
CommandHandlerFactory windowed_command_handler();

}
