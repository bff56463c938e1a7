#include "managers/transcription/job/transcription_job.hpp"

#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/chunking/chunking.hpp"
#include "language_detection/language_codes.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "utils/logging.hpp"

#include <algorithm>

namespace korvid::managers::transcription {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<history::LanguageSource> stored_source(LanguageSource source)
{
    switch (source) {
    case LanguageSource::Selected: return history::LanguageSource::Selected;
    case LanguageSource::Model: return history::LanguageSource::Model;
    case LanguageSource::Detected: return history::LanguageSource::Detected;
    case LanguageSource::Fallback: return history::LanguageSource::Fallback;
    }
    return std::nullopt;
}

std::string join_paragraphs(std::vector<std::string> const& paragraphs)
{
    std::string text;
    for (auto const& paragraph : paragraphs) {
        if (!text.empty())
            text += "\n\n";
        text += paragraph;
    }
    return text;
}

}

PostProcessResult no_post_processing(std::string const&, bool requested)
{
    if (requested)
        log::info(kJobLogTarget, "Post-processing is not available here; the transcript is stored alone");
    return {};
}

std::vector<std::string> job_paragraphs(std::vector<protocol::Transcript> transcripts, RunPlan const& plan,
    settings::AppSettings const& settings, TranscriptCleanup const& cleanup)
{
    RawTranscription const raw { plan, {}, std::nullopt };
    bool const vocabulary_given = !plan.options.vocabulary.empty();
    return history::finish_job_transcript(std::move(transcripts), [&](protocol::Transcript transcript) {
        auto const evidence = resolve_language_source(raw, settings.selected_language, transcript.language);
        return cleanup(transcript.text, settings, vocabulary_given, evidence, plan.model_languages);
    });
}

Result<JobOutcome> run_transcription_job(JobContext const& context, std::int64_t entry_id, utils::CancelToken const& cancel)
{
    auto manager = context.transcription;
    auto const& history = *context.history;
    JobOutcome const cancelled { JobOutcome::Kind::Cancelled, false };

    auto entry = TRY(history.get_entry(entry_id));
    if (!entry)
        return Error::format("History entry {} not found", entry_id);

    auto path = history.stored_recording_path(entry->file_name);
    if (!path)
        return Error::format("Failed to load audio: {}", path.error().message());
    auto read = audio_toolkit::audio::read_speech_wav(path.value().string());
    if (!read)
        return Error::format("Failed to load audio: {}", read.error().message());
    auto samples = std::move(read).value();
    if (samples.empty())
        return Error("Recording has no audio samples");

    auto const started = Clock::now();
    manager.touch();
    (void)manager.initiate_model_load(false);
    auto prepared = TRY(manager.prepare_transcription(samples));

    audio_toolkit::chunking::LongFormChunker chunker(
        current_settings_vad_factory(manager.settings_store(), prepared.settings.vad_backend, manager.resource_dir()));
    std::size_t const total = samples.size();
    std::size_t done = 0, offset = 0;
    std::uint32_t last_percent = 0;
    std::vector<protocol::Transcript> transcripts;
    auto wait = [&] { return history::wait_while_dictation_active(cancel, context.dictation_active, context.poll_interval); };

    for (;;) {
        if (!wait())
            return cancelled;
        bool const flushing = offset == total;
        std::vector<audio_toolkit::chunking::Chunk> chunks;
        if (!flushing) {
            std::size_t const end = std::min(total, offset + kJobSliceSamples);
            chunks = chunker.push(std::span<float const>(samples).subspan(offset, end - offset));
            offset = end;
        } else {
            chunks = chunker.finish();
        }
        for (auto& chunk : chunks) {
            std::size_t const length = chunk.size();
            for (int retries = 0;;) {
                if (!wait())
                    return cancelled;
                auto const generation = manager.engine_state().cancel_generation.load();
                // The chunk goes to the engine without a copy; a retry takes its samples again from
                // the recording, where the chunk begins after the ones already done.
                auto input = retries == 0 ? std::move(chunk)
                                          : std::vector<float>(samples.begin() + std::ptrdiff_t(done),
                                                samples.begin() + std::ptrdiff_t(done + length));
                auto result = manager.transcribe_once(generation, std::move(input), prepared.plan, prepared.model_id);
                if (result) {
                    transcripts.push_back(std::move(result).value());
                    break;
                }
                if (result.error().cancelled && retries < kChunkRetries) {
                    ++retries;
                    log::warn(kJobLogTarget, "A background chunk was cancelled; trying it again");
                    continue;
                }
                return Error(run_error_to_transcription_error(result.error()).text);
            }
            done += length;
            if (!cancel.is_cancelled()) {
                auto const percent = std::uint32_t(std::min<std::size_t>(100, done * 100 / total));
                if (percent != last_percent) {
                    last_percent = percent;
                    if (context.on_progress)
                        context.on_progress(percent);
                }
            }
        }
        if (flushing)
            break;
    }
    samples = {};
    log::debug(kJobLogTarget, "Transcribed {} chunks in the background", transcripts.size());

    std::vector<std::optional<std::string>> languages;
    for (auto const& transcript : transcripts)
        languages.push_back(transcript.language);
    auto const recorded = transcript_language(
        RawTranscription { prepared.plan, {}, language_detection::common_chunk_language(languages) });

    auto const paragraphs = job_paragraphs(std::move(transcripts), prepared.plan, prepared.settings, context.cleanup);
    double const wall = std::chrono::duration<double>(Clock::now() - started).count();
    double const audio_seconds = double(total) / 16000.0;
    log::info(kJobLogTarget, "Background transcription of {:.1f}s of audio in {} paragraphs took {:.1f}s ({:.1f}x real time)",
        audio_seconds, paragraphs.size(), wall, wall > 0 ? audio_seconds / wall : 0.0);

    auto text = join_paragraphs(paragraphs);
    if (text.empty())
        return Error("Recording contains no speech");
    if (cancel.is_cancelled())
        return cancelled;

    auto post = context.post_process ? context.post_process(text, entry->post_process_requested) : PostProcessResult {};
    if (cancel.is_cancelled())
        return cancelled;

    history::TranscriptionUpdate update { std::move(text), std::move(post.text), std::move(post.prompt),
        recorded.language, stored_source(recorded.source) };
    TRY(history.update_transcription(entry_id, update));
    return JobOutcome { JobOutcome::Kind::Stored, post.failed };
}

}
