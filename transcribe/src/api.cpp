// The reference engine behind transcribe.h: back ends, devices, models, sessions and runs.

#include "engine.hpp"
#include "records.hpp"

#include "managers/model/gguf.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace gguf = korvid::managers::model::gguf;
using namespace transcribe::reference;

namespace transcribe::reference {

namespace {

struct LogSink {
    std::mutex mutex;
    transcribe_log_callback callback { nullptr };
    void* user { nullptr };
};

LogSink& log_sink()
{
    static LogSink sink;
    return sink;
}

struct Registry {
    std::mutex mutex;
    bool cpu { false };
    bool gpu { false };
    std::vector<transcribe_device*> devices; // never shrinks; entries live for the process
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

std::string cpu_description()
{
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto const colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size())
                return line.substr(colon + 2);
        }
    }
    return "CPU";
}

transcribe_device* make_cpu_device()
{
    auto* device = new transcribe_device;
    device->name = "CPU";
    device->description = cpu_description();
    device->kind = "cpu";
    device->backend_name = "CPU";
    device->memory_total = std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGE_SIZE));
    device->type = TRANSCRIBE_DEVICE_CPU;
    return device;
}

// The test devices of KORVID_TRANSCRIBE_TEST, numbered by their position.
transcribe_device* make_test_device(std::string const& kind, int number)
{
    auto* device = new transcribe_device;
    device->kind = "test";
    device->backend_name = "TestGPU";
    device->memory_total = 8ull << 30;
    if (kind == "gpu") {
        device->type = TRANSCRIBE_DEVICE_GPU;
        device->name = fmt::format("TestGPU{}", number);
        device->description = "Reference test GPU";
        device->device_id = fmt::format("test-gpu-{}", number);
    } else if (kind == "igpu") {
        device->type = TRANSCRIBE_DEVICE_IGPU;
        device->name = fmt::format("TestIGPU{}", number);
        device->description = "Reference test integrated GPU";
    } else if (kind == "accel") {
        device->type = TRANSCRIBE_DEVICE_ACCEL;
        device->name = fmt::format("TestAccel{}", number);
        device->description = "Reference test accelerator";
    } else {
        device->type = 7;
        device->name = fmt::format("TestDevice{}", number);
        device->description = "";
    }
    return device;
}

}

void log_message(int level, std::string const& text)
{
    auto& sink = log_sink();
    std::lock_guard lock(sink.mutex);
    auto line = text + "\n";
    if (sink.callback)
        sink.callback(level, line.c_str(), sink.user);
    else
        std::fputs(line.c_str(), stderr);
}

std::vector<transcribe_device*> const& devices()
{
    return registry().devices;
}

bool gpu_backends_initialised()
{
    std::lock_guard lock(registry().mutex);
    return registry().gpu;
}

}

namespace {

transcribe_status init_backends(bool cpu_only)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto fault = trigger_fault(environment_test_config().faults, Stage::Init, !cpu_only); fault && fault->status)
        return fault->status;
    if (!reg.cpu) {
        reg.devices.push_back(make_cpu_device());
        reg.cpu = true;
        log_message(TRANSCRIBE_LOG_INFO, "transcribe: CPU back end ready");
    }
    if (!cpu_only && !reg.gpu) {
        int number = 0;
        for (auto const& kind : environment_test_config().devices)
            reg.devices.push_back(kind == "hole" ? nullptr : make_test_device(kind, number++));
        reg.gpu = true;
        if (number > 0)
            log_message(TRANSCRIBE_LOG_INFO, fmt::format("transcribe: {} test device(s) ready", number));
    }
    return TRANSCRIBE_OK;
}

bool device_registered(transcribe_device const* device)
{
    std::lock_guard lock(registry().mutex);
    for (auto* known : registry().devices)
        if (known == device)
            return device != nullptr;
    return false;
}

transcribe_device* first_device(bool gpu)
{
    std::lock_guard lock(registry().mutex);
    for (auto* device : registry().devices)
        if (device && ((device->type == TRANSCRIBE_DEVICE_CPU) != gpu)
            && (!gpu || device->type == TRANSCRIBE_DEVICE_GPU || device->type == TRANSCRIBE_DEVICE_IGPU))
            return device;
    return nullptr;
}

