/*
 * Assembles metadata, tokenizer arrays and tensors in one gguf_context and writes them to disk in
 * a single call at the end. The answer becomes a successor table, and each designed entry of that
 * table becomes a single 1 in the output matrix. Since the attention and feed-forward weights are
 * zero, a token's embedding reaches that matrix changed only in scale, so the next token depends
 * on the current one alone. The tensor data lives in the ggml context, which has to stay alive
 * until the file is written.
 */
#include "korvid_llm/tiny_model.hpp"

#include <ggml.h>
#include <gguf.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvid::testing {

namespace {

// Must be at least VOCABULARY, because token t owns column t, and a multiple of HEADS: 320 / 5
// gives the 64 dimensions per head written as the rope dimension count.
constexpr std::int64_t EMBEDDING = 320; // room for a one-hot embedding of every token
constexpr std::int64_t HEADS = 5;
constexpr std::int64_t FEED_FORWARD = 32;
constexpr std::int32_t FIRST_BYTE_TOKEN = 5;
// Byte tokens take ids 5 to 260, so this is 261, the space 262 and the vocabulary 263. The ids are
// positions in the list that write_tiny_vocabulary fills; a change of order there has to be made
// here too.
constexpr std::int32_t LINE_BREAK_TOKEN = FIRST_BYTE_TOKEN + 256;
constexpr std::int32_t SPACE_TOKEN = LINE_BREAK_TOKEN + 1;
constexpr std::int32_t VOCABULARY = SPACE_TOKEN + 1;
static_assert(VOCABULARY == TINY_VOCABULARY);

// Token types as llama.cpp numbers them.
constexpr std::int32_t NORMAL = 1, UNKNOWN = 2, CONTROL = 3, BYTE = 6;

struct GgmlDeleter {
    void operator()(ggml_context* context) const { ggml_free(context); }
};
struct GgufDeleter {
    void operator()(gguf_context* context) const { gguf_free(context); }
};

// Where char is signed, a byte such as 0xC3 would be negative; the cast gives 195 and so token
// 200.
std::int32_t byte_token(char byte) { return FIRST_BYTE_TOKEN + static_cast<unsigned char>(byte); }

}

void write_tiny_vocabulary(gguf_context* gguf, TinyModel const& spec, std::int32_t filler_tokens)
{
    // An entry's index is its token id, so "<s>" has to stay at 1 (TINY_BOS) and "<|im_end|>" at 4
    // (TINY_IM_END). Both vectors must grow together.
    std::vector<std::string> texts { "<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>" };
    std::vector<std::int32_t> types { UNKNOWN, CONTROL, CONTROL, CONTROL, CONTROL };
    for (int byte = 0; byte < 256; ++byte) {
        texts.push_back(fmt::format("<0x{:02X}>", byte));
        types.push_back(BYTE);
    }
    texts.push_back("\n");
    types.push_back(NORMAL);
    texts.push_back("\xE2\x96\x81");
    types.push_back(NORMAL);
    for (std::int32_t i = 0; i < filler_tokens; ++i) {
        texts.push_back(fmt::format("\xE2\x96\x81w{}", i));
        types.push_back(NORMAL);
    }

    // Pointers are collected only once texts is complete: a reallocation moves the strings and
    // could leave earlier c_str() results dangling.
    std::vector<char const*> pointers;
    for (auto const& text : texts)
        pointers.push_back(text.c_str());
    std::vector<float> scores(texts.size(), 0.0f);
    gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", TINY_BOS);
    gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_u32(gguf, "tokenizer.ggml.eot_token_id", TINY_IM_END);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_eos_token", false);
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_space_prefix", spec.space_prefix);
    if (!spec.chat_template.empty())
        gguf_set_val_str(gguf, "tokenizer.chat_template", spec.chat_template.c_str());
}

