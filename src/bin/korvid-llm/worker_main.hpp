#pragma once

namespace korvid::llm {

// The whole program: command line, start-up line, one reply per request line until the input
// ends. Returns the exit code (0); fatal failures end the process with code 2 from inside.
int llm_worker_main(int argc, char** argv);

}
