#pragma once

// Shared set-up of the tests that run llama.cpp: tiny models in a temporary folder, and all work
// kept on one CPU. llama.cpp's worker threads wait by spinning; on a busy 2-core machine several
// of them on different cores make each decode of these tiny models take far longer than the
// model needs, while on one core they cost nothing.

#include "korvid_llm/tiny_model.hpp"
#include "support/temp_dir.hpp"

#include <sched.h>

#include <filesystem>

namespace korvid::testing {

inline void keep_to_one_cpu()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

class TinyModels {
public:
    std::filesystem::path write(TinyModel const& spec)
    {
        auto path = m_dir.path() / ("model-" + std::to_string(m_count++) + ".gguf");
        write_tiny_model(path, spec);
        return path;
    }

private:
    TempDir m_dir;
    int m_count { 0 };
};

}
