#pragma once

// The dictation pipeline of the windowed application: the pipeline's view of the core (managers,
// text output on the desktop's clipboard and windows) with the shell's tray, overlay and cancel
// binding, and the coordinator thread over it.

#include "lib/app.hpp"

namespace korvid {

// After core initialisation: assembles `app.dictation`, starts the coordinator thread and
// registers its sender in `app.coordinator`.
void start_dictation_pipeline(App&);

}
