/*
 * Carries out the supervisor's requests on the speech engine and turns the engine's C records into
 * protocol responses. handle() picks the method by whether a stream is open: then only feed,
 * finalize and reset are accepted, otherwise only hello, load, run and stream begin. A load drops
 * the previous session and model first and fills the members only once every step has succeeded;
 * run and stream begin need that session. Options are copied into local records that own the
 * strings the engine gets pointers to. Teardown goes from the stream to the session to the model.
 */
#include "engine_supervisor/worker/worker_session.hpp"

#include "engine_supervisor/worker/worker_logger.hpp"

#include <cmath>

namespace korvid::engine_supervisor::worker {

using namespace protocol;
using engine::EngineFailure;

namespace {

// The engine's text pointers may be null, and building a std::string from null is undefined
// behaviour.
std::string text_or_empty(char const* text) { return text ? text : ""; }

// Maps by listed value rather than by cast, so a type number outside 0 to 3 becomes Unknown
// instead of an invalid enumerator.
DeviceType device_type_of(std::int32_t engine_type)
{
    switch (engine_type) {
    case 0: return DeviceType::Cpu;
    case 1: return DeviceType::Gpu;
    case 2: return DeviceType::Igpu;
    case 3: return DeviceType::Accel;
    default: return DeviceType::Unknown;
    }
}

// Integrated GPUs count as GPUs, both when a stored device key is matched and in the on_gpu flag
// of a loaded model.
bool is_gpu(DeviceType type) { return type == DeviceType::Gpu || type == DeviceType::Igpu; }

std::string lower_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The records handed to the engine for one run, with the texts they point into.
struct RunRecord {
    transcribe_run_params params {};
    transcribe_whisper_run_ext whisper {};
    std::vector<std::string> texts;
    std::vector<char const*> vocabulary;
    std::string language, target_language, prompt, prefix, initial_prompt;
};

// Checks all texts first and fills the record afterwards, so a failure leaves the record
// untouched. On success the record refers only to its own copies, not to the options.
Result<void, EngineFailure> build_run_record(RunOptions const& options, RunRecord& record)
{
    // The engine receives C strings, which end at the first NUL, so a text with one inside would
    // arrive cut short. An absent text passes.
    auto check = [](std::optional<std::string> const& text) -> Result<void, EngineFailure> {
        return text ? engine::check_no_nul(*text) : Result<void, EngineFailure> {};
    };
    for (auto const* text : { &options.language, &options.target_language, &options.prompt, &options.prefix })
        TRY(check(*text));
    for (auto const& term : options.vocabulary)
        TRY(engine::check_no_nul(term));
    if (options.whisper)
        TRY(check(options.whisper->initial_prompt));

    auto& p = record.params;
    transcribe_run_params_init(&p);
    p.task = static_cast<std::int32_t>(options.task);
    // Indexed by the option's numeric value, so the order of this table has to follow the
    // enumerators: 1 picks AUTO and 3 picks WORD. Values above 4 would read past its end.
    static constexpr std::int32_t kTimestamps[] = { TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_AUTO,
        TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_TOKEN };
    p.timestamps = kTimestamps[std::size_t(options.timestamps)];
    p.pnc = static_cast<std::int32_t>(options.pnc);
    p.itn = static_cast<std::int32_t>(options.itn);
    p.diarize = static_cast<std::int32_t>(options.diarize);
    if (options.language) {
        record.language = *options.language;
        p.language = record.language.c_str();
    }
    if (options.target_language) {
        record.target_language = *options.target_language;
        p.target_language = record.target_language.c_str();
    }
    p.keep_special_tags = options.keep_special_tags;
    p.spec_k_drafts = options.spec_k_drafts;
    // All terms are copied before the first c_str() is taken. Adding to the vector while
    // collecting pointers could move the strings and leave earlier pointers dangling.
    record.texts = options.vocabulary;
    for (auto const& term : record.texts)
        record.vocabulary.push_back(term.c_str());
    // The pointer and the count go together: without terms the engine gets null and 0. The pointer
    // array itself lives in the record, like the strings it points to.
    p.vocabulary = record.vocabulary.empty() ? nullptr : record.vocabulary.data();
    p.n_vocabulary = std::int32_t(record.vocabulary.size());
    if (options.prompt) {
        record.prompt = *options.prompt;
        p.prompt = record.prompt.c_str();
    }
    if (options.prefix) {
        record.prefix = *options.prefix;
        p.prefix = record.prefix.c_str();
    }
    if (options.whisper) {
        auto const& w = *options.whisper;
        auto& e = record.whisper;
        // Sets the engine's defaults, and the lines below replace only the values that were given.
        // An absent option therefore keeps the engine's default, which is not the same as passing
        // zero or false.
        transcribe_whisper_run_ext_init(&e);
        if (w.initial_prompt) {
            record.initial_prompt = *w.initial_prompt;
            e.initial_prompt = record.initial_prompt.c_str();
        }
        // Three cases: absent keeps the default, true writes 1 and false writes 0.
        if (w.condition_on_prev_tokens)
            e.condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
        if (w.temperature)
            e.temperature = *w.temperature;
        if (w.temperature_inc)
            e.temperature_inc = *w.temperature_inc;
        if (w.compression_ratio_thold)
            e.compression_ratio_thold = *w.compression_ratio_thold;
        if (w.logprob_thold)
            e.logprob_thold = *w.logprob_thold;
        if (w.no_speech_thold)
            e.no_speech_thold = *w.no_speech_thold;
        if (w.max_prev_context_tokens)
            e.max_prev_context_tokens = *w.max_prev_context_tokens;
        if (w.seed)
            e.seed = *w.seed;
        if (w.max_initial_timestamp)
            e.max_initial_timestamp = *w.max_initial_timestamp;
        // The extension is linked only when whisper options were given; without them family_ext
        // keeps what the init call put there.
        p.family_ext = &e;
    }
    return {};
}

// The stream record and the one family extension it may carry.
struct StreamRecord {
    transcribe_stream_params params {};
    transcribe_parakeet_stream_ext parakeet {};
    transcribe_parakeet_buffered_stream_ext buffered {};
    transcribe_moonshine_streaming_stream_ext moonshine {};
    transcribe_voxtral_realtime_stream_ext voxtral {};
};

void build_stream_record(StreamOptions const& options, StreamRecord& record)
{
    transcribe_stream_params_init(&record.params);
    record.params.commit_policy = static_cast<std::int32_t>(options.commit_policy);
    record.params.stable_prefix_agreement_n = options.stable_prefix_agreement_n;
    // Without family options the extension pointer stays as initialized, and none of the extension
    // members is used.
    if (!options.family)
        return;
    // The variant holds one alternative, so exactly one extension is initialized and linked. Each
    // branch starts from the engine's defaults and overrides the values present. The last branch
    // takes whatever alternative is not named above, so a new option type needs its own branch
    // before it.
    std::visit(
        [&](auto const& family) {
            using T = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<T, ParakeetStreamOptions>) {
                transcribe_parakeet_stream_ext_init(&record.parakeet);
                if (family.att_context_right)
                    record.parakeet.att_context_right = *family.att_context_right;
                record.params.family_ext = &record.parakeet;
            } else if constexpr (std::is_same_v<T, ParakeetBufferedStreamOptions>) {
                transcribe_parakeet_buffered_stream_ext_init(&record.buffered);
                if (family.left_ms)
                    record.buffered.left_ms = *family.left_ms;
                if (family.chunk_ms)
                    record.buffered.chunk_ms = *family.chunk_ms;
                if (family.right_ms)
                    record.buffered.right_ms = *family.right_ms;
                record.params.family_ext = &record.buffered;
            } else if constexpr (std::is_same_v<T, MoonshineStreamingOptions>) {
                transcribe_moonshine_streaming_stream_ext_init(&record.moonshine);
                if (family.min_decode_interval_ms)
                    record.moonshine.min_decode_interval_ms = *family.min_decode_interval_ms;
                record.params.family_ext = &record.moonshine;
            } else {
                transcribe_voxtral_realtime_stream_ext_init(&record.voxtral);
                if (family.num_delay_tokens)
                    record.voxtral.num_delay_tokens = *family.num_delay_tokens;
                if (family.min_decode_interval_ms)
                    record.voxtral.min_decode_interval_ms = *family.min_decode_interval_ms;
                record.params.family_ext = &record.voxtral;
            }
        },
        *options.family);
}

// The values are matched to StreamUpdate by position. Several neighbours have the same type, so a
// swapped pair would still compile and report wrong figures.
StreamUpdate update_of(transcribe_stream_update const& u)
{
    return { u.result_changed, u.is_final, u.revision, u.input_received_ms, u.audio_committed_ms, u.buffered_ms,
        u.committed_changed, u.tentative_changed };
}

// Copies the three texts, so the result stays valid after the stream is reset. When the engine
// gives no text, feed sends its update without one, while finalize sends empty texts.
std::optional<StreamText> stream_text_of(transcribe_session const* session)
{
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    if (transcribe_stream_get_text(session, &text) != TRANSCRIBE_OK)
        return std::nullopt;
    return StreamText { text_or_empty(text.full), text_or_empty(text.committed), text_or_empty(text.tentative) };
}

Capabilities capabilities_of(transcribe_capabilities const& c)
{
    Capabilities out;
    out.native_sample_rate = c.native_sample_rate;
    for (std::int32_t i = 0; i < c.n_languages; ++i)
        out.languages.push_back(text_or_empty(c.languages[i]));
    for (std::int32_t i = 0; i < c.n_translate_target_languages; ++i)
        out.translate_target_languages.push_back(text_or_empty(c.translate_target_languages[i]));
    // A kind outside 0 to 4 has no enumerator: 7, for example, is reported as None, so no
    // timestamp support is claimed for it. read_transcript falls back to Auto instead.
    out.max_timestamp_kind = c.max_timestamp_kind >= 0 && c.max_timestamp_kind <= 4
        ? static_cast<TimestampKind>(c.max_timestamp_kind)
        : TimestampKind::None;
    out.supports_language_detect = c.supports_language_detect;
    out.supports_translate = c.supports_translate;
    out.supports_streaming = c.supports_streaming;
    out.supports_spec_decode = c.supports_spec_decode;
    out.max_audio_ms = c.max_audio_ms;
    return out;
}

}

