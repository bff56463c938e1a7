// The whisper.cpp back end: claims whisper.cpp's ggml files (whisper and parakeet models, Silero
// VAD models), loads them with whisper.cpp and maps a run onto whisper_full.

#include "records.hpp"
#include "whisper_engine.hpp"

#include <whisper.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <fstream>
#include <optional>
#include <thread>

#include <ggml-backend.h>

namespace transcribe::whisper {

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c; // "ggml", as whisper.cpp writes it
constexpr std::int64_t kMaxAudioMs = 30 * 60 * 1000;

bool has_magic(std::span<unsigned char const> header)
{
    // Eight bytes cover the magic and the one value after it, which is the least the detectors
    // below go on to read.
    return header.size() >= 8 && std::uint32_t(header_i32(header, 0)) == kGgmlMagic;
}

// A whisper model: the hyper-parameters after the magic, then the mel filter sizes. The text
// state always equals the audio state and the filters have one row per mel band.
bool is_whisper_header(std::span<unsigned char const> header)
{
    if (!has_magic(header) || header.size() < 4 * 14)
        return false;
    // h[i] is header value i + 1, since value 0 is the magic. Fourteen values make the 56 bytes
    // demanded above.
    std::int32_t h[13];
    for (int i = 0; i < 13; ++i)
        h[i] = header_i32(header, std::size_t(i) + 1);
    bool positive = true;
    // Stops before h[10], which is not tested at all and may therefore be 0.
    for (int i = 0; i < 10; ++i)
        positive = positive && h[i] > 0;
    // The two equalities are what tell whisper files from others with the same magic. For example,
    // 512 in both h[2] and h[6] with 80 in both h[9] and h[11] passes, while 512 against 640 in
    // the first pair does not.
    return positive && h[6] == h[2] && h[11] == h[9] && h[12] > 0 && h[0] < (1 << 20) && h[9] <= 512;
}

// A Silero VAD model: the magic, then the length and text of its model type.
bool is_silero_header(std::span<unsigned char const> header)
{
    // Eight bytes of magic and length plus the six that are compared, so the comparison never
    // reads past the header.
    if (!has_magic(header) || header.size() < 14)
        return false;
    auto const length = header_i32(header, 1);
    return length >= 6 && length <= 48 && std::memcmp(header.data() + 8, "silero", 6) == 0;
}

std::once_flag g_log_once;

void forward_log(ggml_log_level level, char const* text, void*) { forward_ggml_log("whisper.cpp", level, text); }

void install_log_forwarding()
{
    // The log callback is global to the library, and loads may come from several threads, so it is
    // installed exactly once.
    std::call_once(g_log_once, [] { whisper_log_set(forward_log, nullptr); });
}

// Owns the context, which holds the weights and no run state. Sessions keep a reference to the
// model, so it must live longer than they do.
struct WhisperModel final : transcribe_model {
    whisper_context* context { nullptr };
    bool distilled { false };
    int n_languages { 0 };

    ~WhisperModel() override
    {
        if (context)
            whisper_free(context);
    }

    transcribe_status session_init(transcribe_session_params const& params, transcribe_session** out) override;
};

// One state and one set of clocks per session. Runs on the same session share them, so they must
// follow one another; separate sessions share just the context.
struct WhisperSession final : transcribe_session {
    WhisperSession(WhisperModel* owner, whisper_state* state, int threads)
        : transcribe_session(owner)
        , whisper(*owner)
        , state(state)
        , threads(threads)
    {
    }
    ~WhisperSession() override { whisper_free_state(state); }

    WhisperModel& whisper;
    whisper_state* state;
    int threads;

    // Phase clocks of one run, kept by the callbacks.
    using Clock = std::chrono::steady_clock;
    Clock::time_point encode_started {};
    bool encoding { false };
    double encode_ms { 0 };
    // Empty until the encoder first starts in a run, which lets the timings tell an encoder that
    // never ran from one that started at once.
    std::optional<Clock::time_point> first_encode;

