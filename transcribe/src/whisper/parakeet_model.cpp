// Parakeet ggml files, run with the parakeet library that whisper.cpp ships.

#include "records.hpp"
#include "whisper_engine.hpp"

#include <parakeet.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace transcribe::whisper {

namespace {

void forward_log(ggml_log_level level, char const* text, void*) { forward_ggml_log("parakeet", level, text); }

// Owns the context with the weights. Sessions refer to it and run on it, so the model must outlive
// them.
struct ParakeetModel final : transcribe_model {
    parakeet_context* context { nullptr };
    ~ParakeetModel() override
    {
        if (context)
            parakeet_free(context);
    }
    transcribe_status session_init(transcribe_session_params const& params, transcribe_session** out) override;
};

// Pairs the shared context with a state of its own, which holds the working data and results of a
// run. The destructor frees the state but leaves the context to the model.
struct ParakeetSession final : transcribe_session {
    ParakeetSession(ParakeetModel* owner, parakeet_state* state, int threads)
        : transcribe_session(owner)
        , parakeet(*owner)
        , state(state)
        , threads(threads)
    {
    }
    ~ParakeetSession() override { parakeet_free_state(state); }

    ParakeetModel& parakeet;
    parakeet_state* state;
    int threads;

    transcribe_status run(std::span<float const> samples, transcribe_run_params const& params) override;
};

// Polled by the library during a run; true tells it to stop. Relaxed order is enough because the
// flag is read by itself and guards no other data.
bool on_abort(void* user) { return static_cast<ParakeetSession*>(user)->abort_requested.load(std::memory_order_relaxed); }

// The sense is opposite to on_abort: here true means go ahead, hence the negation.
bool on_encoder_begin(parakeet_context*, parakeet_state*, void* user) { return !on_abort(user); }

// Refuses options the model cannot honour, runs the library on this session's state, then copies
// segments and tokens out of that state into results. The refusal comes first, so an unsupported
// request leaves the previous results untouched.
transcribe_status ParakeetSession::run(std::span<float const> samples, transcribe_run_params const& params)
{
    // The transducer has no prompt, prefix, language choice or task of its own.
    if ((params.prefix && *params.prefix) || params.spec_k_drafts > 0 || params.pnc != TRANSCRIBE_FEATURE_MODE_DEFAULT
        || params.itn != TRANSCRIBE_FEATURE_MODE_DEFAULT || params.diarize == TRANSCRIBE_FEATURE_MODE_ON
        || params.family_ext)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    auto full = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    full.n_threads = threads;
    full.abort_callback = on_abort;
    full.abort_callback_user_data = this;
    full.encoder_begin_callback = on_encoder_begin;
    full.encoder_begin_callback_user_data = this;
    // Emptied before the library runs, so an aborted or failed run cannot show the results of an
    // earlier one.
    results = {};
    auto const started = std::chrono::steady_clock::now();
    // Empty audio never reaches the library: it counts as success and goes on to produce a result
    // without segments.
    int const code = samples.empty() ? 0
                                     : parakeet_full_with_state(parakeet.context, state, full, samples.data(),
                                           int(samples.size()));
    auto const finished = std::chrono::steady_clock::now();
    // Tested before the code, so a run stopped on request is reported as aborted even if the
    // library also returned an error.
    if (abort_requested.load())
        return TRANSCRIBE_ERR_ABORTED;
    if (code != 0)
        return TRANSCRIBE_ERR_BACKEND;

    auto const max_kind = parakeet.description.max_timestamp_kind;
    // Auto takes the finest kind the model offers, and an explicit request is capped at it. This
    // relies on the kinds being numbered from coarse to fine.
    auto const kind = params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? max_kind : std::min(params.timestamps, max_kind);
    std::vector<RawSegment> raw;
    std::string raw_text;
    int const n_segments = samples.empty() ? 0 : parakeet_full_n_segments_from_state(state);
    for (int s = 0; s < n_segments; ++s) {
        RawSegment segment;
        // The library counts in units of 10 ms, so 150 becomes 1500 ms. Token times below are
        // scaled alike.
        segment.t0_ms = parakeet_full_get_segment_t0_from_state(state, s) * 10;
        segment.t1_ms = parakeet_full_get_segment_t1_from_state(state, s) * 10;
        for (int t = 0; t < parakeet_full_n_tokens_from_state(state, s); ++t) {
            auto const data = parakeet_full_get_token_data_from_state(state, s, t);
            char const* piece = parakeet_full_get_token_text_from_state(parakeet.context, state, s, t);
            // The raw text takes each piece as the vocabulary spells it, including those that
            // render to nothing and are skipped below.
            raw_text += piece ? piece : "";
            // The first call, without a buffer, asks for the length; the second writes the text.
            // For a length of 5 the buffer has 6 bytes to fit the terminator, which the resize
            // then drops. A negative length is treated as 0.
            int const length = parakeet_token_to_text(piece ? piece : "", false, nullptr, 0);
            std::string text(std::size_t(std::max(0, length)) + 1, '\0');
            parakeet_token_to_text(piece ? piece : "", false, text.data(), int(text.size()));
            text.resize(std::size_t(std::max(0, length)));
            if (text.empty())
                continue;
            segment.tokens.push_back({ data.id, std::move(text), data.p, data.t0 * 10, data.t1 * 10 });
        }
        raw.push_back(std::move(segment));
    }
    // Widened before multiplying: 3 million samples times 1000 no longer fits in 32 signed bits.
    std::int64_t const span_ms = std::int64_t(samples.size()) * 1000 / kSampleRate;
    results.recognition = assemble(raw, span_ms, kind >= TRANSCRIBE_TIMESTAMPS_WORD);
    results.recognition.raw_text = valid_utf8(raw_text);
    // Nothing is detected here; the language the caller named is passed back, and none is set for
    // "auto" or an empty one.
    if (params.language && *params.language && std::string_view(params.language) != "auto")
        results.recognition.language = params.language;
    results.timestamp_kind = kind;
    // NaN marks the value as absent, since this run computes no speaker probability.
    results.speaker_p = std::numeric_limits<float>::quiet_NaN();
    init_record(&results.timings);
    // The whole library call is booked as decoding, as no callback here marks where encoding ends.
    results.timings.decode_ms = float(std::chrono::duration<double, std::milli>(finished - started).count());
    return TRANSCRIBE_OK;
}

transcribe_status ParakeetModel::session_init(transcribe_session_params const& params, transcribe_session** out)
{
    // The context was loaded without a state, so each session creates one. On failure *out is not
    // written.
    parakeet_state* state = parakeet_init_state(context);
    if (!state)
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    *out = new ParakeetSession(this, state, params.n_threads > 0 ? params.n_threads : default_threads());
    return TRANSCRIBE_OK;
}

}

