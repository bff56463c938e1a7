/*
 * Builds a GGUF model file in memory and writes it out in one go. write_sized_model puts the
 * metadata and vocabulary into the writer's gguf context, then adds each tensor by name, filled
 * with pseudo-random weights or ones. The quantised bytes stay in the writer until the final
 * write, because the gguf context refers to them by pointer. The tensor sizes must agree with the
 * metadata, and both are taken from the same shape.
 */
#include "llm/sized_model.hpp"

#include "korvid_llm/tiny_model.hpp"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvid::bench {

namespace {

struct GgmlDeleter {
    void operator()(ggml_context* context) const { ggml_free(context); }
};
struct GgufDeleter {
    void operator()(gguf_context* context) const { gguf_free(context); }
};

class Writer {
public:
    // The ggml context holds tensor headers without their data (the last argument is no_alloc), so
    // its pool has room for `tensors` headers and the count must cover every matrix() and ones()
    // call.
    explicit Writer(std::size_t tensors)
        : m_gguf(gguf_init_empty())
        , m_ggml(ggml_init({ tensors * ggml_tensor_overhead(), nullptr, true }))
    {
    }

    gguf_context* gguf() { return m_gguf.get(); }

    // A matrix of `rows` rows of `columns` weights, uniform in +-sqrt(3 / columns) so that every
    // output has about unit variance; rows listed in `zero_rows` stay zero.
    void matrix(std::string const& name, ggml_type type, std::int64_t columns, std::int64_t rows, std::int64_t zero_rows = 0)
    {
        // The unquantised weights live for this call: 2560 x 32000 floats take about 328 MB before
        // they shrink to their quantised size.
        std::vector<float> values(static_cast<std::size_t>(columns * rows));
        // A uniform value in +-a has variance a * a / 3, so 2560 columns give a = 0.034 and a
        // variance of 1/2560 per weight, which adds up to 1 over the row.
        auto const scale = std::sqrt(3.0f / static_cast<float>(columns));
        for (std::size_t i = static_cast<std::size_t>(zero_rows * columns); i < values.size(); ++i)
            values[i] = scale * uniform();
        // The K-quants pack 256 weights to a block, so `columns` must be a multiple of 256: 2560
        // columns are 10 blocks of 144 bytes in Q4_K, 1440 bytes a row.
        auto& data = m_data.emplace_back(ggml_row_size(type, columns) * static_cast<std::size_t>(rows));
        ggml_quantize_chunk(type, values.data(), data.data(), 0, rows, columns, nullptr);
        add(name, ggml_new_tensor_2d(m_ggml.get(), type, columns, rows), data);
    }

    void ones(std::string const& name, std::int64_t size)
    {
        std::vector<float> values(static_cast<std::size_t>(size), 1.0f);
        auto& data = m_data.emplace_back(reinterpret_cast<char const*>(values.data()),
            reinterpret_cast<char const*>(values.data() + values.size()));
        add(name, ggml_new_tensor_1d(m_ggml.get(), GGML_TYPE_F32, size), data);
    }

    void write(std::filesystem::path const& path)
    {
        if (!gguf_write_to_file(m_gguf.get(), path.c_str(), false))
            throw std::runtime_error("cannot write " + path.string());
    }

private:
    // The name comes first, since gguf finds the tensor by it when the data is set. `data` must be
    // an element of m_data, as its address is kept until write().
    void add(std::string const& name, ggml_tensor* tensor, std::vector<char>& data)
    {
        ggml_set_name(tensor, name.c_str());
        gguf_add_tensor(m_gguf.get(), tensor);
        gguf_set_tensor_data(m_gguf.get(), name.c_str(), data.data());
    }

    // Uniform in [-1, 1) from a xorshift generator: the weights need no quality, only speed.
    float uniform()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        // The top 24 bits fit a float exactly: 0 gives -1, and 2^24 - 1 gives 1 - 2^-23.
        return static_cast<float>(m_state >> 40) * 0x1p-23f - 1.0f;
    }

