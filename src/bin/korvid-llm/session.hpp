#pragma once

// The loaded model and its context, and one request run on them with greedy generation.

#include "bin/korvid-llm/command_line.hpp"
#include "bin/korvid-llm/protocol.hpp"
#include "utils/result.hpp"

#include <llama.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvid::llm {

inline constexpr std::int32_t BATCH_SIZE = 512;
inline constexpr std::uint32_t MIN_ROOM = 64;

// Initialises llama.cpp once per process and drops its and ggml's log output, so standard error
// stays empty. The error is the fill-in of "Backend: {}".
Result<void> init_backend();
void free_backend();

struct ModelDeleter {
    void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextDeleter {
    void operator()(llama_context* context) const { llama_free(context); }
};

class DecodeBatch {
public:
    explicit DecodeBatch(std::int32_t capacity) : m_batch(llama_batch_init(capacity, 0, 1)) {}
    ~DecodeBatch() { llama_batch_free(m_batch); }
    DecodeBatch(DecodeBatch const&) = delete;
    DecodeBatch& operator=(DecodeBatch const&) = delete;

    void clear() { m_batch.n_tokens = 0; }
    void add(llama_token token, llama_pos position, bool output);
    std::int32_t size() const { return m_batch.n_tokens; }
    llama_batch const& get() const { return m_batch; }

private:
    llama_batch m_batch;
};

// What the memory reuse saves; read by tests and the benchmark.
struct DecodeCounters {
    std::uint64_t prompt_tokens { 0 }; // prompt tokens passed to llama_decode
    std::uint64_t generated_tokens { 0 };
    std::uint64_t prompt_decodes { 0 }; // decode steps spent on prompts
};

struct LlmSession {
    std::unique_ptr<llama_model, ModelDeleter> model;
    std::unique_ptr<llama_context, ContextDeleter> context;
    std::string chat_template;
    llama_vocab const* vocab { nullptr };
    std::uint32_t n_ctx { 0 };
    // The threads on idle cores; each request chooses its threads and their waiting from the load
    // when threads_by_load (not when a test or benchmark fixed the threads).
    std::int32_t idle_threads { 1 };
    bool threads_by_load { false };
    // The CPUs the program may run on, as it started.
    std::set<unsigned> cpus;
    std::unique_ptr<DecodeBatch> batch;
    std::vector<llama_token> cached_tokens;
    DecodeCounters counters;
};

// Loads the model, creates the context, copies the chat template and prepares the batch. The
// error is the whole fatal text ("Modell laden: ...", "Kontext: ...", "Chat-Vorlage: ...").
Result<std::unique_ptr<LlmSession>> open_session(LlmOptions const&);

LlmReply handle_request(LlmSession&, Request const&);

// The tokens a request's prompt becomes; an error for texts the template step refuses.
Result<std::vector<llama_token>> prompt_tokens_for(LlmSession const&, std::string_view system, std::string_view user);

}