    transcribe_status run(std::span<float const> samples, transcribe_run_params const& params) override;
};

// Starts the encode clock for a window. Long audio brings several windows: encode_started moves
// with each, while first_encode keeps the first. Returning false refuses the start and ends the
// run early, which is how an abort takes effect between windows.
bool on_encoder_begin(whisper_context*, whisper_state*, void* user)
{
    auto& session = *static_cast<WhisperSession*>(user);
    auto const now = WhisperSession::Clock::now();
    if (!session.first_encode)
        session.first_encode = now;
    session.encode_started = now;
    session.encoding = true;
    return !session.abort_requested.load(std::memory_order_relaxed);
}

// Called by each decoder once its logits are ready: encoding of the window is over by then.
void on_logits(whisper_context*, whisper_state*, whisper_token_data const*, int, float*, void* user)
{
    auto& session = *static_cast<WhisperSession*>(user);
    // The first logits after an encoder start stop the clock, and clearing the flag makes later
    // tokens of the same window add nothing. Two windows encoded in 120 and 130 ms add up to 250
    // ms.
    if (session.encoding) {
        session.encode_ms
            += std::chrono::duration<double, std::milli>(WhisperSession::Clock::now() - session.encode_started).count();
        session.encoding = false;
    }
}

bool on_abort(void* user)
{
    return static_cast<WhisperSession*>(user)->abort_requested.load(std::memory_order_relaxed);
}

// NaN in an optional number means that the caller left it alone and whisper.cpp's default stays.
bool set(float value) { return !std::isnan(value); }

// whisper.cpp's parameters for a run, or the status for a request it has no counterpart for.
transcribe_status map_params(WhisperModel const& model, transcribe_run_params const& params, whisper_full_params& out,
    std::string& prompt_storage, bool& token_times, std::int32_t& kind)
{
    // Starts from the library's defaults and overrides just what the request names. A non-zero
    // return means the request is refused, and the caller must not use out then.
    out = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    out.print_progress = false;
    out.print_realtime = false;
    out.print_timestamps = false;
    out.print_special = params.keep_special_tags;
    out.translate = params.task == TRANSCRIBE_TASK_TRANSLATE;
    // Punctuation and number formatting are refused whether asked on or off, because neither can
    // be steered here. Diarisation is refused just when asked on, as leaving it off is what
    // happens anyway.
    if (params.pnc != TRANSCRIBE_FEATURE_MODE_DEFAULT || params.itn != TRANSCRIBE_FEATURE_MODE_DEFAULT
        || params.diarize == TRANSCRIBE_FEATURE_MODE_ON)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (params.prefix && *params.prefix)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (params.spec_k_drafts > 0)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (params.target_language && *params.target_language) {
        // whisper translates into English only, and transcribes into the spoken language.
        bool const english = std::string_view(params.target_language) == "en";
        // Checked for translation alone: translating to "de" is refused, to "en" accepted, and a
        // transcription ignores the target.
        if (out.translate ? !english : false)
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    bool const automatic
        = !params.language || !*params.language || std::string_view(params.language) == "auto";
    // A model without detection gets "en" for an automatic request, as it knows no other language.
    out.language = automatic ? (model.description.language_detect ? "auto" : "en") : params.language;
    // Left off because whisper.cpp would otherwise return after detecting the language, without a
    // transcript. The language "auto" already makes it detect first and then transcribe.
    out.detect_language = false;

    prompt_storage.clear();
    if (params.prompt && *params.prompt)
        prompt_storage = params.prompt;
    std::optional<transcribe_whisper_run_ext> ext;
    if (params.family_ext)
        ext = *static_cast<transcribe_whisper_run_ext const*>(params.family_ext);
    // The general prompt comes first and the extension's follows after a space; either may be
    // missing.
    if (ext && ext->initial_prompt && *ext->initial_prompt)
        prompt_storage = prompt_storage.empty() ? ext->initial_prompt : prompt_storage + " " + ext->initial_prompt;
    // whisper has no vocabulary biasing; naming the words in the prompt is its counterpart.
    for (int32_t i = 0; i < params.n_vocabulary; ++i) {
        if (!params.vocabulary[i] || !*params.vocabulary[i])
            continue;
        // A prompt "Meeting notes." with the words "Korvid" and "Oslo" becomes "Meeting notes.
        // Korvid, Oslo". Without a prompt the first word starts the text with no separator.
        prompt_storage += prompt_storage.empty() ? "" : (i == 0 ? " " : ", ");
        prompt_storage += params.vocabulary[i];
    }
    // Points into the caller's string, which must stay alive and unchanged until whisper_full
    // returns. It is set after the last append, since appending may move the characters.
    out.initial_prompt = prompt_storage.empty() ? nullptr : prompt_storage.c_str();

    if (ext) {
        // A value of -1 stands for no seed; any other is refused instead of being silently
        // ignored.
        if (ext->seed != -1)
            return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
        // The meaning flips: 0, do not condition on earlier text, becomes no_context true, and
        // other values make it false. -1 keeps the default.
        if (ext->condition_on_prev_tokens != -1)
            out.no_context = ext->condition_on_prev_tokens == 0;
        if (set(ext->temperature))
            out.temperature = ext->temperature;
        if (set(ext->temperature_inc))
            out.temperature_inc = ext->temperature_inc;
        // entropy_thold is whisper.cpp's own measure for repetitive output, used in place of a
        // compression ratio.
        if (set(ext->compression_ratio_thold))
            out.entropy_thold = ext->compression_ratio_thold;
        if (set(ext->logprob_thold))
            out.logprob_thold = ext->logprob_thold;
        if (set(ext->no_speech_thold))
            out.no_speech_thold = ext->no_speech_thold;
        // Zero is a real choice here, no earlier context, so negative numbers serve as the unset
        // mark.
        if (ext->max_prev_context_tokens >= 0)
            out.n_max_text_ctx = ext->max_prev_context_tokens;
        if (set(ext->max_initial_timestamp))
            out.max_initial_ts = ext->max_initial_timestamp;
    }

    auto const max_kind = model.description.max_timestamp_kind;
    // Auto means the finest kind the model has, and larger requests are capped: token times asked
    // of a distilled model come back as segment times. kind tells the caller what was really
    // delivered.
    kind = params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? max_kind : std::min(params.timestamps, max_kind);
    out.no_timestamps = kind == TRANSCRIBE_TIMESTAMPS_NONE || model.distilled;
    // Word times are built from token times, so both kinds need them. The comparison relies on the
    // kinds rising from none to token.
    token_times = kind >= TRANSCRIBE_TIMESTAMPS_WORD;
    out.token_timestamps = token_times;
    return TRANSCRIBE_OK;
}

// Maps the request, runs whisper_full on this session's state, then reads segments, tokens and
// language back out of that state. The callbacks registered here get the session itself as user
// data and fill its clocks during the call.
transcribe_status WhisperSession::run(std::span<float const> samples, transcribe_run_params const& params)
{
    whisper_full_params full {};
    std::string prompt;
    bool token_times = false;
    std::int32_t kind = TRANSCRIBE_TIMESTAMPS_NONE;
    // A refused request returns before anything in the session changes, so the previous results
    // remain.
    if (auto const status = map_params(whisper, params, full, prompt, token_times, kind))
        return status;
    full.n_threads = threads;
    full.encoder_begin_callback = on_encoder_begin;
    full.encoder_begin_callback_user_data = this;
    full.logits_filter_callback = on_logits;
    full.logits_filter_callback_user_data = this;
    full.abort_callback = on_abort;
    full.abort_callback_user_data = this;

    // The session is reused from run to run, so results and clocks start afresh; otherwise encode
    // time would pile up and first_encode would date from an earlier run.
    results = {};
    encode_ms = 0;
    encoding = false;
    first_encode.reset();
    auto const started = Clock::now();
    // Empty audio skips the library and counts as success. The state may still hold an earlier
    // run, which is why the reads below test for empty samples too.
    int const code = samples.empty() ? 0
                                     : whisper_full_with_state(whisper.context, state, full, samples.data(),
                                           int(samples.size()));
    auto const finished = Clock::now();
    // A refused encoder start ends whisper_full early but without an error code.
    if (abort_requested.load())
        return TRANSCRIBE_ERR_ABORTED;
    if (code != 0)
        return TRANSCRIBE_ERR_BACKEND;

    std::int64_t const span_ms = std::int64_t(samples.size()) * 1000 / kSampleRate;
    // In whisper's vocabulary ordinary text lies below the end-of-text token; special and
    // timestamp tokens lie at or above it.
    auto const eot = whisper_token_eot(whisper.context);
    std::vector<RawSegment> raw;
    std::string raw_text;
    int const n_segments = samples.empty() ? 0 : whisper_full_n_segments_from_state(state);
    for (int s = 0; s < n_segments; ++s) {
        RawSegment segment;
        // whisper.cpp counts time in units of 10 ms.
        segment.t0_ms = whisper_full_get_segment_t0_from_state(state, s) * 10;
        segment.t1_ms = whisper_full_get_segment_t1_from_state(state, s) * 10;
        int const n_tokens = whisper_full_n_tokens_from_state(state, s);
        for (int t = 0; t < n_tokens; ++t) {
            auto const data = whisper_full_get_token_data_from_state(state, s, t);
            char const* text = whisper_token_to_str(whisper.context, data.id);
            // Taken before the filter below, so the raw text keeps the special tokens that the
            // segment's token list leaves out.
            raw_text += text ? text : "";
            if (data.id >= eot)
                continue;
            RawToken token;
            token.id = data.id;
            // Kept as bytes because a token may end in the middle of a UTF-8 character; the text
            // becomes whole when tokens are joined.
            token.bytes = text ? text : "";
            token.p = data.p;
            if (token_times) {
                // A negative time means the library gave none and stays -1 instead of being
                // scaled; 42 becomes 420 ms.
                token.t0_ms = data.t0 >= 0 ? data.t0 * 10 : -1;
                token.t1_ms = data.t1 >= 0 ? data.t1 * 10 : -1;
            }
            segment.tokens.push_back(std::move(token));
        }
        float const no_speech = whisper_full_get_segment_no_speech_prob_from_state(state, s);
        // Logged for diagnosis and not used in the result.
        if (std::isfinite(no_speech))
            log_message(TRANSCRIBE_LOG_DEBUG, fmt::format("transcribe: segment {} no-speech probability {:.3f}", s, no_speech));
        raw.push_back(std::move(segment));
    }
    results.recognition = assemble(raw, span_ms, token_times);
    results.recognition.raw_text = valid_utf8(raw_text);
    if (!samples.empty()) {
        // Read from the state, so after an automatic request this is the detected language. A
        // negative id means none and leaves the field unset.
        auto const lang_id = whisper_full_lang_id_from_state(state);
        if (char const* language = lang_id >= 0 ? whisper_lang_str(lang_id) : nullptr)
            results.recognition.language = language;
    }
    results.timestamp_kind = kind;
    results.speaker_p = std::numeric_limits<float>::quiet_NaN();
    init_record(&results.timings);
    auto const ms = [](auto from, auto to) { return float(std::chrono::duration<double, std::milli>(to - from).count()); };
    float const total = ms(started, finished);
    // The run is split into three parts: up to the first encoder start, the encoder's own time,
    // and the remainder. A total of 1000 ms with the first start at 50 ms and 400 ms of encoding
    // leaves 550 ms of decoding. The clamp keeps rounding from giving a negative remainder.
    results.timings.mel_ms = first_encode ? ms(started, *first_encode) : 0.0f;
    results.timings.encode_ms = float(encode_ms);
    results.timings.decode_ms = std::max(0.0f, total - results.timings.mel_ms - results.timings.encode_ms);
    return TRANSCRIBE_OK;
}

transcribe_status WhisperModel::session_init(transcribe_session_params const& params, transcribe_session** out)
{
    // Each session allocates its own state on the shared context. If that fails, *out is not
    // written.
    whisper_state* state = whisper_init_state(context);
    if (!state)
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    *out = new WhisperSession(this, state, params.n_threads > 0 ? params.n_threads : default_threads());
    return TRANSCRIBE_OK;
}

// The number among the ggml devices of the same kind, as whisper.cpp counts GPUs.
int gpu_ordinal(transcribe_device const* device)
{
    // Counts the GPUs listed before the wanted device. With CPU, GPU A and GPU B in the list, B
    // gets 1, because the CPU is passed over. A device that is not found falls back to 0.
    int ordinal = 0;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        auto* native = ggml_backend_dev_get(i);
        if (native == device->native)
            return ordinal;
        auto const type = ggml_backend_dev_type(native);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)
            ++ordinal;
    }
    return 0;
}

