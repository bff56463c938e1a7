#pragma once

// The one cancellation path: stops a recording, a live stream and a worker request, and brings
// the recording manager, the tray, the overlay and the coordinator back to idle.

#include "lib/app.hpp"

namespace korvid {

// The pipeline's cancellation. Runs on the caller's thread; safe at any time, also when
// nothing runs.
void cancel_current_operation(App&);

}
