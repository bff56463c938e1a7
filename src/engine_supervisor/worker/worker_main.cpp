#include "engine_supervisor/worker/worker_main.hpp"

namespace korvid::engine_supervisor {

int worker_main(int, char**)
{
    return 0;
}

}
