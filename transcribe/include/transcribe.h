/*
 * transcribe: the speech-engine layer. A narrow C interface between the speech engine and its
 * users: opaque handles, records filled by their *_init functions before a caller changes them,
 * and plain status results (0 is success). Nothing of any back end shows through it.
 *
 * Every record starts with its size in bytes, set by its *_init function; a record whose size
 * the library does not know is refused with TRANSCRIBE_ERR_STRUCT_SIZE.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status ---------------------------------------------------------------------------- */

typedef int32_t transcribe_status;

enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_MODEL_NOT_FOUND = 3,
    TRANSCRIBE_ERR_MODEL_FORMAT = 4,
    TRANSCRIBE_ERR_MODEL_ARCH = 5,
    TRANSCRIBE_ERR_MODEL_LOAD = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_INVALID_STATE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_UNSUPPORTED_STREAMING = 15,
    TRANSCRIBE_ERR_UNSUPPORTED_FEATURE = 16,
    TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
    TRANSCRIBE_ERR_UNSUPPORTED_ROLE = 20,
    TRANSCRIBE_ERR_INPUT_TOO_SHORT = 21,
};

/* A static text for the status, or NULL for a number the library does not know. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);
/* The library's version, "MAJOR.MINOR.PATCH". */
TRANSCRIBE_API const char* transcribe_version(void);

/* ---- logging --------------------------------------------------------------------------- */

enum { TRANSCRIBE_LOG_ERROR = 1, TRANSCRIBE_LOG_WARN = 2, TRANSCRIBE_LOG_INFO = 3, TRANSCRIBE_LOG_DEBUG = 4 };

/* Each message ends with a line feed. NULL restores the default (standard error, debug messages left out). */
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---- back ends ------------------------------------------------------------------------- */

typedef struct transcribe_backend_init_params {
    uint64_t struct_size;
    const char* module_dir; /* where back-end modules are looked for; NULL: built in only */
    int32_t cpu_only;       /* non-zero: the CPU back end alone */
} transcribe_backend_init_params;

TRANSCRIBE_API void transcribe_backend_init_params_init(transcribe_backend_init_params* params);
/* Idempotent and additive: a later call may add back ends, never removes one. */
TRANSCRIBE_API transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* params);
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);

enum {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6,
};
/* Bit (1 << id) for every back-end id this build can initialise. */
TRANSCRIBE_API uint32_t transcribe_allowed_backends(void);

/* ---- devices --------------------------------------------------------------------------- */

typedef struct transcribe_device transcribe_device;

enum { TRANSCRIBE_DEVICE_CPU = 0, TRANSCRIBE_DEVICE_GPU = 1, TRANSCRIBE_DEVICE_IGPU = 2, TRANSCRIBE_DEVICE_ACCEL = 3 };

typedef struct transcribe_device_info {
    uint64_t struct_size;
    const char* name;
    const char* description;
    const char* kind;
    const char* device_id; /* NULL when the device has no stable identifier */
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type; /* TRANSCRIBE_DEVICE_* */
} transcribe_device_info;

/* Devices of the initialised back ends; a number may give NULL (a device that is not usable). */
TRANSCRIBE_API int32_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device* transcribe_device_get(int32_t index);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* info);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info);

/* ---- models ---------------------------------------------------------------------------- */

typedef struct transcribe_model transcribe_model;

typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    int32_t backend;           /* TRANSCRIBE_BACKEND_* */
    transcribe_device* device; /* NULL: the engine chooses */
    bool use_mmap;
} transcribe_model_load_params;

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
    transcribe_model** out_model);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

TRANSCRIBE_API transcribe_device* transcribe_model_device(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model);

enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_AUTO = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4,
};

typedef struct transcribe_capabilities {
    uint64_t struct_size;
    int32_t native_sample_rate;
    const char* const* languages; /* owned by the model */
    int32_t n_languages;
    const char* const* translate_target_languages;
    int32_t n_translate_target_languages;
    int32_t max_timestamp_kind; /* TRANSCRIBE_TIMESTAMPS_* */
    bool supports_language_detect;
    bool supports_translate;
    bool supports_streaming;
    bool supports_spec_decode;
    int64_t max_audio_ms;
} transcribe_capabilities;

TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* caps);
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
    transcribe_capabilities* caps);

enum {
    TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
    TRANSCRIBE_FEATURE_LANGUAGE_DETECT = 1,
    TRANSCRIBE_FEATURE_LONG_FORM = 2,
    TRANSCRIBE_FEATURE_STREAMING = 3,
    TRANSCRIBE_FEATURE_TRANSLATE = 4,
    TRANSCRIBE_FEATURE_VAD = 5,
    TRANSCRIBE_FEATURE_LANGID = 6,
    TRANSCRIBE_FEATURE_VOCABULARY = 7,
};
TRANSCRIBE_API int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature);

