// whisper.cpp's Silero VAD behind the layer's VAD sessions: frame by frame, with the detector's
// state kept from one feed to the next.

#include "whisper_engine.hpp"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

namespace transcribe::whisper {

namespace {

// whisper.cpp's detector graph has its sizes built in, and its loader checks neither the
// hyper-parameters against them nor that the file is whole: it takes a file without tensors for
// an empty test model and a last tensor that ends early for data. So the layout is checked here,
// as whisper.cpp's converter writes it: the header, then every tensor once, then the end.
constexpr std::int32_t kWindow = 512;
constexpr std::int32_t kF32 = 0, kF16 = 1;

struct ExpectedTensor {
    std::string_view name;
    std::int32_t type;
    std::array<std::int32_t, 4> shape; // ggml's order, fastest first
};

constexpr ExpectedTensor kTensors[] = {
    { "_model.stft.forward_basis_buffer", kF16, { 256, 1, 258, 1 } },
    { "_model.encoder.0.reparam_conv.weight", kF16, { 3, 129, 128, 1 } },
    { "_model.encoder.0.reparam_conv.bias", kF32, { 128, 1, 1, 1 } },
    { "_model.encoder.1.reparam_conv.weight", kF16, { 3, 128, 64, 1 } },
    { "_model.encoder.1.reparam_conv.bias", kF32, { 64, 1, 1, 1 } },
    { "_model.encoder.2.reparam_conv.weight", kF16, { 3, 64, 64, 1 } },
    { "_model.encoder.2.reparam_conv.bias", kF32, { 64, 1, 1, 1 } },
    { "_model.encoder.3.reparam_conv.weight", kF16, { 3, 64, 128, 1 } },
    { "_model.encoder.3.reparam_conv.bias", kF32, { 128, 1, 1, 1 } },
    { "_model.decoder.rnn.weight_ih", kF32, { 128, 512, 1, 1 } },
    { "_model.decoder.rnn.weight_hh", kF32, { 128, 512, 1, 1 } },
    { "_model.decoder.rnn.bias_ih", kF32, { 512, 1, 1, 1 } },
    { "_model.decoder.rnn.bias_hh", kF32, { 512, 1, 1, 1 } },
    { "_model.decoder.decoder.2.weight", kF16, { 128, 1, 1, 1 } },
    { "_model.decoder.decoder.2.bias", kF32, { 1, 1, 1, 1 } },
};

// The hyper-parameters after the model type and version: frame and context samples, the four
// encoder layers (in, out, kernel), the LSTM's input and hidden size, the final convolution's.
constexpr std::int32_t kHyper[] = { 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1 };

class Reader {
public:
    explicit Reader(std::string const& path)
        : m_in(path, std::ios::binary)
    {
        std::error_code error;
        auto const size = std::filesystem::file_size(path, error);
        m_size = error ? 0 : std::uint64_t(size);
    }

    std::uint64_t left() const { return m_at <= m_size ? m_size - m_at : 0; }

    std::optional<std::int32_t> i32()
    {
        std::int32_t value = 0;
        if (left() < 4 || !m_in.read(reinterpret_cast<char*>(&value), 4))
            return std::nullopt;
        m_at += 4;
        return value;
    }
    std::optional<std::string> text(std::size_t length)
    {
        std::string value(length, '\0');
        if (left() < length || !m_in.read(value.data(), std::streamsize(length)))
            return std::nullopt;
        m_at += length;
        return value;
    }
    bool skip(std::uint64_t bytes)
    {
        if (left() < bytes || !m_in.seekg(std::streamoff(bytes), std::ios::cur))
            return false;
        m_at += bytes;
        return true;
    }

private:
    std::ifstream m_in;
    std::uint64_t m_size { 0 };
    std::uint64_t m_at { 0 };
};

transcribe_status check_layout(std::string const& path)
{
    Reader in(path);
    auto const magic = in.i32();
    auto const length = in.i32();
    if (!magic || !length || *length < 0 || *length > 48 || !in.text(std::size_t(*length)))
        return TRANSCRIBE_ERR_MODEL_FORMAT;
    for (int i = 0; i < 3; ++i) // the detector's version
        if (!in.i32())
            return TRANSCRIBE_ERR_MODEL_FORMAT;
    auto const window = in.i32();
    auto const context = in.i32();
    if (!window || !context)
        return TRANSCRIBE_ERR_MODEL_FORMAT;
    if (*window != kWindow)
        return TRANSCRIBE_ERR_MODEL_LOAD;
    for (std::int32_t expected : kHyper) {
        auto const value = in.i32();
        if (!value || *value != expected)
            return TRANSCRIBE_ERR_MODEL_LOAD;
    }

    std::array<bool, std::size(kTensors)> seen {};
    while (in.left() > 0) {
        auto const n_dims = in.i32();
        auto const name_length = in.i32();
        auto const type = in.i32();
        if (!n_dims || !name_length || !type || *n_dims < 0 || *n_dims > 4 || *name_length < 1 || *name_length > 64)
            return TRANSCRIBE_ERR_MODEL_LOAD;
        std::array<std::int32_t, 4> shape { 1, 1, 1, 1 };
        for (int d = 0; d < *n_dims; ++d) {
            auto const size = in.i32();
            if (!size)
                return TRANSCRIBE_ERR_MODEL_LOAD;
            shape[std::size_t(d)] = *size;
        }
        auto const name = in.text(std::size_t(*name_length));
        if (!name)
            return TRANSCRIBE_ERR_MODEL_LOAD;
        auto const known = std::find_if(std::begin(kTensors), std::end(kTensors),
            [&](ExpectedTensor const& tensor) { return tensor.name == *name; });
        if (known == std::end(kTensors))
            return TRANSCRIBE_ERR_MODEL_LOAD;
        auto const index = std::size_t(known - std::begin(kTensors));
        if (seen[index] || known->type != *type || known->shape != shape)
            return TRANSCRIBE_ERR_MODEL_LOAD;
        std::uint64_t elements = 1;
        for (auto size : shape)
            elements *= std::uint64_t(size);
        if (!in.skip(elements * (*type == kF16 ? 2 : 4)))
            return TRANSCRIBE_ERR_MODEL_LOAD;
        seen[index] = true;
    }
    return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_MODEL_LOAD;
}

struct SileroModel final : transcribe_model {
    std::string path;
    std::int32_t window { kWindow };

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
    // whisper.cpp leaves the detector's state memory as it was allocated and clears it only at
    // the start of its own whole-buffer detection; a session starts from silence instead.
    whisper_vad_reset_state(context);
    *out = new SileroSession(this, context);
    return TRANSCRIBE_OK;
}

}

transcribe_status load_silero_vad(LoadRequest const& request, transcribe_model** out)
{
    if (auto const status = check_layout(request.path))
        return status;
    // Loading once here proves the file; each session holds its own detector state.
    auto context_params = whisper_vad_default_context_params();
    context_params.use_gpu = false;
    whisper_vad_context* probe = whisper_vad_init_from_file_with_params(request.path.c_str(), context_params);
    if (!probe)
        return TRANSCRIBE_ERR_MODEL_LOAD;
    whisper_vad_free(probe);
    auto model = std::make_unique<SileroModel>();
    model->path = request.path;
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
