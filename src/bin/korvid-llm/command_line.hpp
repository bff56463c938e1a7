#pragma once

// The command line of korvid-llm: "--model", "--gpu-layers" and "--ctx", each with one value.

#include "utils/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvid::llm {

// More layers than any model has, so the whole model goes to the GPU.
inline constexpr std::uint32_t DEFAULT_GPU_LAYERS = 999;
inline constexpr std::uint32_t DEFAULT_CTX = 4096;

struct LlmOptions {
    std::string model_path;
    std::uint32_t gpu_layers { DEFAULT_GPU_LAYERS };
    std::uint32_t ctx { DEFAULT_CTX };
    // Not on the command line: the program chooses by the machine's cores (0). Tests and
    // benchmarks on a shared machine set it.
    std::int32_t threads { 0 };
};

// `arguments` excludes the program name. The error is the text of the fatal line.
Result<LlmOptions> parse_command_line(std::span<std::string const> arguments);

// An optional "+" and ASCII digits, at most 4294967295.
Result<std::uint32_t> parse_u32(std::string_view text);

}
