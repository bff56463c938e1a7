#include "bin/korvid-llm/worker_main.hpp"

#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // llama.cpp's decode threads meet at an OpenMP barrier after every step of the graph,
    // hundreds of times per token. By default a waiting thread spins; when other programs keep
    // the cores busy, the spinning threads hold the CPUs that the one late thread needs, and a
    // decode becomes a hundred times slower. Waiting threads sleep instead, which costs an idle
    // machine little. The OpenMP runtime reads its settings once, as it is loaded, so the program
    // starts itself again with the setting in place; a policy set in the environment is kept.
    if (::getenv("OMP_WAIT_POLICY") == nullptr && ::setenv("OMP_WAIT_POLICY", "passive", 0) == 0)
        ::execv("/proc/self/exe", argv); // returns only on failure: run with the default policy
    return korvid::llm::llm_worker_main(argc, argv);
}
