/*
 * Feeds live audio to a `ChunkedTranscription` and turns its end result into a `LiveOutcome`. The
 * constructor leaves the plan pending, `push` may decode chunks on the calling thread, and
 * `finish` decodes the rest and joins the texts. `finish` empties the optional, so no `push` may
 * follow it.
 */
#include "managers/transcription/chunked/live_chunks.hpp"

#include "managers/transcription/live/live_transcription.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::transcription {

LiveChunks::LiveChunks(TranscriptionManager manager, protocol::LoadedInfo loaded, settings::AppSettings settings,
    LanguageChoice choice, std::string model_id)
    : m_model_id(std::move(model_id))
{
    log::info(kLiveLogTarget, "Live long-form chunking started (model '{}')", m_model_id);
    auto const generation = manager.engine_state().cancel_generation.load();
    // Copied out first, because the settings are moved into the pending plan below.
    auto const backend = settings.vad_backend;
    auto factory = current_settings_vad_factory(manager.settings_store(), backend, manager.resource_dir());
    m_chunked.emplace(manager, generation,
        ChunkedTranscription::PendingPlan { std::move(loaded), std::move(settings), std::move(choice) }, m_model_id,
        std::move(factory));
}

void LiveChunks::push(std::vector<float> samples)
{
    m_chunked->push(std::move(samples));
}

LiveOutcome LiveChunks::finish(std::size_t recording_samples) &&
{
    auto chunked = std::move(*m_chunked);
    m_chunked.reset();
    // A count is compared only without an error: after one, `push` drops samples, so the count may
    // fall short, and the error itself must decide between Stopped and Fallback.
    if (chunked.accepted_samples() != recording_samples && !chunked.has_error()) {
        log::debug(kLiveLogTarget, "Live chunks saw {} of the recording's {} samples; transcribing it in batch",
            chunked.accepted_samples(), recording_samples);
        return { LiveOutcome::Fallback {} };
    }
    // Read before `finish`, which adds the chunks decoded after the stop.
    std::size_t const while_recording = chunked.decoded_chunks();
    auto finished = std::move(chunked).finish();
    if (!finished) {
        if (finished.error().cancelled)
            return { LiveOutcome::Stopped { finished.error() } };
        log::info(kLiveLogTarget, "Live chunks failed ({}); transcribing in batch", run_error_text(finished.error()));
        return { LiveOutcome::Fallback {} };
    }
    auto& done = finished.value();
    if (while_recording > 0)
        log::info(kLiveLogTarget, "{} of {} chunks were decoded while recording", while_recording, done.transcripts.size());
    auto merged = merge_transcripts(done.transcripts);
    return { LiveOutcome::Finished {
        RawTranscription { std::move(done.plan), std::move(merged.text), std::move(merged.language) } } };
}

}