// Backend failures get a response type of their own, so the receiver can tell them from other
// errors without reading the text.
Response engine_error_response(EngineFailure const& failure)
{
    if (failure.kind == engine::FailureKind::Backend)
        return BackendErrorResponse { failure.display() };
    return ErrorResponse { failure.display() };
}

// Gives none for a null device or one the engine cannot describe. The index is passed through
// unchanged; load passes none for the device a model ended up on, because only the handle is known
// there.
std::optional<DeviceInfo> describe_engine_device(transcribe_device const* device, std::optional<std::uint64_t> index)
{
    if (!device)
        return std::nullopt;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(device, &info) != TRANSCRIBE_OK)
        return std::nullopt;
    DeviceInfo out;
    out.name = text_or_empty(info.name);
    out.description = text_or_empty(info.description);
    out.kind = text_or_empty(info.kind);
    out.device_type = device_type_of(info.type);
    // A null id leaves device_id unset, which keeps "no id" apart from an empty id.
    if (info.device_id)
        out.device_id = info.device_id;
    out.memory_total = info.memory_total;
    out.index = index;
    // The key is built from kind, id and name and not from the index. load() compares a stored key
    // with it, so changing its parts would stop stored selections from matching.
    out.key = device_identity_key(out.kind, out.device_id, out.name);
    return out;
}

