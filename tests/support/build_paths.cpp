/*
 * Hands out paths fixed by compile-time macros, each built as a string on first use and then
 * shared by reference.
 */
#include "support/build_paths.hpp"

namespace korvid::testing {

std::string const& binary_dir()
{
    static std::string const dir = KORVID_BINARY_DIR;
    return dir;
}

std::string const& source_dir()
{
    static std::string const dir = KORVID_SOURCE_DIR;
    return dir;
}

std::string const& session_namespace_program()
{
    static std::string const program = KORVID_SESSION_NAMESPACE;
    return program;
}

}