// Holds no data, so one constant instance can serve all loads. claims decides from the header
// whether a file belongs here, and load then finds out which of the three families it is.
class WhisperBackend final : public Backend {
public:
    char const* name() const override { return "whisper.cpp"; }

    bool claims(std::span<unsigned char const> header) const override
    {
        return is_whisper_header(header) || is_silero_header(header) || is_parakeet_header(header);
    }

    transcribe_status load(LoadRequest const& request, transcribe_model** out) const override
    {
        // Done ahead of loading, so that the library's messages about the model file are forwarded
        // too.
        install_log_forwarding();
        if (!request.device->native)
            return TRANSCRIBE_ERR_BACKEND; // a test device cannot run whisper.cpp
        std::ifstream file(request.path, std::ios::binary);
        // Sixty-four bytes are the most that a detector asks for, the sixteen values of a parakeet
        // header.
        unsigned char header[64] = {};
        file.read(reinterpret_cast<char*>(header), sizeof header);
        // Cut to the bytes really read. A short or unreadable file gives a short span, which the
        // detectors reject by its size.
        std::span<unsigned char const> const head(header, std::size_t(file.gcount()));
        if (is_silero_header(head))
            return load_silero_vad(request, out);
        // Whatever is neither Silero nor whisper is taken for parakeet without a further test, so
        // load expects a file that claims has accepted.
        if (!is_whisper_header(head))
            return load_parakeet(request, out);

        auto context_params = whisper_context_default_params();
        context_params.use_gpu = request.device->type != TRANSCRIBE_DEVICE_CPU;
        // whisper.cpp picks the GPU by number, not by handle, so the device is translated to its
        // place among the GPUs.
        context_params.gpu_device = context_params.use_gpu ? gpu_ordinal(request.device) : 0;
        whisper_context* context = whisper_init_from_file_with_params_no_state(request.path.c_str(), context_params);
        if (!context)
            return TRANSCRIBE_ERR_MODEL_LOAD;
        // Owns the context from here on, so an exception while the description is filled in frees
        // both; release hands them to the caller at the end.
        auto model = std::make_unique<WhisperModel>();
        model->context = context;
        model->device = request.device;
        auto& d = model->description;
        d.role = ModelRole::Recogniser;
        d.arch = "whisper";
        char const* type = whisper_model_type_readable(context);
        d.variant = type ? type : "";
        bool const multilingual = whisper_is_multilingual(context) != 0;
        if (multilingual) {
            // One language token per language after the start-of-transcript token.
            int const n_languages = std::min(whisper_lang_max_id() + 1,
                whisper_token_translate(context) - whisper_token_sot(context) - 1);
            // The language tokens sit between the start token and the translate token. With those
            // at 50258 and 50358 the model has 99 languages; the library's own table, which may be
            // longer, caps the count.
            for (int id = 0; id < n_languages; ++id)
                d.languages.emplace_back(whisper_lang_str(id));
            d.translate_languages = { "en" };
        } else {
            d.languages = { "en" };
        }
        // English-only models can neither translate nor detect a language, so both follow from the
        // same test.
        d.translate = multilingual;
        d.language_detect = multilingual;
        // whisper.cpp takes a model with exactly two text layers for a distilled one and turns
        // its timestamps off.
        model->distilled = whisper_model_n_text_layer(context) == 2;
        // With timestamps off, a distilled model has no token times to offer, so map_params caps
        // requests at segments.
        d.max_timestamp_kind = model->distilled ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_TOKEN;
        d.streaming = false;
        // whisper.cpp would cut long audio at fixed 30 s windows; the application cuts at pauses.
        d.long_form = false;
        d.initial_prompt = true;
        d.vocabulary = true;
        d.max_audio_ms = kMaxAudioMs;
        model->publish_languages();
        *out = model.release();
        return TRANSCRIBE_OK;
    }
};

}

