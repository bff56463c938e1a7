// Writes the benchmark model of the local model's layer shape: make_sized_model PATH
#include "llm/sized_model.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 1;
    }
    korvid::bench::write_sized_model(argv[1], korvid::bench::LOCAL_MODEL_SHAPE);
    return 0;
}
