#pragma once

// The capture library's callers branch on error kinds, so its operations carry a typed error in
// the project's one result type.

#include "utils/result.hpp"

namespace vesko::recorder {

template<typename T, typename E>
using Expected = korvid::Result<T, E>;

using korvid::Unexpected;
using korvid::unexpected;

}
