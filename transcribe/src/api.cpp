// The C entry points of transcribe.h: they validate their arguments and dispatch to the back end
// that owns the handle. No exception leaves the library: each entry point turns one into a status.

#include "backend.hpp"
#include "devices.hpp"
#include "records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>

using namespace transcribe;

namespace transcribe {

namespace {

// The mutex guards callback and user as one pair, so a logging thread cannot see a new callback
// together with the previous user pointer.
struct LogSink {
    std::mutex mutex;
    transcribe_log_callback callback { nullptr };
    void* user { nullptr };
};

// The first call creates the sink, and the language makes that initialisation thread-safe. Since
// the object is not destroyed, a message logged during static destruction at exit still finds a
// valid mutex.
LogSink& log_sink()
{
    static LogSink* sink = new LogSink; // lives for the process: back ends log from their own threads
    return *sink;
}

}

// The callback runs while the mutex is held, which keeps messages from different threads apart.
// The mutex is not recursive, so a callback must not log through here or call transcribe_log_set
// on the same thread.
void log_message(int level, std::string const& text)
{
    auto& sink = log_sink();
    std::lock_guard lock(sink.mutex);
    // The copy lets the text be closed with exactly one added newline where it is missing: "abc"
    // becomes "abc\n", "abc\n" stays as it is, and an empty text becomes "\n".
    auto line = text;
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    // The pointer given to the callback belongs to the local string and ends with this call, so a
    // receiver that keeps the text must copy it.
    if (sink.callback)
        sink.callback(level, line.c_str(), sink.user);
    else if (level <= TRANSCRIBE_LOG_INFO) // without a receiver, debug detail is left out
        std::fputs(line.c_str(), stderr);
}

// The order of this list matters: transcribe_model_load_file gives a file to the first back end
// that claims it. The array is static, so the returned span stays valid after the call.
std::span<Backend const* const> backends()
{
    static Backend const* const list[] = { &whisper_backend(), &reference_backend() };
    return list;
}

}

// Builds the plain C string arrays that transcribe_model_get_capabilities hands out. The pointers
// borrow from the strings in description, so this must run again after either language list
// changes; otherwise the arrays would point at strings that have moved or gone.
void transcribe_model::publish_languages()
{
    language_pointers.clear();
    translate_pointers.clear();
    for (auto const& language : description.languages)
        language_pointers.push_back(language.c_str());
    for (auto const& language : description.translate_languages)
        translate_pointers.push_back(language.c_str());
}


// Fallback answer for a model that has no recogniser session of its own. transcribe_session_init
// checks the role first, so this is reached when a description names the recogniser role but
// nothing replaces this method.
transcribe_status transcribe_model::session_init(transcribe_session_params const&, transcribe_session**)
{
    return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
}

transcribe_status transcribe_model::vad_info(transcribe_vad_info*) const { return TRANSCRIBE_ERR_UNSUPPORTED_ROLE; }

transcribe_status transcribe_model::vad_session_init(transcribe_vad_session_params const&, transcribe_vad_session**)
{
    return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
}

// Unlike the other two session kinds, the entry point for this one tests the langid flag and not
// the role, so a recogniser can offer language identification as well.
transcribe_status transcribe_model::langid_session_init(transcribe_langid_session_params const&,
    transcribe_langid_session**)
{
    return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
}

