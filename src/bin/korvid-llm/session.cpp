/*
 * Answers one chat request at a time on a llama.cpp context that stays open between requests.
 * open_session loads the model and prepares context and batch; handle_request then renders and
 * tokenises the texts, drops the part of the memory that the new prompt doesn't share, computes
 * the rest and picks answer tokens until an end token or the budget. The session's cached_tokens
 * must list exactly the tokens held in the context's memory, because the next request decides from
 * it what can be kept. init_backend has to run before a session is opened.
 */
#include "bin/korvid-llm/session.hpp"

#include "bin/korvid-llm/prompt.hpp"
#include "bin/korvid-llm/text.hpp"
#include "bin/korvid-llm/threads.hpp"

#include <ggml-cpu.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>

namespace korvid::llm {

namespace {

std::atomic<bool> g_backend_initialised { false };

void drop_log_message(ggml_log_level, char const*, void*) {}

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// Any non-zero result counts as a failure, also the positive ones that llama.cpp treats as
// warnings, such as 1 for no free memory slot.
Result<void> decode(LlmSession& session)
{
    auto const result = llama_decode(session.context.get(), session.batch->get());
    if (result != 0)
        return Error::format("Rechnen: {}", decode_failure_text(result));
    return {};
}

// The piece may be only part of a UTF-8 character, so the caller joins bytes and decodes them at
// the end. Control tokens give empty text because the last argument is false.
std::string token_piece(llama_vocab const* vocab, llama_token token)
{
    std::string piece(32, '\0');
    auto length = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
    // A negative length is the size needed: -40 means the 32 bytes were too few, so the buffer
    // grows to 40 and the call is repeated.
    if (length < 0) {
        piece.resize(static_cast<std::size_t>(-length));
        length = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
    }
    piece.resize(static_cast<std::size_t>(std::max(length, 0)));
    return piece;
}

// Keeps the memory of the longest common prefix of the previous and this prompt, always leaving
// the last prompt token to compute again: its output picks the first answer token.
std::size_t reuse_prefix(LlmSession& session, std::vector<llama_token> const& prompt)
{
    auto const& cached = session.cached_tokens;
    auto const limit = std::min(cached.size(), prompt.size());
    std::size_t common = 0;
    while (common < limit && cached[common] == prompt[common])
        ++common;
    // The prompt must not be empty, or the subtraction wraps. With the same 10 tokens sent twice,
    // common is 10 and keep is 9, so one token is computed again.
    auto keep = std::min(common, prompt.size() - 1);
    auto* memory = llama_get_memory(session.context.get());
    // Some kinds of model memory cannot drop just the tail of a sequence; then everything goes and
    // the whole prompt is computed.
    if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)) {
        llama_memory_clear(memory, true);
        keep = 0;
    }
    session.cached_tokens.resize(keep);
    return keep;
}

