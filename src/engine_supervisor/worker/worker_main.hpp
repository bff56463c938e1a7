#pragma once

namespace korvid::engine_supervisor {

// The speech-engine worker process: serves framed requests on standard input until it ends.
// Returns the process exit code.
int worker_main(int argc, char** argv);

}