namespace {

// The exception wall: what a back end throws becomes a status.
template<typename F>
transcribe_status guarded(F&& body) noexcept
{
    // The function is noexcept, so an exception that got past these handlers would end the
    // process. Callers therefore put whatever may throw inside the body.
    try {
        return body();
    } catch (std::bad_alloc const&) {
        // This handler has to stand before the one for std::exception, from which bad_alloc
        // derives; in the other order, running out of memory would be reported as a back end
        // failure. Nothing is logged here, as building a message would need memory again.
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (std::exception const& error) {
        // Formatting and logging can throw too. The inner try drops such a second failure, so the
        // caller still gets the status of the first one.
        try {
            log_message(TRANSCRIBE_LOG_ERROR, fmt::format("transcribe: {}", error.what()));
        } catch (...) {
        }
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        // Something thrown that is not a std::exception carries no message to log, so the status
        // is all that remains of it.
        return TRANSCRIBE_ERR_BACKEND;
    }
}

// The same for calls that answer with a value; a failure gives the fallback.
template<typename T, typename F>
T guarded_value(T fallback, F&& body) noexcept
{
    // Failures are neither logged nor marked, so the caller cannot tell a fallback from a real
    // answer of the same value, for example a device count of 0.
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// A null session and a session without a model both give false, so entry points can call this
// before any other test on the handle.
bool is_recogniser(transcribe_session const* session)
{
    return session && session->model && session->model->description.role == ModelRole::Recogniser;
}

// A null pointer is accepted when the count is zero: (null, 0) passes, while (null, 16) and (p,
// -1) are refused.
bool bad_samples(float const* samples, int32_t n_samples) { return n_samples < 0 || (n_samples > 0 && !samples); }

// bad_samples has to pass first. A count of -1 would turn into a huge unsigned size in the cast,
// and the span would reach far beyond the buffer.
std::span<float const> samples_of(float const* samples, int32_t n_samples)
{
    return { samples, std::size_t(n_samples) };
}

bool uses_language(ModelDescription const& model, char const* language)
{
    // Null, an empty string and "auto" name no particular language and pass for any model. A model
    // that lists no languages accepts any code, since there is nothing to compare with.
    if (!language || !*language || std::string_view(language) == "auto" || model.languages.empty())
        return true;
    // The comparison is exact, including case: with "en" in the list, "EN" is refused.
    for (auto const& known : model.languages)
        if (known == language)
            return true;
    return false;
}

// Run options against what the model can do; the same for every back end.
transcribe_status check_run(transcribe_model const& model, transcribe_run_params const* params)
{
    // The size is checked before any option is read, because a caller built against a different
    // header may lay the fields out differently.
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& d = model.description;
    // Ranges come before capabilities, so a task of 7 is an invalid argument on any model, while a
    // known task that the model lacks gives an unsupported status.
    if (params->task < 0 || params->task > 2 || params->timestamps < 0 || params->timestamps > 4)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params->task == TRANSCRIBE_TASK_TRANSLATE && !d.translate)
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    // This task is a valid value, but it is refused whatever the model description says.
    if (params->task == TRANSCRIBE_TASK_INSTRUCT)
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (!uses_language(d, params->language))
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    // An empty prompt counts as no prompt, so callers may pass "" to a model that cannot take one.
    if (params->prompt && *params->prompt && !d.initial_prompt)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    // The feature test comes before the pointer test. A count of 3 with a null list gives
    // unsupported feature on a model without vocabulary support, and invalid argument on a model
    // that has it.
    if (params->n_vocabulary > 0 && !d.vocabulary)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (params->n_vocabulary > 0 && !params->vocabulary)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The pointer is untyped, so the size and the kind tag are what shows that it really is a
    // whisper record. The size must match exactly, and a record of another kind is refused with
    // the same status as one of the wrong size.
    if (params->family_ext) {
        auto const* ext = static_cast<transcribe_whisper_run_ext const*>(params->family_ext);
        if (ext->struct_size != sizeof(transcribe_whisper_run_ext) || ext->ext_kind != TRANSCRIBE_EXT_WHISPER_RUN)
            return TRANSCRIBE_ERR_STRUCT_SIZE;
    }
    return TRANSCRIBE_OK;
}

// The device a model goes to, or a status when the request cannot be met.
transcribe_status choose_device(transcribe_model_load_params const& params, transcribe_device** out)
{
    // A device named by the caller takes precedence: the backend field is then not compared with
    // it and matters only when the device is left null.
    transcribe_device* device = params.device;
    // The pointer is looked up among the registered devices before anything is read through it, so
    // an unknown handle is refused without being dereferenced.
    if (device && !device_registered(device))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool const cpu_wanted = params.backend == TRANSCRIBE_BACKEND_CPU || params.backend == TRANSCRIBE_BACKEND_CPU_ACCEL;
    // A request that is neither automatic nor one of the two CPU values counts as a GPU request.
    bool const gpu_wanted = params.backend != TRANSCRIBE_BACKEND_AUTO && !cpu_wanted;
    if (!device) {
        // An automatic request leaves both flags false, so it asks with true first and, if that
        // finds nothing, again with false below. A CPU request asks with false from the start.
        device = first_device(!cpu_wanted);
        // An explicit GPU request stops here and does not fall back to the CPU, so the caller
        // learns that the request was not met.
        if (!device && gpu_wanted)
            return TRANSCRIBE_ERR_BACKEND;
        if (!device)
            device = first_device(false);
        if (!device)
            return TRANSCRIBE_ERR_BACKEND;
    }
    // This test covers both a device named by the caller and one found above. The output is
    // written after it, so a refused request leaves the caller's pointer untouched.
    if (device->type != TRANSCRIBE_DEVICE_CPU && device->type != TRANSCRIBE_DEVICE_GPU
        && device->type != TRANSCRIBE_DEVICE_IGPU)
        return TRANSCRIBE_ERR_BACKEND;
    *out = device;
    return TRANSCRIBE_OK;
}

}

extern "C" {

// The strings are literals and must not be freed. A value that is not listed gives null, so
// callers have to test the result before printing it, and a new status needs its own case here.
const char* transcribe_status_string(transcribe_status status)
{
    switch (status) {
    case TRANSCRIBE_OK: return "ok";
    case TRANSCRIBE_ERR_INVALID_ARGUMENT: return "invalid argument";
    case TRANSCRIBE_ERR_NOT_IMPLEMENTED: return "not implemented";
    case TRANSCRIBE_ERR_MODEL_NOT_FOUND: return "model file not found";
    case TRANSCRIBE_ERR_MODEL_FORMAT: return "unreadable model file";
    case TRANSCRIBE_ERR_MODEL_ARCH: return "unsupported model architecture";
    case TRANSCRIBE_ERR_MODEL_LOAD: return "model load failed";
    case TRANSCRIBE_ERR_OUT_OF_MEMORY: return "out of memory";
    case TRANSCRIBE_ERR_BACKEND: return "compute back end failed";
    case TRANSCRIBE_ERR_INVALID_STATE: return "invalid state";
    case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE: return "unsupported language";
    case TRANSCRIBE_ERR_UNSUPPORTED_TASK: return "unsupported task";
    case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS: return "unsupported timestamps";
    case TRANSCRIBE_ERR_ABORTED: return "aborted";
    case TRANSCRIBE_ERR_STRUCT_SIZE: return "record size mismatch";
    case TRANSCRIBE_ERR_UNSUPPORTED_STREAMING: return "streaming not supported";
    case TRANSCRIBE_ERR_UNSUPPORTED_FEATURE: return "feature not supported";
    case TRANSCRIBE_ERR_INPUT_TOO_LONG: return "input too long";
    case TRANSCRIBE_ERR_OUTPUT_TRUNCATED: return "output truncated";
    case TRANSCRIBE_ERR_OUTPUT_REPETITION: return "output repetition";
    case TRANSCRIBE_ERR_UNSUPPORTED_ROLE: return "unsupported role";
    case TRANSCRIBE_ERR_INPUT_TOO_SHORT: return "input too short";
    default: return nullptr;
    }
}

const char* transcribe_version(void) { return "0.6.0"; }

void transcribe_log_set(transcribe_log_callback callback, void* user_data)
{
    // The function returns nothing, so the status is dropped; the wall is here to stop an
    // exception from taking the lock from reaching C code.
    guarded([&]() -> transcribe_status {
        auto& sink = log_sink();
        // Because log_message holds the same mutex during a callback, this waits for a running one
        // to finish. Once this returns, the former callback is no longer in use and its user data
        // can be released. A null callback brings back output to stderr.
        std::lock_guard lock(sink.mutex);
        sink.callback = callback;
        sink.user = user_data;
        return TRANSCRIBE_OK;
    });
}

void transcribe_backend_init_params_init(transcribe_backend_init_params* params) { init_record(params); }

transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* params)
{
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status { return init_backends(params->cpu_only != 0); });
}

