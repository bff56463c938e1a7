#pragma once

// Whether a process (not necessarily our child) still runs, from its /proc entry.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace korvid::testing {

// Gone, or a zombie waiting for its reaper: either way it runs no more.
inline bool process_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}
