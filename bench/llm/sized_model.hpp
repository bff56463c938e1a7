#pragma once

// Writes a language model of llama.cpp's "llama" architecture with random weights quantised as in
// a Q4_K_M file, at the layer shape of the local model korvid downloads, so that benchmarks see
// its matrix sizes, graph and thread synchronisation per token. Fewer layers and a smaller
// vocabulary keep the file small; time per token scales with both. Greedy decoding never ends
// an answer: the control tokens' output rows are zero.

#include <cstdint>
#include <filesystem>

namespace korvid::bench {

struct SizedModel {
    std::int64_t layers;
    std::int64_t embedding;
    std::int64_t heads;
    std::int64_t kv_heads;
    std::int64_t head_size;
    std::int64_t feed_forward;
    std::int64_t vocabulary;
};

// The local model's blocks (2560 wide, 32 query and 8 key/value heads of 128, 9728 feed-forward),
// 8 of its 36 layers and a 32,000-token vocabulary: about 600 MB.
inline constexpr SizedModel LOCAL_MODEL_SHAPE { 8, 2560, 32, 8, 128, 9728, 32000 };

void write_sized_model(std::filesystem::path const&, SizedModel const&);

}
