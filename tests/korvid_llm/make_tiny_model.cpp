// Writes a tiny test model: make_tiny_model PATH [ANSWER [endless]]
#include "korvid_llm/tiny_model.hpp"

#include <cstdio>
#include <string_view>

// Turns the command line into a TinyModel; arguments left out keep its defaults.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [ANSWER [endless]]\n", argv[0]);
        return 1;
    }
    korvid::testing::TinyModel spec;
    if (argc > 2)
        spec.answer = argv[2];
    // Only the exact word counts; any other third argument is ignored.
    if (argc > 3 && std::string_view(argv[3]) == "endless")
        spec.ends = false;
    korvid::testing::write_tiny_model(argv[1], spec);
    return 0;
}
