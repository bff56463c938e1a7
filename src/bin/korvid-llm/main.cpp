#include "bin/korvid-llm/worker_main.hpp"

int main(int argc, char** argv)
{
    // The OpenMP runtime's default waiting is kept: each request chooses how its threads wait
    // (RequestWaiting in threads.hpp), and a policy set in the environment applies to all.
    return korvid::llm::llm_worker_main(argc, argv);
}
