#include "bin/korvid-llm/worker_main.hpp"

#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // llama.cpp's decode threads meet at an OpenMP barrier after every step of the graph,
    // hundreds of times per token. By default a waiting thread spins for milliseconds; when other
    // programs keep the cores busy, the spinning threads hold the CPUs that the one late thread
    // needs, and a decode becomes ten times slower. Threads that sleep at once make an idle
    // machine a fifth slower, as the waits there last microseconds. So a waiting thread spins
    // about ten microseconds (a thousand rounds), which covers the waits on idle cores, and then
    // sleeps. The OpenMP runtime reads its settings once, as it is loaded, so the program starts
    // itself again with the setting in place; a policy or spin count set in the environment is kept.
    if (::getenv("OMP_WAIT_POLICY") == nullptr && ::getenv("GOMP_SPINCOUNT") == nullptr
        && ::setenv("GOMP_SPINCOUNT", "1000", 0) == 0)
        ::execv("/proc/self/exe", argv); // returns only on failure: run with the default spinning
    return korvid::llm::llm_worker_main(argc, argv);
}
