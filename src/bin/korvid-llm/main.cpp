#include "bin/korvid-llm/worker_main.hpp"

int main(int argc, char** argv)
{
    return korvid::llm::llm_worker_main(argc, argv);
}