transcribe_status transcribe_init_backends_default(void)
{
    return guarded([&]() -> transcribe_status { return init_backends(false); });
}

uint32_t transcribe_allowed_backends(void)
{
    // The result is a mask with one bit for each back end number. If the query fails, the answer
    // is the CPU bit alone.
    return guarded_value<uint32_t>(1u << TRANSCRIBE_BACKEND_CPU, [] { return allowed_backends(); });
}

int32_t transcribe_device_count(void)
{
    // A failure reads as no devices, which makes transcribe_model_load_file give up with a back
    // end status.
    return guarded_value<int32_t>(0, [] { return int32_t(device_list().size()); });
}

transcribe_device* transcribe_device_get(int32_t index)
{
    return guarded_value<transcribe_device*>(nullptr, [&]() -> transcribe_device* {
        auto const list = device_list();
        // With two devices, indexes 0 and 1 give a handle, while -1 and 2 give null. An exception
        // gives null as well.
        if (index < 0 || std::size_t(index) >= list.size())
            return nullptr;
        return list[std::size_t(index)];
    });
}

void transcribe_device_info_init(transcribe_device_info* info) { init_record(info); }

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info)
{
    if (!device)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(info))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The strings are borrowed from the device and not copied, so they last no longer than the
    // device and its fields do. The caller must not free them.
    info->name = device->name.c_str();
    info->description = device->description.c_str();
    info->kind = device->kind.c_str();
    // The identifier is optional; null tells the caller that the device has none, which differs
    // from an empty one.
    info->device_id = device->device_id ? device->device_id->c_str() : nullptr;
    info->memory_total = device->memory_total;
    info->memory_free = device->memory_free;
    info->type = device->type;
    return TRANSCRIBE_OK;
}