std::int32_t timestamp_kind_of(std::string_view name)
{
    if (name == "None")
        return TRANSCRIBE_TIMESTAMPS_NONE;
    if (name == "Segment")
        return TRANSCRIBE_TIMESTAMPS_SEGMENT;
    if (name == "Word")
        return TRANSCRIBE_TIMESTAMPS_WORD;
    return TRANSCRIBE_TIMESTAMPS_TOKEN;
}

bool flag(gguf::KeyValues const& values, std::string_view key, bool fallback)
{
    return korvid::managers::model::gguf_bool(values.find(key)).value_or(fallback);
}

std::optional<ModelDescription> describe_model(gguf::KeyValues const& values)
{
    ModelDescription d;
    d.arch = values.string("general.architecture").value_or("");
    if (d.arch == "tone")
        d.role = ModelRole::Recogniser;
    else if (d.arch == "reference_vad")
        d.role = ModelRole::Vad;
    else if (d.arch == "reference_langid")
        d.role = ModelRole::LanguageId;
    else
        return std::nullopt;
    d.variant = values.string("stt.variant").value_or("");
    d.languages = values.string_array("general.languages").value_or(std::vector<std::string> { "en" });
    d.streaming = flag(values, "stt.capability.streaming", false);
    d.translate = flag(values, "stt.capability.translate", false);
    d.language_detect = flag(values, "stt.capability.lang_detect", d.role == ModelRole::LanguageId);
    d.translate_languages = values.string_array("transcribe.translate_languages")
                                .value_or(d.translate ? d.languages : std::vector<std::string> {});
    d.max_timestamp_kind = timestamp_kind_of(values.string("transcribe.max_timestamp_kind").value_or("Token"));
    d.long_form = flag(values, "transcribe.long_form", false);
    d.initial_prompt = flag(values, "transcribe.initial_prompt", false);
    d.vocabulary = flag(values, "transcribe.vocabulary", false);
    d.max_audio_ms = values.integer("transcribe.max_audio_ms").value_or(30 * 60 * 1000);
    d.max_stream_ms = values.integer("transcribe.max_stream_ms").value_or(d.max_audio_ms);
    d.faults = parse_test_items(values.string("transcribe.faults").value_or("")).faults;
    auto const& environment = environment_test_config().faults;
    d.faults.insert(d.faults.end(), environment.begin(), environment.end());
    return d;
}

bool is_recogniser(transcribe_session const* session)
{
    return session && session->model && session->model->description.role == ModelRole::Recogniser;
}

bool uses_language(ModelDescription const& model, char const* language)
{
    if (!language || !*language || model.languages.empty())
        return true;
    for (auto const& known : model.languages)
        if (known == language)
            return true;
    return false;
}

// Validates run options against what the model can do.
transcribe_status check_run(transcribe_model const& model, transcribe_run_params const* params)
{
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& d = model.description;
    if (params->task == TRANSCRIBE_TASK_TRANSLATE && !d.translate)
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (params->task == TRANSCRIBE_TASK_INSTRUCT)
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (params->task < 0 || params->task > 2 || params->timestamps < 0 || params->timestamps > 4)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!uses_language(d, params->language))
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (params->prompt && *params->prompt && !d.initial_prompt)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    if (params->n_vocabulary > 0 && !d.vocabulary)
        return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
    return TRANSCRIBE_OK;
}

std::int32_t returned_kind(transcribe_model const& model, std::int32_t requested)
{
    if (requested == TRANSCRIBE_TIMESTAMPS_AUTO)
        return model.description.max_timestamp_kind;
    return std::min(requested, model.description.max_timestamp_kind);
}

void fill_results(transcribe_session* session, std::span<float const> samples, std::int32_t kind,
    char const* requested_language, bool non_finite)
{
    auto const started = std::chrono::steady_clock::now();
    auto recognition = recognise(decode(samples));
    if (!recognition.language && requested_language && *requested_language)
        recognition.language = requested_language;
    auto& results = session->results;
    results = {};
    results.recognition = std::move(recognition);
    results.timestamp_kind = kind;
    results.non_finite = non_finite;
    init_record(&results.timings);
    results.timings.decode_ms
        = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (non_finite) {
        results.timings.encode_ms = std::numeric_limits<float>::infinity();
        for (auto& token : results.recognition.tokens)
            token.p = std::numeric_limits<float>::quiet_NaN();
    }
}

}

