// whisper.cpp's Silero VAD behind the layer's VAD sessions: frame by frame, with the detector's
// state kept from one feed to the next.

#include "whisper_engine.hpp"

#include <whisper.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace transcribe::whisper {

namespace {

// The samples per probability, as the file states them after its model type and version.
std::optional<std::int32_t> window_of(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char bytes[128] = {};
    file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    auto const got = std::size_t(file.gcount());
    std::int32_t length = 0;
    if (got < 8)
        return std::nullopt;
    std::memcpy(&length, bytes + 4, 4);
    auto const at = 8 + std::size_t(length) + 12;
    if (length < 0 || at + 4 > got)
        return std::nullopt;
    std::int32_t window = 0;
    std::memcpy(&window, bytes + at, 4);
    if (window <= 0 || window > 16000)
        return std::nullopt;
    return window;
}

struct SileroModel final : transcribe_model {
    std::string path;
    std::int32_t window { 512 };

    transcribe_status vad_info(transcribe_vad_info* info) const override
    {
        info->sample_rate = kSampleRate;
        info->frame_size = window;
        return TRANSCRIBE_OK;
    }

    transcribe_status vad_session_init(transcribe_vad_session_params const& params, transcribe_vad_session** out) override;
};

struct SileroSession final : transcribe_vad_session {
    SileroSession(SileroModel* owner, whisper_vad_context* context)
        : transcribe_vad_session(owner)
        , window(owner->window)
        , context(context)
    {
    }
    ~SileroSession() override { whisper_vad_free(context); }

    std::int32_t window;
    whisper_vad_context* context;

    std::int32_t frame_size() const override { return window; }

    transcribe_status feed(std::span<float const> samples) override
    {
        probabilities.clear();
        if (samples.empty())
            return TRANSCRIBE_OK;
        if (!whisper_vad_detect_speech_no_reset(context, samples.data(), int(samples.size())))
            return TRANSCRIBE_ERR_BACKEND;
        int const n = whisper_vad_n_probs(context);
        float const* probs = whisper_vad_probs(context);
        if (n > 0 && probs)
            probabilities.assign(probs, probs + n);
        return TRANSCRIBE_OK;
    }

    void reset() override { whisper_vad_reset_state(context); }
};

transcribe_status SileroModel::vad_session_init(transcribe_vad_session_params const& params, transcribe_vad_session** out)
{
    auto context_params = whisper_vad_default_context_params();
    context_params.n_threads = params.n_threads > 0 ? params.n_threads : 1;
    context_params.use_gpu = false;
    whisper_vad_context* context = whisper_vad_init_from_file_with_params(path.c_str(), context_params);
    if (!context)
        return TRANSCRIBE_ERR_MODEL_LOAD;
    *out = new SileroSession(this, context);
    return TRANSCRIBE_OK;
}

}

transcribe_status load_silero_vad(LoadRequest const& request, transcribe_model** out)
{
    auto const window = window_of(request.path);
    if (!window)
        return TRANSCRIBE_ERR_MODEL_FORMAT;
    // Loading once here proves the file; each session holds its own detector state.
    auto context_params = whisper_vad_default_context_params();
    context_params.use_gpu = false;
    whisper_vad_context* probe = whisper_vad_init_from_file_with_params(request.path.c_str(), context_params);
    if (!probe)
        return TRANSCRIBE_ERR_MODEL_LOAD;
    whisper_vad_free(probe);
    auto model = std::make_unique<SileroModel>();
    model->path = request.path;
    model->window = *window;
    model->device = request.device;
    model->description.role = ModelRole::Vad;
    model->description.arch = "silero_vad";
    model->description.languages = {};
    model->description.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    model->publish_languages();
    *out = model.release();
    return TRANSCRIBE_OK;
}

}