void transcribe_model_load_params_init(transcribe_model_load_params* params)
{
    // The pointer goes to init_record before the null test below, so init_record has to cope with
    // null itself. The same holds for the other init functions that set extra defaults.
    init_record(params);
    if (params)
        params->backend = TRANSCRIBE_BACKEND_AUTO;
}

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
    transcribe_model** out_model)
{
    // Past this test the output is cleared at once, so a later failure that returns a status
    // leaves the caller with null and not with an old handle.
    if (!path || !out_model)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status {
        if (transcribe_device_count() < 1)
            return TRANSCRIBE_ERR_BACKEND;
        // The error_code overload reports a path that cannot be examined as false instead of
        // throwing. A directory also fails this test and is reported as a missing model.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            return TRANSCRIBE_ERR_MODEL_NOT_FOUND;
        unsigned char header[64] = {};
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return TRANSCRIBE_ERR_MODEL_FORMAT;
        // A file shorter than the buffer sets the stream's fail state, which is expected here, and
        // gcount tells how much arrived. A file of 10 bytes gives a head of 10 bytes and an empty
        // file gives an empty head, so claims() must check the length before it reads.
        file.read(reinterpret_cast<char*>(header), sizeof header);
        std::span<unsigned char const> const head(header, std::size_t(file.gcount()));
        Backend const* owner = nullptr;
        // The first claim wins and later back ends are not asked, so a claim must be specific
        // enough not to take files meant for another one.
        for (auto const* backend : backends())
            if (backend->claims(head)) {
                owner = backend;
                break;
            }
        if (!owner)
            return TRANSCRIBE_ERR_MODEL_FORMAT;
        transcribe_device* device = nullptr;
        // The device is chosen after a back end has claimed the file, so an unknown format is
        // reported as such even when the device request could not be met either.
        if (auto const status = choose_device(*params, &device))
            return status;
        transcribe_model* model = nullptr;
        if (auto const status = owner->load({ path, device, params->use_mmap }, &model))
            return status;
        log_message(TRANSCRIBE_LOG_INFO,
            fmt::format("transcribe: loaded {} model '{}' with the {} back end on {}", model->description.arch, path,
                owner->name(), model->device ? model->device->name : std::string("no device")));
        *out_model = model;
        return TRANSCRIBE_OK;
    });
}

// Deleting null does nothing, so the handle of a failed load can be passed here. The strings and
// language arrays obtained from the model end with it.
void transcribe_model_free(transcribe_model* model) { delete model; }

transcribe_device* transcribe_model_device(const transcribe_model* model) { return model ? model->device : nullptr; }

const char* transcribe_model_backend(const transcribe_model* model)
{
    // Null stands for two cases here: no model, and a model that has no device.
    return model && model->device ? model->device->backend_name.c_str() : nullptr;
}

const char* transcribe_model_arch_string(const transcribe_model* model)
{
    return model ? model->description.arch.c_str() : nullptr;
}

const char* transcribe_model_variant_string(const transcribe_model* model)
{
    return model ? model->description.variant.c_str() : nullptr;
}