std::int32_t header_i32(std::span<unsigned char const> header, std::size_t index)
{
    // Copying avoids an unaligned read. The index counts 4-byte values, so index 1 reads bytes 4
    // to 7, in the machine's own byte order. The caller must have checked that the header is long
    // enough.
    std::int32_t value = 0;
    std::memcpy(&value, header.data() + 4 * index, 4);
    return value;
}

int default_threads()
{
    // hardware_concurrency may return 0 when the number is unknown, which counts as one core.
    // Sixteen cores give 4 threads, two give 2.
    auto const cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::min(4u, cores));
}

// Shared by the log callbacks of the libraries, with source naming the one that spoke.
void forward_ggml_log(char const* source, int ggml_level, char const* text)
{
    // Continuation pieces, empty texts and bare newlines would each become a log entry of their
    // own, so they are dropped.
    if (!text || ggml_level == GGML_LOG_LEVEL_CONT || *text == '\0' || std::string_view(text) == "\n")
        return;
    // The libraries' progress chatter is debug detail; warnings and errors keep their weight.
    int const level = ggml_level == GGML_LOG_LEVEL_ERROR ? TRANSCRIBE_LOG_ERROR
        : ggml_level == GGML_LOG_LEVEL_WARN              ? TRANSCRIBE_LOG_WARN
                                                         : TRANSCRIBE_LOG_DEBUG;
    log_message(level, fmt::format("{}: {}", source, text));
}

}

namespace transcribe {

Backend const& whisper_backend()
{
    // Built on the first call, once even with several threads, and the same object is returned
    // from then on.
    static whisper::WhisperBackend const backend;
    return backend;
}

}
