#include "bin/korvid-llm/worker_main.hpp"

#include <stdlib.h>

namespace {

// llama.cpp's decode threads meet at an OpenMP barrier after every step of the graph, hundreds of
// times per token. By default a waiting thread spins; when other programs keep the cores busy,
// the spinning threads hold the CPUs that the one late thread needs, and a decode becomes a
// hundred times slower. Waiting threads sleep instead, which costs an idle machine little. The
// OpenMP runtime reads its settings while it is loaded, before main; a pre-initialiser of the
// program runs before any library's initialisers. A policy set in the environment is kept.
void sleep_at_barriers(int, char**, char**)
{
    ::setenv("OMP_WAIT_POLICY", "passive", 0);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const g_sleep_at_barriers)(int, char**, char**) = sleep_at_barriers;

}

int main(int argc, char** argv)
{
    return korvid::llm::llm_worker_main(argc, argv);
}