// Each entry keeps the engine's own index, not its place in the list: if device 1 of three cannot
// be described, the list holds indices 0 and 2. Load requests by index rely on that numbering.
std::vector<DeviceInfo> list_engine_devices()
{
    std::vector<DeviceInfo> list;
    auto const count = transcribe_device_count();
    for (std::int32_t i = 0; i < count; ++i)
        if (auto device = describe_engine_device(transcribe_device_get(i), std::uint64_t(i)))
            list.push_back(std::move(*device));
    return list;
}

// Each call produces one response, including for requests that do not fit the current state. The
// samples are used only by feed and run and are ignored for other requests.
Response WorkerSession::handle(Request const& request, std::span<float const> samples)
{
    if (m_stream_open) {
        if (std::holds_alternative<FeedRequest>(request))
            return feed(samples);
        if (auto const* finalize_request = std::get_if<FinalizeRequest>(&request))
            return finalize(*finalize_request);
        if (std::holds_alternative<StreamResetRequest>(request))
            return reset_stream();
        // Also refuses Hello and Load, so the model cannot be replaced under an open stream. The
        // stream stays open and can go on after this error.
        return ErrorResponse { "a stream is active; finalize or reset it first" };
    }
    return std::visit(
        [&](auto const& r) -> Response {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, HelloRequest>)
                return hello(r);
            else if constexpr (std::is_same_v<T, LoadRequest>)
                return load(r);
            else if constexpr (std::is_same_v<T, RunRequest>)
                return run(r, samples);
            else if constexpr (std::is_same_v<T, StreamBeginRequest>)
                return begin_stream(r);
            else
                return ErrorResponse { "no active stream" };
        },
        request);
}