    std::unique_ptr<gguf_context, GgufDeleter> m_gguf;
    std::unique_ptr<ggml_context, GgmlDeleter> m_ggml;
    // Growing the outer vector moves the inner ones, which keep their heap buffers, so the
    // pointers gguf holds stay valid.
    std::vector<std::vector<char>> m_data;
    // A fixed seed makes the same shape give the same weights each time; it must not be zero,
    // where xorshift would stay.
    std::uint64_t m_state { 0x9E3779B97F4A7C15ull };
};

}

void write_sized_model(std::filesystem::path const& path, SizedModel const& shape)
{
    // Three tensors outside the layers and nine in each: 75 for 8 layers. A tensor added below
    // must be counted here.
    Writer writer(static_cast<std::size_t>(3 + 9 * shape.layers));
    auto* gguf = writer.gguf();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "korvid benchmark model");
    gguf_set_val_u32(gguf, "general.file_type", 15); // mostly Q4_K_M
    gguf_set_val_u32(gguf, "llama.context_length", 4096);
    gguf_set_val_u32(gguf, "llama.embedding_length", static_cast<std::uint32_t>(shape.embedding));
    gguf_set_val_u32(gguf, "llama.block_count", static_cast<std::uint32_t>(shape.layers));
    gguf_set_val_u32(gguf, "llama.feed_forward_length", static_cast<std::uint32_t>(shape.feed_forward));
    gguf_set_val_u32(gguf, "llama.attention.head_count", static_cast<std::uint32_t>(shape.heads));
    gguf_set_val_u32(gguf, "llama.attention.head_count_kv", static_cast<std::uint32_t>(shape.kv_heads));
    // Given explicitly because the heads need not divide the embedding: 2560 / 32 would be 80, not
    // 128.
    gguf_set_val_u32(gguf, "llama.attention.key_length", static_cast<std::uint32_t>(shape.head_size));
    gguf_set_val_u32(gguf, "llama.attention.value_length", static_cast<std::uint32_t>(shape.head_size));
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
    gguf_set_val_u32(gguf, "llama.rope.dimension_count", static_cast<std::uint32_t>(shape.head_size));
    gguf_set_val_f32(gguf, "llama.rope.freq_base", 1000000.0f);
    gguf_set_val_u32(gguf, "llama.vocab_size", static_cast<std::uint32_t>(shape.vocabulary));
    auto const filler = static_cast<std::int32_t>(shape.vocabulary) - korvid::testing::TINY_VOCABULARY;
    if (filler < 0)
        throw std::invalid_argument("the vocabulary must hold the tiny model's tokens");
    korvid::testing::write_tiny_vocabulary(gguf, {}, filler);

    // With 32 query and 8 key/value heads of 128, q is 4096 and kv 1024; attn_output brings the
    // 4096 back to the embedding's 2560.
    auto const q = shape.heads * shape.head_size;
    auto const kv = shape.kv_heads * shape.head_size;
    writer.matrix("token_embd.weight", GGML_TYPE_Q4_K, shape.embedding, shape.vocabulary);
    writer.ones("output_norm.weight", shape.embedding);
    // The first tokens are the control tokens, among them every end of generation.
    writer.matrix("output.weight", GGML_TYPE_Q6_K, shape.embedding, shape.vocabulary, 5);
    for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
        auto const block = "blk." + std::to_string(layer) + ".";
        writer.ones(block + "attn_norm.weight", shape.embedding);
        writer.matrix(block + "attn_q.weight", GGML_TYPE_Q4_K, shape.embedding, q);
        writer.matrix(block + "attn_k.weight", GGML_TYPE_Q4_K, shape.embedding, kv);
        writer.matrix(block + "attn_v.weight", GGML_TYPE_Q6_K, shape.embedding, kv);
        writer.matrix(block + "attn_output.weight", GGML_TYPE_Q4_K, q, shape.embedding);
        writer.ones(block + "ffn_norm.weight", shape.embedding);
        writer.matrix(block + "ffn_gate.weight", GGML_TYPE_Q4_K, shape.embedding, shape.feed_forward);
        writer.matrix(block + "ffn_up.weight", GGML_TYPE_Q4_K, shape.embedding, shape.feed_forward);
        writer.matrix(block + "ffn_down.weight", GGML_TYPE_Q6_K, shape.feed_forward, shape.embedding);
    }
    writer.write(path);
}

}
