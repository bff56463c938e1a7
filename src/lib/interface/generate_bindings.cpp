// Writes the front end's typed bindings module from the interface description.
//   generate_bindings <file>          writes the module to <file>
//   generate_bindings --check <file>  fails when <file> differs from what would be written

#include "lib/interface/description.hpp"
#include "lib/interface/typescript.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace {

// Gives exit status 2 for a wrong command line, apart from the 1 that `main` returns for every
// later failure.
int usage()
{
    fmt::print(stderr, "usage: generate_bindings <file> | generate_bindings --check <file>\n");
    return 2;
}

// The first line where the two texts part, counted from 1.
std::size_t first_differing_line(std::string_view a, std::string_view b)
{
    std::size_t line = 1;
    // Stops at the end of the shorter text, so when one text is a prefix of the other the answer
    // is the line the shorter one ends on: "a\n" against "a\nb" gives 2.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i])
            return line;
        if (a[i] == '\n')
            ++line;
    }
    return line;
}

}

int main(int argc, char** argv)
{
    bool const check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check)
        return usage();
    std::string const path = argv[argc - 1];
    // Built before any file is opened for writing, so a description that fails leaves the existing
    // module as it was.
    auto const description = korvid::interface::build_interface_description();
    if (description.is_error()) {
        fmt::print(stderr, "{}\n", description.error().message());
        return 1;
    }
    auto const text = korvid::interface::render_typescript_bindings(description.value());

    if (check) {
        // Binary mode here and in the writing branch keeps line ends untranslated, so the
        // comparison is byte for byte on every platform.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "{} cannot be read\n", path);
            return 1;
        }
        std::string const committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (committed == text)
            return 0;
        fmt::print(stderr,
            "{} differs from the generated bindings (first at line {}).\n"
            "Regenerate it with `cmake --build build --target korvid_bindings` and commit the result.\n",
            path, first_differing_line(committed, text));
        return 1;
    }

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what the stream still buffers. A write that fails only at that point is
    // caught because the stream is tested afterwards.
    out.close();
    if (!out) {
        fmt::print(stderr, "{} cannot be written\n", path);
        return 1;
    }
    return 0;
}