// A failed backend start is answered before anything else, so the devices are not listed in that
// case. They are listed only on request; otherwise the response carries none.
Response WorkerSession::hello(HelloRequest const& request)
{
    if (m_backend_error)
        return ErrorResponse { *m_backend_error };
    if (!request.list_devices)
        return HelloResponse {};
    return HelloResponse { list_engine_devices() };
}

Response WorkerSession::load(LoadRequest const& request)
{
    // The old model goes before the new one is tried. If the load then fails, nothing is loaded,
    // and a run is answered with "no model loaded" instead of using the previous model.
    release_model();

    // Stays null for automatic selection, which covers a selector that is neither key nor index
    // and a key that matches nothing.
    transcribe_device* chosen = nullptr;
    if (request.device.kind == DeviceSelector::Kind::Key) {
        auto const count = transcribe_device_count();
        for (std::int32_t i = 0; i < count && !chosen; ++i) {
            auto* handle = transcribe_device_get(i);
            auto info = describe_engine_device(handle, std::uint64_t(i));
            // Only GPU devices can match a key, and the loop stops at the first match. A CPU or
            // accelerator with the same key is passed over.
            if (info && is_gpu(info->device_type) && info->key == request.device.key)
                chosen = handle;
        }
        if (!chosen)
            log::warn(kWorkerLogTarget,
                "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                request.device.key);
    } else if (request.device.kind == DeviceSelector::Kind::Index) {
        auto const index = request.device.index;
        auto const count = transcribe_device_count();
        std::optional<DeviceInfo> info;
        // Compared as 64-bit values before the index is narrowed for the engine call: with three
        // devices, 3 and a huge index alike fail here. An unusable index is an error, whereas an
        // unmatched key only logs a warning and falls back.
        if (index < std::uint64_t(count))
            info = describe_engine_device(transcribe_device_get(std::int32_t(index)), index);
        if (!info)
            return ErrorResponse { fmt::format("No compute device with index {} (see --list-devices)", index) };
        if (info->device_type == DeviceType::Accel || info->device_type == DeviceType::Unknown)
            return ErrorResponse { fmt::format("Device index {} ({}) cannot host a model", index, info->kind) };
        chosen = transcribe_device_get(std::int32_t(index));
    }

    auto loaded = engine::engine_model_load(request.path, { chosen, request.backend, false });
    if (!loaded)
        return ErrorResponse { fmt::format("Failed to load model: {}", loaded.error().display()) };

    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    session_params.max_memory_bytes = 0;
    session_params.n_threads = 0;
    transcribe_session* session = nullptr;
    // On failure the members are still empty, and the local owner of the model releases it on
    // return.
    if (auto const status = transcribe_session_init(loaded->get(), &session_params, &session); status != TRANSCRIBE_OK)
        return ErrorResponse {
            fmt::format("Failed to create session: {}", EngineFailure::from_status("session init", status).display())
        };

    auto* model = loaded->get();
    LoadedInfo info;
    info.arch = text_or_empty(transcribe_model_arch_string(model));
    info.variant = text_or_empty(transcribe_model_variant_string(model));
    info.backend = text_or_empty(transcribe_model_backend(model));
    // The device is asked from the model, since automatic selection may have chosen it. The name
    // stands in when the description is empty.
    if (auto device = describe_engine_device(transcribe_model_device(model), std::nullopt)) {
        info.device = device->description.empty() ? device->name : device->description;
        info.on_gpu = is_gpu(device->device_type);
    } else {
        info.device = "unknown";
        // Without a device the backend name decides: "CPU" in any letter case and an empty name
        // give false, any other name gives true.
        info.on_gpu = !info.backend.empty() && lower_ascii(info.backend) != "cpu";
    }
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (auto const status = transcribe_model_get_capabilities(model, &caps); status != TRANSCRIBE_OK) {
        // The session is not in m_session yet, so release_model would not find it. Freeing it here
        // also puts it before the model, which goes when the function returns.
        transcribe_session_free(session);
        return ErrorResponse { fmt::format("Failed to read model capabilities: {}",
            EngineFailure::from_status("capabilities", status).display()) };
    }
    info.capabilities = capabilities_of(caps);
    info.supports_initial_prompt = transcribe_model_supports(model, TRANSCRIBE_FEATURE_INITIAL_PROMPT) != 0;
    info.supports_long_form = transcribe_model_supports(model, TRANSCRIBE_FEATURE_LONG_FORM) != 0;
    info.supports_vocabulary = transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) != 0;

    // Nothing can fail from here on, so model, session and info are set together or not at all.
    m_model = std::move(loaded).value();
    m_session = session;
    // Copied before info is moved into the response on the next line; the other way round m_loaded
    // would receive moved-from strings.
    m_loaded = info;
    return LoadedResponse { std::move(info) };
}

