#pragma once

// A start that only hands a request to the running instance (a compositor binding's press or
// release) does so before it loads anything of the application: the desktop library, its
// hundreds of libraries and its start-up cost only a start that has to run the application.

#include <string>
#include <vector>

namespace korvid {

// Hands `arguments` (program path first) to the instance that runs; false when none took them
// (nothing listens, or the hand-over failed), and the caller then starts the application, which
// serves the request itself or says why it cannot.
bool hand_over_to_running_instance(std::vector<std::string> const& arguments);

}
