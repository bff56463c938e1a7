/*
 * Cuts incoming samples into chunks and runs the engine on each one in turn, on the caller's
 * thread. `push` and `finish` both hand the chunker's output to `transcribe_chunked`, which
 * settles the plan on the first chunk and collects the transcripts. The first failed run is kept
 * in `m_error`; it stops all later decoding and is what `finish` returns.
 */
#include "managers/transcription/chunked_transcription.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::transcription {

ChunkedTranscription::ChunkedTranscription(TranscriptionManager manager, std::uint64_t cancel_generation,
    std::variant<RunPlan, PendingPlan> plan, std::string model_id, audio_toolkit::chunking::VadFactory factory)
    : m_manager(std::move(manager))
    , m_cancel_generation(cancel_generation)
    , m_plan(std::move(plan))
    , m_model_id(std::move(model_id))
    , m_chunker(std::move(factory))
{
}

void ChunkedTranscription::push(std::vector<float> samples)
{
    // Samples after an error never reach the chunker, so `accepted_samples` stops growing as well.
    if (m_error)
        return;
    transcribe_chunked(m_chunker.push(std::move(samples)));
}

// Only the first call with a pending plan looks at `samples`; later calls return the stored plan,
// so every chunk runs with the same one.
RunPlan const& ChunkedTranscription::resolve_plan(std::span<float const> samples)
{
    if (auto* pending = std::get_if<PendingPlan>(&m_plan)) {
        // The result goes into a local first, because `pending` points into `m_plan` and dies when
        // the variant is assigned.
        auto plan = detect_spoken_language(m_manager.detection_context(), pending->loaded, pending->settings,
            pending->choice, samples);
        m_plan = std::move(plan);
    }
    return std::get<RunPlan>(m_plan);
}

void ChunkedTranscription::transcribe_chunked(std::vector<audio_toolkit::chunking::Chunk> chunks)
{
    for (auto& chunk : chunks) {
        if (m_error)
            return;
        auto const plan = resolve_plan(chunk);
        // Plan and duration are taken while the chunk still holds its samples; the run below moves
        // them away.
        double const seconds = double(chunk.size()) / audio_toolkit::audio::kSpeechSampleRate;
        auto const started = std::chrono::steady_clock::now();
        auto result = m_manager.transcribe_once(m_cancel_generation, std::move(chunk), plan, m_model_id);
        if (!result) {
            log::info(kChunkedLogTarget, "Chunk decoding stopped: {}", run_error_text(result.error()));
            m_error = std::move(result).error();
            return;
        }
        // Only a chunk's text and language are joined at the end: its segments, words and tokens
        // are let go at once, so that a long file's transcripts do not grow with it.
        auto transcript = std::move(result).value();
        protocol::Transcript kept;
        kept.text = std::move(transcript.text);
        kept.language = std::move(transcript.language);
        m_transcripts.push_back(std::move(kept));
        // The floor keeps the speed from dividing by zero. A chunk of 30 s decoded in 1.5 s is
        // logged as 20x.
        double const elapsed = std::max(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.000001);
        log::info(kChunkedLogTarget, "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
            m_transcripts.size(), seconds, elapsed, seconds / elapsed);
    }
}

Result<ChunkedTranscription::Finished, ReplyError> ChunkedTranscription::finish() &&
{
    if (m_error)
        return *m_error;
    // The chunker's remaining audio can fail too, hence the second look at `m_error`.
    transcribe_chunked(m_chunker.finish());
    if (m_error)
        return *m_error;
    if (m_transcripts.size() > 1)
        log::info(kChunkedLogTarget, "Decoded {:.1f}s of audio in {} chunks", double(m_chunker.total()) / audio_toolkit::audio::kSpeechSampleRate,
            m_transcripts.size());
    // If no chunk was ever cut, the plan is still pending and is decided here on empty audio;
    // otherwise the span is ignored.
    auto plan = resolve_plan({});
    return Finished { std::move(m_transcripts), std::move(plan) };
}

audio_toolkit::chunking::VadFactory chunker_vad_factory(settings::VadBackend backend,
    audio_toolkit::vad::VadEnvironment environment)
{
    // The environment is copied, so every detector from this factory gets the same sensitivity.
    return [backend, environment]() { return audio_toolkit::vad::create_frame_vad(backend != settings::VadBackend::Silero, environment); };
}

audio_toolkit::chunking::VadFactory current_settings_vad_factory(settings::SettingsStore& store,
    settings::VadBackend backend, std::optional<std::filesystem::path> resource_dir)
{
    // The store is held by reference and must outlive the factory; the backend and the resource
    // folder stay as they were at creation.
    return [&store, backend, resource_dir = std::move(resource_dir)]() {
        audio_toolkit::vad::VadEnvironment const environment { settings::get_settings(store).korvid.mic_sensitivity,
            resource_dir };
        return audio_toolkit::vad::create_frame_vad(backend != settings::VadBackend::Silero, environment);
    };
}

}