extern "C" {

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

const char* transcribe_version(void) { return "0.5.0"; }

void transcribe_log_set(transcribe_log_callback callback, void* user_data)
{
    auto& sink = log_sink();
    std::lock_guard lock(sink.mutex);
    sink.callback = callback;
    sink.user = user_data;
}

void transcribe_backend_init_params_init(transcribe_backend_init_params* params) { init_record(params); }

transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* params)
{
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    return init_backends(params->cpu_only != 0);
}

transcribe_status transcribe_init_backends_default(void) { return init_backends(false); }

uint32_t transcribe_allowed_backends(void)
{
    std::uint32_t mask = 1u << TRANSCRIBE_BACKEND_CPU;
    if (!environment_test_config().devices.empty())
        mask |= 1u << TRANSCRIBE_BACKEND_VULKAN;
    return mask;
}

int32_t transcribe_device_count(void)
{
    std::lock_guard lock(registry().mutex);
    return int32_t(registry().devices.size());
}

transcribe_device* transcribe_device_get(int32_t index)
{
    std::lock_guard lock(registry().mutex);
    if (index < 0 || std::size_t(index) >= registry().devices.size())
        return nullptr;
    return registry().devices[std::size_t(index)];
}

void transcribe_device_info_init(transcribe_device_info* info) { init_record(info); }

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info)
{
    if (!device)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(info))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    info->name = device->name.c_str();
    info->description = device->description.c_str();
    info->kind = device->kind.c_str();
    info->device_id = device->device_id ? device->device_id->c_str() : nullptr;
    info->memory_total = device->memory_total;
    info->memory_free = device->memory_total / 2;
    info->type = device->type;
    return TRANSCRIBE_OK;
}

void transcribe_model_load_params_init(transcribe_model_load_params* params)
{
    init_record(params);
    if (params)
        params->backend = TRANSCRIBE_BACKEND_AUTO;
}

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
    transcribe_model** out_model)
{
    if (!path || !out_model)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (transcribe_device_count() < 1)
        return TRANSCRIBE_ERR_BACKEND;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return TRANSCRIBE_ERR_MODEL_NOT_FOUND;
    auto const values = gguf::read_key_values(path, [](std::string_view key) {
        return key.starts_with("general.") || key.starts_with("stt.") || key.starts_with("transcribe.");
    });
    if (!values)
        return TRANSCRIBE_ERR_MODEL_FORMAT;
    auto description = describe_model(*values);
    if (!description)
        return TRANSCRIBE_ERR_MODEL_ARCH;

    transcribe_device* device = params->device;
    if (device && !device_registered(device))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool const wants_gpu = params->backend != TRANSCRIBE_BACKEND_AUTO && params->backend != TRANSCRIBE_BACKEND_CPU
        && params->backend != TRANSCRIBE_BACKEND_CPU_ACCEL;
    if (!device) {
        if (params->backend == TRANSCRIBE_BACKEND_CPU || params->backend == TRANSCRIBE_BACKEND_CPU_ACCEL)
            device = first_device(false);
        else
            device = first_device(true);
        if (!device && wants_gpu)
            return TRANSCRIBE_ERR_BACKEND;
        if (!device)
            device = first_device(false);
    }
    if (device->type != TRANSCRIBE_DEVICE_CPU && device->type != TRANSCRIBE_DEVICE_GPU
        && device->type != TRANSCRIBE_DEVICE_IGPU)
        return TRANSCRIBE_ERR_BACKEND;

    bool const on_gpu = device->type != TRANSCRIBE_DEVICE_CPU;
    if (auto fault = trigger_fault(description->faults, Stage::Load, on_gpu); fault && fault->status)
        return fault->status;

    auto* model = new transcribe_model;
    model->description = std::move(*description);
    model->device = device;
    for (auto const& language : model->description.languages)
        model->language_pointers.push_back(language.c_str());
    for (auto const& language : model->description.translate_languages)
        model->translate_pointers.push_back(language.c_str());
    log_message(TRANSCRIBE_LOG_INFO,
        fmt::format("transcribe: loaded {} model '{}' on {}", model->description.arch, path, device->name));
    *out_model = model;
    return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model* model) { delete model; }

