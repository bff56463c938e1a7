#pragma once

// Runs a program to completion with a chosen environment and captures its streams.

#include <map>
#include <string>
#include <vector>

namespace korvid::testing {

struct ProgramOutcome {
    int exit_code { -1 };
    std::string out;
    std::string err;
};

// Starts `program` with `arguments` (no shell) and exactly the environment `environment`;
// `input` is written to its standard input, which is then closed.
ProgramOutcome run_program(std::string const& program, std::vector<std::string> const& arguments,
    std::map<std::string, std::string> const& environment, std::string const& input = {});

}