// Computes the tokens from `keep` on, in batches of at most BATCH_SIZE. Only the prompt's last
// token asks for output, and it ends the last batch, where generate looks for it.
Result<void> compute_prompt(LlmSession& session, std::vector<llama_token> const& prompt, std::size_t keep)
{
    auto const last = prompt.size() - 1;
    for (std::size_t start = keep; start < prompt.size(); start += BATCH_SIZE) {
        auto const end = std::min(prompt.size(), start + BATCH_SIZE);
        session.batch->clear();
        for (auto position = start; position < end; ++position)
            session.batch->add(prompt[position], static_cast<llama_pos>(position), position == last);
        TRY(decode(session));
        session.counters.prompt_tokens += end - start;
        session.counters.prompt_decodes += 1;
        // Recorded only after the decode succeeded, so the list never runs ahead of the memory.
        session.cached_tokens.insert(session.cached_tokens.end(), prompt.begin() + static_cast<std::ptrdiff_t>(start),
            prompt.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return {};
}

struct Answer {
    std::string bytes;
    // Stays true when the budget runs out; only an end token clears it. A budget of 0 therefore
    // gives an empty, truncated answer.
    bool truncated { true };
};

// Greedy choice: the likeliest token each time, so there is no random element. Every token but the
// end token is decoded at the next position, which yields the output for the following choice and
// keeps cached_tokens in step with the memory.
Result<Answer> generate(LlmSession& session, std::size_t first_position, std::uint64_t budget)
{
    std::unique_ptr<llama_sampler, SamplerDeleter> sampler(llama_sampler_init_greedy());
    Answer answer;
    auto position = first_position;
    for (std::uint64_t generated = 0; generated < budget; ++generated) {
        auto const token = llama_sampler_sample(sampler.get(), session.context.get(), session.batch->size() - 1);
        if (llama_vocab_is_eog(session.vocab, token)) {
            answer.truncated = false;
            break;
        }
        answer.bytes += token_piece(session.vocab, token);
        session.batch->clear();
        session.batch->add(token, static_cast<llama_pos>(position), true);
        TRY(decode(session));
        session.counters.generated_tokens += 1;
        session.cached_tokens.push_back(token);
        ++position;
    }
    return answer;
}

// The decode threads' CPUs for one request: on busy cores each keeps a CPU of its own (see
// RequestWaiting), on idle cores they may run on any of the CPUs. The first decode thread is this
// one, whose own CPUs are given back afterwards.
class RequestThreadpool {
public:
    // Should the pool not be created, m_pool stays null and the context computes without it.
    RequestThreadpool(llama_context* context, std::int32_t threads, std::set<unsigned> const& cpus, bool one_cpu_each)
        : m_context(context)
        , m_cpus(cpus)
    {
        auto params = ggml_threadpool_params_default(threads);
        for (auto cpu : cpus)
            if (cpu < GGML_MAX_N_THREADS)
                params.cpumask[cpu] = true;
        params.strict_cpu = one_cpu_each;
        m_pool = ggml_threadpool_new(&params);
        if (m_pool)
            llama_attach_threadpool(context, m_pool, m_pool);
    }
    ~RequestThreadpool()
    {
        if (!m_pool)
            return;
        // The context must let go of the pool before it is freed.
        llama_detach_threadpool(m_context);
        ggml_threadpool_free(m_pool);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (auto cpu : m_cpus)
            if (cpu < CPU_SETSIZE)
                CPU_SET(cpu, &mask);
        // Pid 0 means the calling thread, so the object must be destroyed on the thread that ran
        // the decodes. An empty set is skipped, as the kernel refuses a mask without CPUs.
        if (!m_cpus.empty())
            ::sched_setaffinity(0, sizeof mask, &mask);
    }
    // A copy would free the same pool twice.
    RequestThreadpool(RequestThreadpool const&) = delete;
    RequestThreadpool& operator=(RequestThreadpool const&) = delete;

private:
    llama_context* m_context;
    std::set<unsigned> m_cpus;
    ggml_threadpool_t m_pool { nullptr };
};

Result<LlmReply> run_request(LlmSession& session, Request const& request)
{
    if (auto const at = request.system.find('\0'); at != std::string::npos)
        return Error::format("nul byte found in provided data at position: {}", at);
    if (auto const at = request.user.find('\0'); at != std::string::npos)
        return Error::format("nul byte found in provided data at position: {}", at);

    auto const prompt = TRY(prompt_tokens_for(session, request.system, request.user));
    // reuse_prefix and compute_prompt both subtract 1 from the prompt's size and rely on this
    // check.
    if (prompt.empty())
        return Error("leere Eingabe");
    auto const n = prompt.size();
    // The comparison keeps the unsigned subtraction from wrapping. With n_ctx 4096, a prompt of
    // 4000 tokens leaves room for 95, and one of 4096 leaves 0.
    std::uint64_t const room = n + 1 > session.n_ctx ? 0 : session.n_ctx - (n + 1);
    if (room < MIN_ROOM)
        return Error::format("Text zu lang ({} Token, Platz für {})", n, session.n_ctx);
    auto const budget = std::min(request.max_tokens, room);

    // Lives until the function returns, also with an error, so it covers both the prompt and the
    // answer. A fixed thread count from the options gets no pool.
    std::optional<RequestThreadpool> threadpool;
    if (session.threads_by_load) {
        auto const waiting = waiting_for_this_moment(session.idle_threads, session.cpus);
        llama_set_n_threads(session.context.get(), waiting.threads, waiting.threads);
        threadpool.emplace(session.context.get(), waiting.threads, session.cpus, waiting.one_cpu_each);
    }
    // This order matters: reuse_prefix shortens cached_tokens to the kept part, and compute_prompt
    // appends to it.
    auto const keep = reuse_prefix(session, prompt);
    TRY(compute_prompt(session, prompt, keep));
    auto const answer = TRY(generate(session, n, budget));

    LlmReply reply;
    reply.id = request.id;
    reply.text = std::string(trim_white_space(utf8_lossy(answer.bytes)));
    reply.truncated = answer.truncated;
    return reply;
}

}

Result<void> init_backend()
{
    // The exchange lets only the first caller through, even with several threads. free_backend
    // leaves the flag set, so a later call gets the error too.
    if (g_backend_initialised.exchange(true))
        return Error("BackendAlreadyInitialized");
    llama_backend_init();
    llama_log_set(drop_log_message, nullptr);
    return {};
}

void free_backend()
{
    llama_backend_free();
}

// Does not check for space: the caller must stay within the capacity given at construction. All
// tokens go into sequence 0, the one reuse_prefix trims.
void DecodeBatch::add(llama_token token, llama_pos position, bool output)
{
    auto const i = m_batch.n_tokens;
    m_batch.token[i] = token;
    m_batch.pos[i] = position;
    m_batch.n_seq_id[i] = 1;
    m_batch.seq_id[i][0] = 0;
    m_batch.logits[i] = output;
    m_batch.n_tokens = i + 1;
}

Result<std::unique_ptr<LlmSession>> open_session(LlmOptions const& options)
{
    auto session = std::make_unique<LlmSession>();
    auto model_params = llama_model_default_params();
    // Clamped because a larger value would turn negative in the signed field.
    model_params.n_gpu_layers = static_cast<int32_t>(std::min<std::uint32_t>(options.gpu_layers, INT32_MAX));
    session->model.reset(llama_model_load_from_file(options.model_path.c_str(), model_params));
    if (!session->model)
        return Error("Modell laden: null result from llama cpp");

    auto context_params = llama_context_default_params();
    context_params.n_ctx = options.ctx;
    // Must match the chunk size of compute_prompt, since llama_decode takes no more than n_batch
    // tokens at once.
    context_params.n_batch = BATCH_SIZE;
    auto const threads = options.threads > 0 ? options.threads : decode_threads(physical_core_count());
    session->idle_threads = threads;
    session->threads_by_load = options.threads <= 0;
    session->cpus = allowed_cpus().value_or(std::set<unsigned> {});
    context_params.n_threads = threads;
    context_params.n_threads_batch = threads;
    session->context.reset(llama_init_from_model(session->model.get(), context_params));
    if (!session->context)
        return Error("Kontext: null reference from llama.cpp");

    auto const* chat_template = llama_model_chat_template(session->model.get(), nullptr);
    if (!chat_template)
        return Error("Chat-Vorlage: chat template not found - returned null pointer");
    session->chat_template = chat_template;

    session->vocab = llama_model_get_vocab(session->model.get());
    if (!session->vocab)
        return Error("Modell laden: model has no vocabulary");
    // Read back from the context, since llama.cpp may settle on another size than the one asked
    // for.
    session->n_ctx = llama_n_ctx(session->context.get());
    session->batch = std::make_unique<DecodeBatch>(BATCH_SIZE);
    return session;
}

Result<std::vector<llama_token>> prompt_tokens_for(LlmSession const& session, std::string_view system, std::string_view user)
{
    auto pieces = render_prompt(session.chat_template, system, user);
    if (pieces.is_error())
        return Error::format("Chat-Vorlage: {}", pieces.error().message());
    return tokenize_prompt(session.vocab, *pieces);
}

// Turns every failure into a reply with the request's id, so the session stays usable for the next
// request.
LlmReply handle_request(LlmSession& session, Request const& request)
{
    auto const start = Clock::now();
    auto reply = run_request(session, request);
    if (reply.is_error()) {
        // A failure may leave the memory part-way through a prompt; start the next one afresh.
        llama_memory_clear(llama_get_memory(session.context.get()), true);
        // Has to go together with the memory, or reuse_prefix would keep a prefix that is no
        // longer there.
        session.cached_tokens.clear();
        LlmReply failure;
        failure.id = request.id;
        failure.error = reply.error().message();
        failure.ms = elapsed_ms(start);
        return failure;
    }
    reply->ms = elapsed_ms(start);
    return std::move(reply).value();
}

}