void transcribe_capabilities_init(transcribe_capabilities* caps) { init_record(caps); }

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps)
{
    if (!model)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(caps))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& d = model->description;
    caps->native_sample_rate = kSampleRate;
    // The arrays built by publish_languages are lent out, not copied, and stay valid until it runs
    // again or the model is freed. Callers should go by the counts, since the data pointer of an
    // empty list may be null or not.
    caps->languages = model->language_pointers.data();
    caps->n_languages = int32_t(model->language_pointers.size());
    caps->translate_target_languages = model->translate_pointers.data();
    caps->n_translate_target_languages = int32_t(model->translate_pointers.size());
    caps->max_timestamp_kind = d.max_timestamp_kind;
    caps->supports_language_detect = d.language_detect;
    caps->supports_translate = d.translate;
    caps->supports_streaming = d.streaming;
    // This is fixed for all models and does not depend on the description.
    caps->supports_spec_decode = false;
    caps->max_audio_ms = d.max_audio_ms;
    return TRANSCRIBE_OK;
}

int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature)
{
    if (!model)
        return 0;
    auto const& d = model->description;
    // Most features count only for a recogniser: a voice activity model whose description sets
    // streaming still answers 0 for it. Language detection and identification go by their flags
    // alone. An unknown feature number gives 0, the same as an unsupported one.
    bool const recogniser = d.role == ModelRole::Recogniser;
    switch (feature) {
    case TRANSCRIBE_FEATURE_INITIAL_PROMPT: return recogniser && d.initial_prompt;
    case TRANSCRIBE_FEATURE_LANGUAGE_DETECT: return d.language_detect;
    case TRANSCRIBE_FEATURE_LONG_FORM: return recogniser && d.long_form;
    case TRANSCRIBE_FEATURE_STREAMING: return recogniser && d.streaming;
    case TRANSCRIBE_FEATURE_TRANSLATE: return recogniser && d.translate;
    case TRANSCRIBE_FEATURE_VAD: return d.role == ModelRole::Vad;
    case TRANSCRIBE_FEATURE_LANGID: return d.langid;
    case TRANSCRIBE_FEATURE_VOCABULARY: return recogniser && d.vocabulary;
    default: return 0;
    }
}

