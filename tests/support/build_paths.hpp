#pragma once

#include <string>

namespace korvid::testing {

// The build and source folders of this checkout. They are compiled into one file of the support
// library, not into every test, so a clone at another path still hits the compiler cache.
std::string const& binary_dir();
std::string const& source_dir();
// The helper that runs a test session in a mount namespace of its own.
std::string const& session_namespace_program();

}