// A parakeet model: fifteen positive hyper-parameters after the magic (the seventh, the weight
// type, may be 0), where a whisper model would repeat its state size.
bool is_parakeet_header(std::span<unsigned char const> header)
{
    // Sixteen values of 4 bytes, the magic included, so the loop up to index 15 stays within the
    // header.
    if (header.size() < 4 * 16 || std::uint32_t(header_i32(header, 0)) != 0x67676d6c)
        return false;
    for (std::size_t i = 1; i <= 15; ++i) {
        auto const value = header_i32(header, i);
        if (i == 7 ? (value < 0 || value > 64) : value <= 0)
            return false;
    }
    // Upper bounds on two of the values, 1048575 and 512, turn away files whose numbers are merely
    // positive.
    return header_i32(header, 1) < (1 << 20) && header_i32(header, 6) <= 512;
}

// Called for files already recognised by their header; the header is not examined again here.
transcribe_status load_parakeet(LoadRequest const& request, transcribe_model** out)
{
    // A function-local static runs its initialiser once, even with several loads at the same time,
    // so the library's process-wide log callback is set a single time and before the first context
    // is created.
    static bool const logging = [] {
        parakeet_log_set(forward_log, nullptr);
        return true;
    }();
    (void)logging;
    auto context_params = parakeet_context_default_params();
    context_params.use_gpu = request.device->type != TRANSCRIBE_DEVICE_CPU;
    parakeet_context* context = parakeet_init_from_file_with_params_no_state(request.path.c_str(), context_params);
    if (!context)
        return TRANSCRIBE_ERR_MODEL_LOAD;
    // The model takes over the context straight away, so an exception in the steps below frees
    // both.
    auto model = std::make_unique<ParakeetModel>();
    model->context = context;
    model->device = request.device;
    auto& d = model->description;
    d.role = ModelRole::Recogniser;
    d.arch = "parakeet";
    d.variant = "tdt";
    d.languages = { "en" };
    d.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    d.max_audio_ms = 30 * 60 * 1000;
    // Comes after the language list has been filled in.
    model->publish_languages();
    *out = model.release();
    return TRANSCRIBE_OK;
}

}