transcribe_device* transcribe_model_device(const transcribe_model* model) { return model ? model->device : nullptr; }

const char* transcribe_model_backend(const transcribe_model* model)
{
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
    caps->languages = model->language_pointers.data();
    caps->n_languages = int32_t(model->language_pointers.size());
    caps->translate_target_languages = model->translate_pointers.data();
    caps->n_translate_target_languages = int32_t(model->translate_pointers.size());
    caps->max_timestamp_kind = d.max_timestamp_kind;
    caps->supports_language_detect = d.language_detect;
    caps->supports_translate = d.translate;
    caps->supports_streaming = d.streaming;
    caps->supports_spec_decode = false;
    caps->max_audio_ms = d.max_audio_ms;
    return TRANSCRIBE_OK;
}

int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature)
{
    if (!model)
        return 0;
    auto const& d = model->description;
    bool const recogniser = d.role == ModelRole::Recogniser;
    switch (feature) {
    case TRANSCRIBE_FEATURE_INITIAL_PROMPT: return recogniser && d.initial_prompt;
    case TRANSCRIBE_FEATURE_LANGUAGE_DETECT: return d.language_detect;
    case TRANSCRIBE_FEATURE_LONG_FORM: return recogniser && d.long_form;
    case TRANSCRIBE_FEATURE_STREAMING: return recogniser && d.streaming;
    case TRANSCRIBE_FEATURE_TRANSLATE: return recogniser && d.translate;
    case TRANSCRIBE_FEATURE_VAD: return d.role == ModelRole::Vad;
    case TRANSCRIBE_FEATURE_LANGID: return d.language_detect;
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
    if (model->description.role != ModelRole::Recogniser)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    *out_session = new transcribe_session { model, {}, {} };
    return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) { delete session; }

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
    if (!is_recogniser(session) || n_samples < 0 || (n_samples > 0 && !samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (session->stream.state == TRANSCRIBE_STREAM_ACTIVE)
        return TRANSCRIBE_ERR_INVALID_STATE;
    auto& model = *session->model;
    if (auto const status = check_run(model, params))
        return status;
    if (!model.description.long_form && std::int64_t(n_samples) * 1000 / kSampleRate > model.description.max_audio_ms)
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    auto fault = trigger_fault(model.description.faults, Stage::Run, model.on_gpu());
    if (fault && fault->status)
        return fault->status;
    fill_results(session, { samples, std::size_t(n_samples) }, returned_kind(model, params->timestamps),
        params->language, fault && fault->non_finite);
    return TRANSCRIBE_OK;
}

int32_t transcribe_n_segments(const transcribe_session* s) { return s ? int32_t(s->results.recognition.segments.size()) : 0; }
int32_t transcribe_n_words(const transcribe_session* s) { return s ? int32_t(s->results.recognition.words.size()) : 0; }
int32_t transcribe_n_tokens(const transcribe_session* s) { return s ? int32_t(s->results.recognition.tokens.size()) : 0; }
int32_t transcribe_n_speaker_segments(const transcribe_session* s)
{
    return s && !s->results.recognition.segments.empty() ? 1 : 0;
}

const char* transcribe_full_text(const transcribe_session* s) { return s ? s->results.recognition.text.c_str() : nullptr; }
const char* transcribe_raw_text(const transcribe_session* s) { return s ? s->results.recognition.raw_text.c_str() : nullptr; }

const char* transcribe_detected_language(const transcribe_session* s)
{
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
    out->speaker_id = 0;
    return TRANSCRIBE_OK;
}

// The reference engine hears one speaker: one turn over the whole recognised span.
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index, transcribe_speaker_segment* out)
{
    if (!s || index != 0 || transcribe_n_speaker_segments(s) == 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(out))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    auto const& segments = s->results.recognition.segments;
    out->t0_ms = segments.front().t0_ms;
    out->t1_ms = segments.back().t1_ms;
    out->speaker_id = 0;
    out->p = s->results.non_finite ? std::numeric_limits<float>::quiet_NaN() : 1.0f;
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
    out->struct_size = sizeof(transcribe_timings);
    return TRANSCRIBE_OK;
}

}