/* ---- sessions and runs ----------------------------------------------------------------- */

typedef struct transcribe_session transcribe_session;

typedef struct transcribe_session_params {
    uint64_t struct_size;
    uint64_t max_memory_bytes; /* 0: no limit */
    int32_t n_threads;         /* 0: the engine's choice */
} transcribe_session_params;

TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
    transcribe_session** out_session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
/* Asks the session's run in progress to stop; it then ends with TRANSCRIBE_ERR_ABORTED. Safe from
 * any thread and from a signal handler. Asked while no run is in progress, it stops the next run;
 * the request is used up when a run ends. */
TRANSCRIBE_API void transcribe_session_abort(transcribe_session* session);

enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1, TRANSCRIBE_TASK_INSTRUCT = 2 };
enum { TRANSCRIBE_FEATURE_MODE_DEFAULT = 0, TRANSCRIBE_FEATURE_MODE_OFF = 1, TRANSCRIBE_FEATURE_MODE_ON = 2 };

/* Family extensions attach to a run or stream record; each starts with its size and kind. */
enum {
    TRANSCRIBE_EXT_WHISPER_RUN = 1,
    TRANSCRIBE_EXT_PARAKEET_STREAM = 2,
    TRANSCRIBE_EXT_PARAKEET_BUFFERED_STREAM = 3,
    TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM = 4,
    TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM = 5,
};

typedef struct transcribe_run_params {
    uint64_t struct_size;
    int32_t task;       /* TRANSCRIBE_TASK_* */
    int32_t timestamps; /* TRANSCRIBE_TIMESTAMPS_* */
    int32_t pnc;        /* TRANSCRIBE_FEATURE_MODE_* */
    int32_t itn;
    int32_t diarize;
    const char* language; /* NULL: detect */
    const char* target_language;
    bool keep_special_tags;
    int32_t spec_k_drafts; /* -1: the model's default */
    const char* const* vocabulary;
    int32_t n_vocabulary;
    const char* prompt;
    const char* prefix;
    const void* family_ext; /* a family extension record or NULL */
} transcribe_run_params;

/* Absent options: -1 for flags and integers, NaN for floats, NULL for texts. */
typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;
    int32_t ext_kind;
    const char* initial_prompt;
    int32_t condition_on_prev_tokens;
    float temperature;
    float temperature_inc;
    float compression_ratio_thold;
    float logprob_thold;
    float no_speech_thold;
    int32_t max_prev_context_tokens;
    int64_t seed; /* -1 or an unsigned 32-bit value */
    float max_initial_timestamp;
} transcribe_whisper_run_ext;

TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
    const transcribe_run_params* params);

/* ---- results of the last run (or stream) ------------------------------------------------ */

typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms, t1_ms;
    int32_t first_word, n_words, first_token, n_tokens;
    const char* text;
    int32_t speaker_id;
} transcribe_segment;

typedef struct transcribe_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms, t1_ms;
    int32_t speaker_id;
    float p; /* NaN when unknown */
} transcribe_speaker_segment;

typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms, t1_ms;
    int32_t seg_index, first_token, n_tokens;
    const char* text;
} transcribe_word;

typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p; /* NaN when unknown */
    int64_t t0_ms, t1_ms;
    int32_t seg_index, word_index;
    const char* text;
} transcribe_token;

typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms, mel_ms, encode_ms, decode_ms;
} transcribe_timings;

TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session); /* NULL: none */
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session* session);

TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* segment);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index, transcribe_segment* segment);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* segment);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* session, int32_t index,
    transcribe_speaker_segment* segment);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* word);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index, transcribe_word* word);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* token);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index, transcribe_token* token);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* timings);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* timings);

/* ---- live streams ---------------------------------------------------------------------- */

enum { TRANSCRIBE_COMMIT_AUTO = 0, TRANSCRIBE_COMMIT_ON_FINALIZE = 1, TRANSCRIBE_COMMIT_STABLE_PREFIX = 2 };
enum {
    TRANSCRIBE_STREAM_IDLE = 0,
    TRANSCRIBE_STREAM_ACTIVE = 1,
    TRANSCRIBE_STREAM_FINALIZED = 2,
    TRANSCRIBE_STREAM_ENDED = 3, /* the stream takes no more audio */
};

typedef struct transcribe_stream_params {
    uint64_t struct_size;
    int32_t commit_policy; /* TRANSCRIBE_COMMIT_* */
    uint32_t stable_prefix_agreement_n;
    const void* family_ext;
} transcribe_stream_params;

