#include "bin/korvid-llm/threads.hpp"
#include "bin/korvid-llm/worker_main.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    // The OpenMP runtime reads how its threads wait once, as it starts, before main. So the
    // program runs itself anew with its own spin count, unless the environment sets the waiting:
    // that is the user's choice. Should the new run not start, this one goes on with the
    // runtime's default.
    if (std::getenv("GOMP_SPINCOUNT") == nullptr && std::getenv("OMP_WAIT_POLICY") == nullptr
        && ::setenv("GOMP_SPINCOUNT", std::string(korvid::llm::BARRIER_SPIN_ROUNDS).c_str(), 1) == 0)
        ::execv("/proc/self/exe", argv);
    return korvid::llm::llm_worker_main(argc, argv);
}
