#pragma once

// A message the desktop shows in a window of its own, for what must be said before the
// application's own windows can say it (a start that cannot go on).

#include <string>

namespace korvid::shell {

// Shows an error dialog with `title` and `text` and returns once the user has closed it. Main
// thread only, after the main loop's initialisation.
void show_error_dialog(std::string const& title, std::string const& text);

}