/* Absent options are -1. */
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;
    int32_t ext_kind;
    int32_t att_context_right;
} transcribe_parakeet_stream_ext;
typedef struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    int32_t ext_kind;
    int32_t left_ms, chunk_ms, right_ms;
} transcribe_parakeet_buffered_stream_ext;
typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;
    int32_t ext_kind;
    int32_t min_decode_interval_ms;
} transcribe_moonshine_streaming_stream_ext;
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    int32_t ext_kind;
    int32_t num_delay_tokens, min_decode_interval_ms;
} transcribe_voxtral_realtime_stream_ext;

typedef struct transcribe_stream_update {
    uint64_t struct_size;
    bool result_changed;
    bool is_final;
    int32_t revision;
    int64_t input_received_ms;
    int64_t audio_committed_ms;
    int64_t buffered_ms;
    bool committed_changed;
    bool tentative_changed;
} transcribe_stream_update;

typedef struct transcribe_stream_text {
    uint64_t struct_size;
    const char* full;
    const char* committed;
    const char* tentative;
} transcribe_stream_text;

TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* params);
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext);
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* ext);
TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* ext);
TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext);
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run,
    const transcribe_stream_params* stream);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* update);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
    transcribe_stream_update* update);
TRANSCRIBE_API int32_t transcribe_stream_get_state(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* text);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* text);
TRANSCRIBE_API transcribe_status transcribe_stream_reset(transcribe_session* session);

/* ---- voice activity detection ---------------------------------------------------------- */

typedef struct transcribe_vad_session transcribe_vad_session;

typedef struct transcribe_vad_info {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t frame_size; /* samples per probability */
} transcribe_vad_info;

typedef struct transcribe_vad_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} transcribe_vad_session_params;

typedef struct transcribe_vad_result {
    uint64_t struct_size;
    int32_t n_probs; /* probabilities of the last feed, one per frame */
} transcribe_vad_result;

TRANSCRIBE_API void transcribe_vad_info_init(transcribe_vad_info* info);
TRANSCRIBE_API transcribe_status transcribe_vad_get_info(const transcribe_model* model, transcribe_vad_info* info);
TRANSCRIBE_API void transcribe_vad_session_params_init(transcribe_vad_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
    transcribe_vad_session** out_session);
TRANSCRIBE_API void transcribe_vad_session_free(transcribe_vad_session* session);
/* Whole frames only; the detector's state carries over from one feed to the next. */
TRANSCRIBE_API transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples, int32_t n_samples);
TRANSCRIBE_API void transcribe_vad_result_init(transcribe_vad_result* result);
TRANSCRIBE_API transcribe_status transcribe_vad_get_result(const transcribe_vad_session* session, transcribe_vad_result* result);
TRANSCRIBE_API const float* transcribe_vad_probs(const transcribe_vad_session* session);
TRANSCRIBE_API transcribe_status transcribe_vad_stream_reset(transcribe_vad_session* session);

/* ---- spoken-language identification ---------------------------------------------------- */

typedef struct transcribe_langid_session transcribe_langid_session;

typedef struct transcribe_langid_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} transcribe_langid_session_params;

typedef struct transcribe_langid_params {
    uint64_t struct_size;
    const char* const* allowed_languages; /* NULL or empty: every language of the model */
    int32_t n_allowed_languages;
} transcribe_langid_params;

typedef struct transcribe_langid_result {
    uint64_t struct_size;
    int32_t n_candidates; /* 0: no language could be told */
    float allowed_mass;   /* probability mass of the allowed languages */
} transcribe_langid_result;

typedef struct transcribe_langid_candidate {
    uint64_t struct_size;
    const char* language;
    float probability;
} transcribe_langid_candidate;

TRANSCRIBE_API void transcribe_langid_session_params_init(transcribe_langid_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_langid_session_init(transcribe_model* model,
    const transcribe_langid_session_params* params, transcribe_langid_session** out_session);
TRANSCRIBE_API void transcribe_langid_session_free(transcribe_langid_session* session);
TRANSCRIBE_API void transcribe_langid_params_init(transcribe_langid_params* params);
TRANSCRIBE_API transcribe_status transcribe_langid_run(transcribe_langid_session* session, const float* samples,
    int32_t n_samples, const transcribe_langid_params* params);
TRANSCRIBE_API void transcribe_langid_result_init(transcribe_langid_result* result);
TRANSCRIBE_API transcribe_status transcribe_langid_get_result(const transcribe_langid_session* session,
    transcribe_langid_result* result);
TRANSCRIBE_API void transcribe_langid_candidate_init(transcribe_langid_candidate* candidate);
/* Candidates come best first. */
TRANSCRIBE_API transcribe_status transcribe_langid_get_candidate(const transcribe_langid_session* session, int32_t index,
    transcribe_langid_candidate* candidate);

#ifdef __cplusplus
}
#endif

#endif
