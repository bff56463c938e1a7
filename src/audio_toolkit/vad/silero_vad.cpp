/*
 * Runs a voice activity model through the speech engine and turns its probabilities into a speech
 * or non-speech answer for each frame. create is the way in: it checks the threshold, prepares the
 * CPU backend, loads the model, checks its format and opens a session. push_frame passes one frame
 * to probabilities and compares the result with the threshold. All calls feed the same session, so
 * they share its stream until reset is called.
 */
#include "audio_toolkit/vad/silero_vad.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"

#include <climits>

namespace korvid::audio_toolkit::vad {

using engine_supervisor::engine::EngineFailure;

SileroVad::SileroVad(engine_supervisor::engine::EngineModel model, transcribe_vad_session* session,
    std::size_t frame_size, float threshold)
    : m_model(std::move(model))
    , m_session(session)
    , m_frame_size(frame_size)
    , m_threshold(threshold)
{
}

// The body runs before the members are destroyed, so the session is freed while the model it was
// opened on still exists.
SileroVad::~SileroVad()
{
    transcribe_vad_session_free(m_session);
}

Result<std::unique_ptr<SileroVad>> SileroVad::create(std::filesystem::path const& model_path, float threshold)
{
    auto wrap = [](std::string const& text) { return Error::format("Failed to create SileroVad: {}", text); };
    // Written as a negated range test so that NaN is refused as well: both comparisons are false
    // for it.
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return wrap("threshold must be between 0.0 and 1.0");
    if (auto init = engine_supervisor::engine::init_cpu_backends_once(); !init)
        return wrap(fmt::format("Failed to initialize zidurododa.daz CPU backend: {}", init.error().message()));

    engine_supervisor::engine::ModelLoadOptions options;
    options.backend = engine_supervisor::protocol::Backend::Cpu;
    auto loaded = engine_supervisor::engine::engine_model_load(model_path.string(), options);
    if (!loaded)
        return wrap(fmt::format("Failed to load VAD model: {}", loaded.error().display()));

    transcribe_vad_info info;
    transcribe_vad_info_init(&info);
    if (auto status = transcribe_vad_get_info(loaded->get(), &info); status != TRANSCRIBE_OK)
        return wrap(fmt::format("Model does not support VAD: {}", EngineFailure::from_status("vad info", status).display()));
    // A frame size below 1 has to be refused here, since probabilities divides by it and a
    // negative value would become huge as std::size_t.
    if (info.sample_rate != int(audio::kSpeechSampleRate) || info.frame_size < 1)
        return wrap(fmt::format("unsupported VAD model: {} Hz, {} samples per frame", info.sample_rate, info.frame_size));

    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    params.n_threads = 1;
    transcribe_vad_session* session = nullptr;
    if (auto status = transcribe_vad_session_init(loaded->get(), &params, &session); status != TRANSCRIBE_OK)
        return wrap(fmt::format("Failed to create VAD session: {}",
            EngineFailure::from_status("vad session init", status).display()));
    // The constructor is private, which rules out std::make_unique. From here on the object owns
    // both model and session, and its destructor frees the session.
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(loaded).value(), session, std::size_t(info.frame_size), threshold));
}

Result<std::vector<float>> SileroVad::probabilities(std::span<float const> samples)
{
    // With frames of 512 samples, 1024 samples pass as two frames and 1000 are refused. An empty
    // span passes too and returns an empty list below without touching the session.
    if (samples.size() % m_frame_size != 0)
        return Error::format("expected whole {}-sample frames, got {} samples", m_frame_size, samples.size());
    // The engine takes the sample count as int32_t, so a larger one must be stopped before the
    // cast.
    if (samples.size() > std::size_t(INT32_MAX))
        return Error::format("{} samples exceed the largest signed 32-bit value", samples.size());
    if (samples.empty())
        return std::vector<float>();
    auto engine_error = [](char const* context, transcribe_status status) {
        return Error::format("Silero VAD error: {}", EngineFailure::from_status(context, status).display());
    };
    if (auto status = transcribe_vad_stream_feed(m_session, samples.data(), int32_t(samples.size())); status != TRANSCRIBE_OK)
        return engine_error("vad stream feed", status);
    transcribe_vad_result result;
    transcribe_vad_result_init(&result);
    if (auto status = transcribe_vad_get_result(m_session, &result); status != TRANSCRIBE_OK)
        return engine_error("vad result", status);
    float const* probabilities = transcribe_vad_probs(m_session);
    std::size_t const frames = samples.size() / m_frame_size;
    // A null pointer or a count below 1 is treated as zero probabilities, which keeps a negative
    // count from turning into a huge unsigned one. As at least one frame was fed, zero then fails
    // the comparison below, and the copy at the end always has a valid pointer.
    std::size_t const count = probabilities && result.n_probs >= 1 ? std::size_t(result.n_probs) : 0;
    if (count != frames)
        return Error::format("Silero VAD returned {} probabilities for {} frames", count, frames);
    return std::vector<float>(probabilities, probabilities + count);
}

Result<VadFrame> SileroVad::push_frame(std::span<float const> frame)
{
    if (frame.size() != m_frame_size)
        return Error::format("expected {} samples, got {}", m_frame_size, frame.size());
    auto const p = TRY(probabilities(frame));
    // The span is exactly one frame long, so a successful call returned exactly one probability
    // and front() is valid. The comparison is strict: a probability equal to the threshold is not
    // speech.
    if (p.front() > m_threshold)
        return VadFrame { frame };
    return VadFrame {};
}

// Resets only the engine's stream; the model, the session and the threshold stay in use. The
// interface returns nothing, so the status is dropped.
void SileroVad::reset()
{
    (void)transcribe_vad_stream_reset(m_session);
}

}
