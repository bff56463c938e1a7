#include "lib/desktop_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvid {

namespace {

// A bare library name is looked for beside the program (the build) and in its library folder
// (an installation) by full path: a sanitizer's dlopen searches from its own run path, not the
// program's. Elsewhere the loader's own search applies.
std::string library_path(char const* file)
{
    std::string const name(file);
    if (name.find('/') != std::string::npos)
        return name;
    std::error_code error;
    auto const program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return name;
    for (auto const& folder : { program.parent_path(), program.parent_path() / KORVID_APP_LIBRARY_FOLDER }) {
        auto const candidate = folder / name;
        if (std::filesystem::exists(candidate, error))
            return candidate.lexically_normal().string();
    }
    return name;
}

[[noreturn]] void run_app_library(
    char const* file, char const* entry_name, char const* what, std::vector<std::string> const& arguments)
{
    auto entry = open_app_library(file, entry_name, what);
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

Result<korvid_app_run_fn> open_app_library(char const* file, char const* entry_name, char const* what)
{
    // Bound at once, so that a library that does not fit the program fails here, with its reason.
    void* library = dlopen(library_path(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* reason = dlerror();
        return Error(std::string("cannot open the ") + what + " library " + file + ": " + (reason ? reason : "unknown error"));
    }
    dlerror();
    void* entry = dlsym(library, entry_name);
    if (!entry) {
        // The loader's text lives only until the library is closed.
        char const* reason = dlerror();
        Error error(std::string("the ") + what + " library " + file + " has no entry " + entry_name + ": "
            + (reason ? reason : "unknown error"));
        dlclose(library);
        return error;
    }
    return reinterpret_cast<korvid_app_run_fn>(entry);
}

Result<korvid_app_run_fn> open_desktop_library(char const* file)
{
    return open_app_library(file, KORVID_DESKTOP_ENTRY, "desktop");
}

void run_desktop(std::vector<std::string> const& arguments)
{
    run_app_library(KORVID_DESKTOP_LIBRARY, KORVID_DESKTOP_ENTRY, "desktop", arguments);
}

void run_headless_library(std::vector<std::string> const& arguments)
{
    run_app_library(KORVID_HEADLESS_LIBRARY, KORVID_HEADLESS_ENTRY, "headless", arguments);
}

}