// Copies the session's latest result into owned values, so the transcript does not depend on later
// engine calls. Needs a session. Entries the engine does not return are left out, and the rest of
// the transcript is still delivered.
Transcript WorkerSession::read_transcript() const
{
    auto const* s = m_session;
    Transcript t;
    auto const n_segments = transcribe_n_segments(s);
    auto const n_words = transcribe_n_words(s);
    auto const n_tokens = transcribe_n_tokens(s);
    auto const n_speakers = transcribe_n_speaker_segments(s);
    t.text = text_or_empty(transcribe_full_text(s));
    t.raw_text = text_or_empty(transcribe_raw_text(s));
    // A null pointer means no language was detected, and the field then keeps its initial value.
    if (char const* language = transcribe_detected_language(s))
        t.language = language;
    auto const kind = transcribe_returned_timestamp_kind(s);
    // Unlike in capabilities_of, a kind outside 0 to 4 becomes Auto here, not None.
    t.timestamp_kind = kind >= 0 && kind <= 4 ? static_cast<TimestampKind>(kind) : TimestampKind::Auto;
    for (std::int32_t i = 0; i < n_segments; ++i) {
        transcribe_segment r;
        transcribe_segment_init(&r);
        if (transcribe_get_segment(s, i, &r) == TRANSCRIBE_OK)
            t.segments.push_back({ r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens,
                text_or_empty(r.text), r.speaker_id });
    }
    for (std::int32_t i = 0; i < n_speakers; ++i) {
        transcribe_speaker_segment r;
        transcribe_speaker_segment_init(&r);
        if (transcribe_get_speaker_segment(s, i, &r) == TRANSCRIBE_OK)
            t.speaker_segments.push_back({ r.t0_ms, r.t1_ms, r.speaker_id, r.p });
    }
    for (std::int32_t i = 0; i < n_words; ++i) {
        transcribe_word r;
        transcribe_word_init(&r);
        if (transcribe_get_word(s, i, &r) == TRANSCRIBE_OK)
            t.words.push_back({ r.t0_ms, r.t1_ms, r.seg_index, r.first_token, r.n_tokens, text_or_empty(r.text) });
    }
    for (std::int32_t i = 0; i < n_tokens; ++i) {
        transcribe_token r;
        transcribe_token_init(&r);
        if (transcribe_get_token(s, i, &r) == TRANSCRIBE_OK)
            t.tokens.push_back({ r.id, r.p, r.t0_ms, r.t1_ms, r.seg_index, r.word_index, text_or_empty(r.text) });
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    // Timings are optional: if they cannot be read, the transcript goes out with their initial
    // values.
    if (transcribe_get_timings(s, &timings) == TRANSCRIBE_OK)
        t.timings = { timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms };
    return t;
}

// Both bad options and engine failures come back as error responses, and the session is kept, so
// the next run needs no new load.
Response WorkerSession::run(RunRequest const& request, std::span<float const> samples)
{
    if (!m_session)
        return ErrorResponse { "no model loaded" };
    // Has to outlive the engine call below, which reads the texts through pointers into it.
    RunRecord record;
    if (auto built = build_run_record(request.options, record); !built)
        return engine_error_response(built.error());
    auto const status = transcribe_run(m_session, samples.data(), std::int32_t(samples.size()), &record.params);
    if (status != TRANSCRIBE_OK)
        return engine_error_response(EngineFailure::from_status("run", status));
    auto transcript = read_transcript();
    // The supervisor redacts what stands between the marks unless it runs in debug mode.
    log::debug(kWorkerLogTarget, "Transcribed {} samples: \x02{}\x03", samples.size(), transcript.text);
    return TranscriptResponse { std::move(transcript) };
}

// A stream takes the same run options as a single run, plus its own record. Both are built before
// the engine is called, so invalid text is refused without touching the session.
Response WorkerSession::begin_stream(StreamBeginRequest const& request)
{
    if (!m_session)
        return ErrorResponse { "no model loaded" };
    RunRecord run_record;
    if (auto built = build_run_record(request.run, run_record); !built)
        return engine_error_response(built.error());
    StreamRecord stream_record;
    build_stream_record(request.stream, stream_record);
    auto const status = transcribe_stream_begin(m_session, &run_record.params, &stream_record.params);
    if (status != TRANSCRIBE_OK)
        return engine_error_response(EngineFailure::from_status("stream begin", status));
    // Set only after the engine accepted the stream; a failed begin leaves handle() in its
    // no-stream state, where a new begin or a run is possible.
    m_stream_mark = true;
    m_stream_open = true;
    return OkResponse {};
}

// handle() calls this only with an open stream, so a session is present. A failed feed does not
// close the stream: the client still has to finalize or reset it before it can load or run.
Response WorkerSession::feed(std::span<float const> samples)
{
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    auto const status = transcribe_stream_feed(m_session, samples.data(), std::int32_t(samples.size()), &update);
    // Checked before the status, so the mark is cleared even when the feed that ended the stream
    // also failed. m_stream_open stays true, because closing is left to finalize or reset.
    if (transcribe_stream_get_state(m_session) == TRANSCRIBE_STREAM_ENDED)
        m_stream_mark = false;
    if (status != TRANSCRIBE_OK)
        return engine_error_response(EngineFailure::from_status("stream feed", status));
    FedResponse response { update_of(update), std::nullopt };
    // The texts are fetched only when one of their parts changed; otherwise the response carries
    // the update alone, and the receiver keeps the text it had.
    if (update.committed_changed || update.tentative_changed)
        response.text = stream_text_of(m_session);
    return response;
}

// Leaves the stream on success and on failure alike, so the next request always meets a session
// without an open stream.
Response WorkerSession::finalize(FinalizeRequest const& request)
{
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    auto const status = transcribe_stream_finalize(m_session, &update);
    m_stream_mark = false;
    if (status != TRANSCRIBE_OK) {
        leave_stream();
        return engine_error_response(EngineFailure::from_status("stream finalize", status));
    }
    // Text and language are read before leave_stream, which resets the engine's stream.
    FinalizedResponse response { update_of(update), stream_text_of(m_session).value_or(StreamText {}), std::nullopt };
    // The whole transcript is read just for its language, so this is done only when the request
    // asks for it.
    if (request.want_language)
        response.language = read_transcript().language;
    leave_stream();
    return response;
}

// Ends the stream without a result. This is also the way out after a failed feed when the text is
// not wanted.
Response WorkerSession::reset_stream()
{
    transcribe_stream_reset(m_session);
    m_stream_mark = false;
    leave_stream();
    return OkResponse {};
}

// Does nothing without an open stream, so release_model can call it in any state, even before the
// first load.
void WorkerSession::leave_stream()
{
    if (!m_stream_open)
        return;
    transcribe_stream_reset(m_session);
    m_stream_mark = false;
    m_stream_open = false;
}

// The order matters: the stream runs on the session, and the session was created from the model,
// so each goes before what it depends on. The session pointer is cleared, so a second call frees
// nothing twice.
void WorkerSession::release_model()
{
    leave_stream();
    if (m_session)
        transcribe_session_free(m_session);
    m_session = nullptr;
    m_model.reset();
    m_loaded.reset();
}

// worker_main calls this after a failed write, so an open stream is reset and the engine objects
// are freed before the process returns its exit code.
void WorkerSession::release()
{
    release_model();
}

}