namespace {

// successor[t]: the token greedy decoding picks after t (-1: none designed).
std::vector<std::int32_t> answer_chain(TinyModel const& spec)
{
    // For "ok" the chain is 261 -> 116 ('o') -> 112 ('k') -> 4, or back to 116 when the model is
    // endless.
    std::vector<std::int32_t> successor(VOCABULARY, -1);
    // With no bytes to chain, the line break leads straight to the end token, whatever `ends`
    // says.
    if (spec.answer.empty()) {
        successor[LINE_BREAK_TOKEN] = TINY_IM_END;
        return successor;
    }
    auto previous = LINE_BREAK_TOKEN;
    for (char byte : spec.answer) {
        auto const token = byte_token(byte);
        // A byte gets its successor only when the next one is handled, so the first test finds the
        // repeat in "oko" and the second the one in "oo".
        if (successor[token] != -1 || token == previous)
            throw std::invalid_argument("tiny model answer repeats a byte");
        successor[previous] = token;
        previous = token;
    }
    successor[previous] = spec.ends ? TINY_IM_END : byte_token(spec.answer.front());
    return successor;
}

ggml_tensor* add_tensor(ggml_context* ggml, gguf_context* gguf, char const* name, std::int64_t columns, std::int64_t rows, float fill)
{
    // Zero rows asks for a one-dimensional tensor, as the norm weights need.
    auto* tensor = rows ? ggml_new_tensor_2d(ggml, GGML_TYPE_F32, columns, rows) : ggml_new_tensor_1d(ggml, GGML_TYPE_F32, columns);
    ggml_set_name(tensor, name);
    auto* data = static_cast<float*>(tensor->data);
    for (std::int64_t i = 0; i < ggml_nelements(tensor); ++i)
        data[i] = fill;
    gguf_add_tensor(gguf, tensor);
    return tensor;
}

}

void write_tiny_model(std::filesystem::path const& path, TinyModel const& spec)
{
    std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_empty());
    gguf_set_val_str(gguf.get(), "general.architecture", "llama");
    gguf_set_val_str(gguf.get(), "general.name", "korvid tiny test model");
    gguf_set_val_u32(gguf.get(), "llama.context_length", 4096);
    gguf_set_val_u32(gguf.get(), "llama.embedding_length", EMBEDDING);
    gguf_set_val_u32(gguf.get(), "llama.block_count", 1);
    gguf_set_val_u32(gguf.get(), "llama.feed_forward_length", FEED_FORWARD);
    gguf_set_val_u32(gguf.get(), "llama.attention.head_count", HEADS);
    gguf_set_val_u32(gguf.get(), "llama.attention.head_count_kv", HEADS);
    gguf_set_val_f32(gguf.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(gguf.get(), "llama.rope.dimension_count", EMBEDDING / HEADS);
    gguf_set_val_u32(gguf.get(), "llama.vocab_size", VOCABULARY);
    write_tiny_vocabulary(gguf.get(), spec);

    ggml_init_params params { 64 * 1024 * 1024, nullptr, false };
    std::unique_ptr<ggml_context, GgmlDeleter> ggml(ggml_init(params));
    auto* embedding = add_tensor(ggml.get(), gguf.get(), "token_embd.weight", EMBEDDING, VOCABULARY, 0.0f);
    for (std::int64_t token = 0; token < VOCABULARY; ++token)
        static_cast<float*>(embedding->data)[token * EMBEDDING + token] = 1.0f;
    add_tensor(ggml.get(), gguf.get(), "output_norm.weight", EMBEDDING, 0, 1.0f);
    auto* output = add_tensor(ggml.get(), gguf.get(), "output.weight", EMBEDDING, VOCABULARY, 0.0f);
    auto const successor = answer_chain(spec);
    // Row = candidate, column = current token: 'o' before 'k' sets row 112, column 116. Entries of
    // -1 must be skipped, as they would index before the buffer.
    for (std::int64_t token = 0; token < VOCABULARY; ++token) {
        if (successor[token] >= 0)
            static_cast<float*>(output->data)[successor[token] * EMBEDDING + token] = 1.0f;
    }

    add_tensor(ggml.get(), gguf.get(), "blk.0.attn_norm.weight", EMBEDDING, 0, 1.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.attn_q.weight", EMBEDDING, EMBEDDING, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.attn_k.weight", EMBEDDING, EMBEDDING, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.attn_v.weight", EMBEDDING, EMBEDDING, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.attn_output.weight", EMBEDDING, EMBEDDING, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.ffn_norm.weight", EMBEDDING, 0, 1.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.ffn_gate.weight", EMBEDDING, FEED_FORWARD, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.ffn_up.weight", EMBEDDING, FEED_FORWARD, 0.0f);
    add_tensor(ggml.get(), gguf.get(), "blk.0.ffn_down.weight", FEED_FORWARD, EMBEDDING, 0.0f);

    if (!gguf_write_to_file(gguf.get(), path.c_str(), false))
        throw std::runtime_error("cannot write " + path.string());
}

}
