#include "lib/desktop_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace korvid {

Result<korvid_desktop_run_fn> open_desktop_library(char const* file)
{
    // Bound at once, so that a library that does not fit the program fails here, with its reason.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* reason = dlerror();
        return Error(std::string("cannot open the desktop library ") + file + ": " + (reason ? reason : "unknown error"));
    }
    dlerror();
    void* entry = dlsym(library, KORVID_DESKTOP_ENTRY);
    if (!entry) {
        // The loader's text lives only until the library is closed.
        char const* reason = dlerror();
        Error error(std::string("the desktop library ") + file + " has no entry " KORVID_DESKTOP_ENTRY ": "
            + (reason ? reason : "unknown error"));
        dlclose(library);
        return error;
    }
    return reinterpret_cast<korvid_desktop_run_fn>(entry);
}

void run_desktop(std::vector<std::string> const& arguments)
{
    auto entry = open_desktop_library();
    if (!entry) {
        // Before the logger: the library builds it.
        std::fprintf(stderr, "korvid: error while building the application: %s\n", entry.error().message().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::exit((*entry)(int(arguments.size()), argv.data()));
}

}
