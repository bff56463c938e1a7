#pragma once

// The headless command-line mode: device and model listings and the transcription of one WAV
// file through the same batch path a dictation uses, without any window.

#include "lib/cli_args.hpp"

namespace korvid {

// Runs the headless request on a thread of its own and returns the exit code once the model is
// unloaded and the output flushed.
int run_headless_guarded(CliArgs const&);

}