void transcribe_session_params_init(transcribe_session_params* params) { init_record(params); }

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
    transcribe_session** out_session)
{
    if (!model || !out_session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The role is tested here so that session_init is not called on a model of another kind. The
    // output is already null at this point.
    if (model->description.role != ModelRole::Recogniser)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    return guarded([&]() -> transcribe_status { return model->session_init(*params, out_session); });
}

void transcribe_session_free(transcribe_session* session) { delete session; }

void transcribe_session_abort(transcribe_session* session)
{
    // The flag is atomic, so another thread can set it while transcribe_run is working. Relaxed
    // order is enough because no other data is handed over with it. The call does not wait for the
    // run to stop.
    if (session)
        session->abort_requested.store(true, std::memory_order_relaxed);
}

void transcribe_run_params_init(transcribe_run_params* params)
{
    init_record(params);
    if (!params)
        return;
    params->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    params->spec_k_drafts = -1;
}

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext)
{
    init_record(ext);
    if (!ext)
        return;
    // NaN marks a threshold as not set, because 0 is a usable value for settings such as the
    // temperature. Code that reads these fields must test with isnan, as NaN does not compare
    // equal even to itself.
    float const none = std::numeric_limits<float>::quiet_NaN();
    ext->ext_kind = TRANSCRIBE_EXT_WHISPER_RUN;
    ext->condition_on_prev_tokens = -1;
    ext->temperature = ext->temperature_inc = ext->compression_ratio_thold = none;
    ext->logprob_thold = ext->no_speech_thold = ext->max_initial_timestamp = none;
    ext->max_prev_context_tokens = -1;
    ext->seed = -1;
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
    const transcribe_run_params* params)
{
    if (!is_recogniser(session) || bad_samples(samples, n_samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return guarded([&]() -> transcribe_status {
        // A session either streams or runs over a whole buffer; transcribe_stream_begin refuses an
        // active stream with the same status.
        if (session->stream_active())
            return TRANSCRIBE_ERR_INVALID_STATE;
        auto const& model = *session->model;
        if (auto const status = check_run(model, params))
            return status;
        // The product is formed in 64 bits because samples times 1000 leaves the int32 range from
        // 2,147,484 samples on. The division rounds down, so audio less than a millisecond over
        // the limit still passes. Long-form models have no limit here.
        if (!model.description.long_form
            && std::int64_t(n_samples) * 1000 / kSampleRate > model.description.max_audio_ms)
            return TRANSCRIBE_ERR_INPUT_TOO_LONG;
        auto const status = session->run(samples_of(samples, n_samples), *params);
        // The flag is cleared after the run and not before it, so an abort requested just before
        // the run starts is still set when the back end looks at it.
        session->abort_requested.store(false, std::memory_order_relaxed);
        return status;
    });
}

int32_t transcribe_n_segments(const transcribe_session* s) { return s ? int32_t(s->results.recognition.segments.size()) : 0; }
int32_t transcribe_n_words(const transcribe_session* s) { return s ? int32_t(s->results.recognition.words.size()) : 0; }
int32_t transcribe_n_tokens(const transcribe_session* s) { return s ? int32_t(s->results.recognition.tokens.size()) : 0; }
// The answer is 0 or 1: one turn as soon as there is any segment. transcribe_get_speaker_segment
// relies on this to know that the list is not empty.
int32_t transcribe_n_speaker_segments(const transcribe_session* s)
{
    return s && !s->results.recognition.segments.empty() ? 1 : 0;
}

// The text is borrowed from the session's results, so it should be copied before the session runs
// again or is freed. A session without text gives an empty string; null means there was no
// session.
const char* transcribe_full_text(const transcribe_session* s) { return s ? s->results.recognition.text.c_str() : nullptr; }
const char* transcribe_raw_text(const transcribe_session* s) { return s ? s->results.recognition.raw_text.c_str() : nullptr; }

const char* transcribe_detected_language(const transcribe_session* s)
{
    // Null covers both a missing session and results in which no language was recorded.
    return s && s->results.recognition.language ? s->results.recognition.language->c_str() : nullptr;
}

int32_t transcribe_returned_timestamp_kind(const transcribe_session* s)
{
    return s ? s->results.timestamp_kind : TRANSCRIBE_TIMESTAMPS_NONE;
}

void transcribe_segment_init(transcribe_segment* r) { init_record(r); }
void transcribe_speaker_segment_init(transcribe_speaker_segment* r) { init_record(r); }
void transcribe_word_init(transcribe_word* r) { init_record(r); }
void transcribe_token_init(transcribe_token* r) { init_record(r); }
void transcribe_timings_init(transcribe_timings* r) { init_record(r); }

transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index, transcribe_segment* out)
{
    // The session test has to come first, though the count function also accepts null. With three
    // segments, indexes 0 to 2 pass and 3 is refused; an empty result refuses any index.
    if (!s || index < 0 || index >= transcribe_n_segments(s))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& r = s->results.recognition.segments[std::size_t(index)];
    out->t0_ms = r.t0_ms;
    out->t1_ms = r.t1_ms;
    out->first_word = r.first_word;
    out->n_words = r.n_words;
    out->first_token = r.first_token;
    out->n_tokens = r.n_tokens;
    out->text = r.text.c_str();
    // This is the same id that transcribe_get_speaker_segment reports, so callers can match
    // segments to the speaker turn.
    out->speaker_id = 0;
    return TRANSCRIBE_OK;
}

// Both engines hear one speaker: one turn over the whole recognised span.
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index, transcribe_speaker_segment* out)
{
    if (!s || index != 0 || transcribe_n_speaker_segments(s) == 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& segments = s->results.recognition.segments;
    // Segments are taken to be in time order. For segments of 0 to 1200 ms and 1500 to 3000 ms the
    // turn is 0 to 3000 ms, with the pause included. The count test above keeps front() and back()
    // away from an empty list.
    out->t0_ms = segments.front().t0_ms;
    out->t1_ms = segments.back().t1_ms;
    out->speaker_id = 0;
    out->p = s->results.speaker_p;
    return TRANSCRIBE_OK;
}

transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* out)
{
    if (!s || index < 0 || index >= transcribe_n_words(s))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& r = s->results.recognition.words[std::size_t(index)];
    out->t0_ms = r.t0_ms;
    out->t1_ms = r.t1_ms;
    out->seg_index = r.seg_index;
    out->first_token = r.first_token;
    out->n_tokens = r.n_tokens;
    // The word keeps its text in the session, so this pointer has the same lifetime as the results
    // it came from.
    out->text = r.text.c_str();
    return TRANSCRIBE_OK;
}

transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* out)
{
    if (!s || index < 0 || index >= transcribe_n_tokens(s))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& r = s->results.recognition.tokens[std::size_t(index)];
    out->id = r.id;
    out->p = r.p;
    out->t0_ms = r.t0_ms;
    out->t1_ms = r.t1_ms;
    out->seg_index = r.seg_index;
    out->word_index = r.word_index;
    out->text = r.text.c_str();
    return TRANSCRIBE_OK;
}

transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out)
{
    if (!s)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    *out = s->results.timings;
    // The assignment above replaces the whole record, including the size field that bad_size has
    // just checked. It is set again here so that the caller can pass the same record to the next
    // call.
    out->struct_size = sizeof(transcribe_timings);
    return TRANSCRIBE_OK;
}

// ---- live streams ----

void transcribe_stream_params_init(transcribe_stream_params* params) { init_record(params); }

// The kind tag identifies an extension record that travels behind an untyped pointer, as check_run
// shows for the whisper one. Each of these init functions must therefore set its own tag; -1 is
// the starting value for the numeric settings.
void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext)
{
    init_record(ext);
    if (ext) {
        ext->ext_kind = TRANSCRIBE_EXT_PARAKEET_STREAM;
        ext->att_context_right = -1;
    }
}

void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* ext)
{
    init_record(ext);
    if (ext) {
        ext->ext_kind = TRANSCRIBE_EXT_PARAKEET_BUFFERED_STREAM;
        ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
    }
}

void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* ext)
{
    init_record(ext);
    if (ext) {
        ext->ext_kind = TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM;
        ext->min_decode_interval_ms = -1;
    }
}

void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext)
{
    init_record(ext);
    if (ext) {
        ext->ext_kind = TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
        ext->num_delay_tokens = ext->min_decode_interval_ms = -1;
    }
}

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run,
    const transcribe_stream_params* params)
{
    if (!is_recogniser(session))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Both records are checked before the session is touched, so a size mismatch leaves a running
    // stream as it was.
    if (bad_size(run) || bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status {
        // A model without streaming is reported before the stream state or the commit policy is
        // looked at. The policy must be from 0 to 2.
        if (!session->model->description.streaming)
            return TRANSCRIBE_ERR_UNSUPPORTED_STREAMING;
        if (session->stream_active())
            return TRANSCRIBE_ERR_INVALID_STATE;
        if (params->commit_policy < 0 || params->commit_policy > 2)
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        return session->stream_begin(*run, *params);
    });
}

void transcribe_stream_update_init(transcribe_stream_update* update) { init_record(update); }

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
    transcribe_stream_update* update)
{
    if (!is_recogniser(session) || bad_samples(samples, n_samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(update))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Whether a stream is open is not tested here; that answer is left to the session. A feed of
    // zero samples passes the checks and reaches it too.
    return guarded([&]() -> transcribe_status { return session->stream_feed(samples_of(samples, n_samples), update); });
}

int32_t transcribe_stream_get_state(const transcribe_session* session)
{
    // This accepts a session of any kind, and null reads as idle, so callers can poll without
    // testing the handle.
    return session ? session->stream_state() : TRANSCRIBE_STREAM_IDLE;
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update)
{
    if (!is_recogniser(session))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(update))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status { return session->stream_finalize(update); });
}

void transcribe_stream_text_init(transcribe_stream_text* text) { init_record(text); }

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* text)
{
    if (!is_recogniser(session))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(text))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status { return session->stream_text(text); });
}

transcribe_status transcribe_stream_reset(transcribe_session* session)
{
    if (!is_recogniser(session))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The session's reset returns no status, so an exception is the one way it can report a
    // failure. No stream state is required, so this can be called at any point between begin and
    // finalize or after it.
    return guarded([&]() -> transcribe_status {
        session->stream_reset();
        return TRANSCRIBE_OK;
    });
}

// ---- voice activity ----

void transcribe_vad_info_init(transcribe_vad_info* info) { init_record(info); }

transcribe_status transcribe_vad_get_info(const transcribe_model* model, transcribe_vad_info* info)
{
    if (!model)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(info))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The role test comes last, so a wrongly sized record is reported as such even on a model that
    // is no voice activity detector.
    if (model->description.role != ModelRole::Vad)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    return guarded([&]() -> transcribe_status { return model->vad_info(info); });
}

void transcribe_vad_session_params_init(transcribe_vad_session_params* params) { init_record(params); }

transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
    transcribe_vad_session** out_session)
{
    if (!model || !out_session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (model->description.role != ModelRole::Vad)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    return guarded([&]() -> transcribe_status { return model->vad_session_init(*params, out_session); });
}

void transcribe_vad_session_free(transcribe_vad_session* session) { delete session; }

transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples, int32_t n_samples)
{
    if (!session || bad_samples(samples, n_samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return guarded([&]() -> transcribe_status {
        // Samples must come in whole frames: with a frame of 512 samples, 1024 are accepted and
        // 1000 are refused, with nothing consumed. Zero samples pass. frame_size() must not be 0,
        // since an integer division by zero is not a C++ exception and guarded cannot catch it.
        if (n_samples % session->frame_size() != 0)
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        return session->feed(samples_of(samples, n_samples));
    });
}

void transcribe_vad_result_init(transcribe_vad_result* result) { init_record(result); }

transcribe_status transcribe_vad_get_result(const transcribe_vad_session* session, transcribe_vad_result* result)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(result))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // This is the number of values that can be read through transcribe_vad_probs; the two should
    // be read without a feed or a reset in between.
    result->n_probs = int32_t(session->probabilities.size());
    return TRANSCRIBE_OK;
}

const float* transcribe_vad_probs(const transcribe_vad_session* session)
{
    // The data pointer of an empty vector need not be null, so the empty case is tested to give
    // callers a clear answer. The pointer is into the session and can become invalid when the
    // probabilities change.
    return session && !session->probabilities.empty() ? session->probabilities.data() : nullptr;
}

transcribe_status transcribe_vad_stream_reset(transcribe_vad_session* session)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return guarded([&]() -> transcribe_status {
        // The results kept in the base session are dropped here, and reset() deals with what the
        // back end keeps for itself. Without this line, old probabilities would still be readable
        // after the reset.
        session->probabilities.clear();
        session->reset();
        return TRANSCRIBE_OK;
    });
}

// ---- spoken-language identification ----

void transcribe_langid_session_params_init(transcribe_langid_session_params* params) { init_record(params); }

transcribe_status transcribe_langid_session_init(transcribe_model* model, const transcribe_langid_session_params* params,
    transcribe_langid_session** out_session)
{
    if (!model || !out_session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The flag decides, not the role, in agreement with what transcribe_model_supports answers for
    // language identification.
    if (!model->description.langid)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    return guarded([&]() -> transcribe_status { return model->langid_session_init(*params, out_session); });
}

void transcribe_langid_session_free(transcribe_langid_session* session) { delete session; }

void transcribe_langid_params_init(transcribe_langid_params* params) { init_record(params); }

transcribe_status transcribe_langid_run(transcribe_langid_session* session, const float* samples, int32_t n_samples,
    const transcribe_langid_params* params)
{
    if (!session || bad_samples(samples, n_samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded([&]() -> transcribe_status {
        // Earlier results are cleared before the run, so a run that fails does not leave the
        // candidates of the previous audio behind. A call refused by the checks above does not get
        // this far and keeps them.
        session->candidates.clear();
        session->allowed_mass = 0;
        return session->run(samples_of(samples, n_samples), *params);
    });
}

void transcribe_langid_result_init(transcribe_langid_result* result) { init_record(result); }

transcribe_status transcribe_langid_get_result(const transcribe_langid_session* session, transcribe_langid_result* result)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(result))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The count gives the range of indexes for transcribe_langid_get_candidate. Before the first
    // run, or after one that found nothing, it is 0.
    result->n_candidates = int32_t(session->candidates.size());
    result->allowed_mass = session->allowed_mass;
    return TRANSCRIBE_OK;
}

void transcribe_langid_candidate_init(transcribe_langid_candidate* candidate) { init_record(candidate); }

transcribe_status transcribe_langid_get_candidate(const transcribe_langid_session* session, int32_t index,
    transcribe_langid_candidate* candidate)
{
    // The negative test precedes the cast to an unsigned type. With two candidates, 0 and 1 pass
    // and 2 is refused.
    if (!session || index < 0 || std::size_t(index) >= session->candidates.size())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(candidate))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The language code is borrowed from the session's list, which transcribe_langid_run clears,
    // so it has to be copied if it is needed after the next run.
    candidate->language = session->candidates[std::size_t(index)].first.c_str();
    candidate->probability = session->candidates[std::size_t(index)].second;
    return TRANSCRIBE_OK;
}

}
