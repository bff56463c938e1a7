#pragma once

// The one internal interface between the C entry points and the back ends. The entry points only
// validate their arguments and dispatch; every model handle, session, stream and VAD session is
// made by the back end that claimed the model file at load and does its work.

#include "transcribe.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct transcribe_device {
    std::string name;
    std::string description;
    std::string kind;
    std::optional<std::string> device_id;
    std::string backend_name;
    std::uint64_t memory_total { 0 };
    std::uint64_t memory_free { 0 };
    std::int32_t type { TRANSCRIBE_DEVICE_CPU };
    void* native { nullptr }; // the ggml device behind it; none for a test device
};

namespace transcribe {

inline constexpr int kSampleRate = 16000;

enum class ModelRole { Recogniser, Vad, LanguageId };

// What a loaded model is and can do, as the capability and feature calls report it.
struct ModelDescription {
    ModelRole role { ModelRole::Recogniser };
    std::string arch;
    std::string variant;
    std::vector<std::string> languages;
    std::vector<std::string> translate_languages;
    std::int32_t max_timestamp_kind { TRANSCRIBE_TIMESTAMPS_TOKEN };
    bool streaming { false };
    bool translate { false };
    bool language_detect { false };
    bool langid { false };
    bool long_form { false };
    bool initial_prompt { false };
    bool vocabulary { false };
    std::int64_t max_audio_ms { 0 };
};

struct ResultSegment {
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int first_word { 0 }, n_words { 0 }, first_token { 0 }, n_tokens { 0 };
    std::string text;
};
struct ResultWord {
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int seg_index { 0 }, first_token { 0 }, n_tokens { 0 };
    std::string text;
};
struct ResultToken {
    int id { 0 };
    float p { 0 };
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    int seg_index { 0 }, word_index { 0 };
    std::string text;
};

struct Recognition {
    std::string raw_text; // what the engine decoded, markers included
    std::string text;     // the spoken text
    std::optional<std::string> language;
    std::vector<ResultSegment> segments;
    std::vector<ResultWord> words;
    std::vector<ResultToken> tokens;
};

// The results of the last run or stream of a session.
struct Results {
    Recognition recognition;
    std::int32_t timestamp_kind { TRANSCRIBE_TIMESTAMPS_NONE };
    transcribe_timings timings {};
    float speaker_p { 1.0f }; // probability of the one speaker turn; NaN when unknown
};

class Backend;

// What a back end needs to load a file it claimed; the device is already chosen and valid.
struct LoadRequest {
    std::string path;
    transcribe_device* device { nullptr };
    bool use_mmap { false };
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual char const* name() const = 0;
    // Whether the file is this back end's, judged from its first bytes (at most 64).
    virtual bool claims(std::span<unsigned char const> header) const = 0;
    // Loads a claimed file; on success *out holds a model made by this back end.
    virtual transcribe_status load(LoadRequest const&, transcribe_model** out) const = 0;
};

// The back ends in the order they are asked; the first that claims a file loads it.
std::span<Backend const* const> backends();
Backend const& reference_backend();
Backend const& whisper_backend();

void log_message(int level, std::string const& text);

}

struct transcribe_model {
    virtual ~transcribe_model() = default;

    transcribe::ModelDescription description;
    transcribe_device* device { nullptr };
    std::vector<char const*> language_pointers;
    std::vector<char const*> translate_pointers;

    bool on_gpu() const { return device && device->type != TRANSCRIBE_DEVICE_CPU; }
    // Call once the description is final: the capability record points into it.
    void publish_languages();

    virtual transcribe_status session_init(transcribe_session_params const&, transcribe_session** out);
    virtual transcribe_status vad_info(transcribe_vad_info* info) const;
    virtual transcribe_status vad_session_init(transcribe_vad_session_params const&, transcribe_vad_session** out);
    virtual transcribe_status langid_session_init(transcribe_langid_session_params const&, transcribe_langid_session** out);
};

struct transcribe_session {
    explicit transcribe_session(transcribe_model* owner)
        : model(owner)
    {
    }
    virtual ~transcribe_session() = default;

    transcribe_model* model;
    transcribe::Results results;
    std::atomic<bool> abort_requested { false };

    // Arguments are checked: samples valid, params of the right size, no stream active.
    virtual transcribe_status run(std::span<float const> samples, transcribe_run_params const& params) = 0;

    virtual bool stream_active() const { return false; }
    virtual std::int32_t stream_state() const { return TRANSCRIBE_STREAM_IDLE; }
    virtual transcribe_status stream_begin(transcribe_run_params const&, transcribe_stream_params const&)
    {
        return TRANSCRIBE_ERR_UNSUPPORTED_STREAMING;
    }
    virtual transcribe_status stream_feed(std::span<float const>, transcribe_stream_update*)
    {
        return TRANSCRIBE_ERR_INVALID_STATE;
    }
    virtual transcribe_status stream_finalize(transcribe_stream_update*) { return TRANSCRIBE_ERR_INVALID_STATE; }
    virtual transcribe_status stream_text(transcribe_stream_text*) const { return TRANSCRIBE_ERR_INVALID_STATE; }
    virtual void stream_reset() { }
};

struct transcribe_vad_session {
    explicit transcribe_vad_session(transcribe_model* owner)
        : model(owner)
    {
    }
    virtual ~transcribe_vad_session() = default;

    transcribe_model* model;
    std::vector<float> probabilities; // of the last feed

    virtual std::int32_t frame_size() const = 0;
    // Whole frames only (checked by the caller); state carries over from one feed to the next.
    virtual transcribe_status feed(std::span<float const> samples) = 0;
    virtual void reset() = 0;
};

struct transcribe_langid_session {
    explicit transcribe_langid_session(transcribe_model* owner)
        : model(owner)
    {
    }
    virtual ~transcribe_langid_session() = default;

    transcribe_model* model;
    std::vector<std::pair<std::string, float>> candidates; // best first
    float allowed_mass { 0 };

    virtual transcribe_status run(std::span<float const> samples, transcribe_langid_params const& params) = 0;
};
