#pragma once

// Writes a tiny GGUF language model of llama.cpp's "llama" architecture with hand-set weights:
// one-hot embeddings, silent attention and feed-forward blocks, and an output matrix that makes
// greedy generation follow a fixed chain. After the prompt's last token (the line break that
// opens the assistant's turn) the model writes the bytes of `answer`, one byte token each, and
// then either its end-of-turn token or, for an endless model, the answer again from the start.

#include <cstdint>
#include <filesystem>
#include <string>

struct gguf_context;

namespace korvid::testing {

// A ChatML template, which llama.cpp recognises by its markers.
inline constexpr char const* TINY_CHATML = "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
                                           "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}"
                                           "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

struct TinyModel {
    std::string answer { "ok" }; // no byte may repeat: each byte token has one successor
    bool ends { true };
    std::string chat_template { TINY_CHATML }; // empty: the model has none
    bool space_prefix { false }; // the tokenizer puts a space before text that follows a control token
};

// Vocabulary: control tokens, the 256 byte tokens, "\n" and "▁" as whole tokens. Request text
// becomes one token per byte (a space is one "▁" token).
inline constexpr std::int32_t TINY_BOS = 1;
inline constexpr std::int32_t TINY_IM_START = 3;
inline constexpr std::int32_t TINY_IM_END = 4;

void write_tiny_model(std::filesystem::path const&, TinyModel const&);

// The tokenizer entries of the tiny model; `filler_tokens` whole-word tokens after the others
// widen the vocabulary to a real model's size (for benchmarks of realistic shape).
inline constexpr std::int32_t TINY_VOCABULARY = 263;
void write_tiny_vocabulary(gguf_context*, TinyModel const&, std::int32_t filler_tokens = 0);

}
