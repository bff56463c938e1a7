#include "managers/transcription/job/transcription_job.hpp"

#include "audio_toolkit/audio/decode.hpp"
#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "audio_toolkit/chunking/chunking.hpp"
#include "language_detection/language_codes.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "utils/logging.hpp"
#include "utils/guarded.hpp"
#include "utils/task_runner.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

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

// The chunks of one cycle: the next slice of the recording pushed into the chunker, or, once the
// whole recording is in, what the chunker's flush cuts.
struct Cut {
    std::vector<audio_toolkit::chunking::Chunk> chunks;
    bool flushed { false };
};

// Where a job's samples come from, a slice at a time: the entry's recording, or an imported file's
// decoder. Slices are read on the blocking pool while the job runs the engine.
class SliceSource {
public:
    virtual ~SliceSource() = default;
    // The next `count` samples into `out` (fewer only at the end).
    virtual Result<void> read_into(std::size_t count, std::vector<float>& out) = 0;
    virtual bool at_end() const = 0;
    // The samples the recording has, or the best guess while a file is still being decoded.
    virtual std::size_t expected_total() const = 0;
};

class RecordingSource final : public SliceSource {
public:
    explicit RecordingSource(audio_toolkit::audio::SpeechWavReader& reader)
        : m_reader(reader)
    {
    }
    Result<void> read_into(std::size_t count, std::vector<float>& out) override
    {
        auto read = m_reader.read_into(count, out);
        m_at_end = m_reader.position() == m_reader.size();
        return read;
    }
    bool at_end() const override { return m_at_end.load(); }
    std::size_t expected_total() const override { return m_reader.size(); }

private:
    audio_toolkit::audio::SpeechWavReader& m_reader;
    std::atomic<bool> m_at_end { false };
};

// An imported file decoded a slice at a time; each slice is written to the partial recording
// (its header brought up to date) before the job sees it, so that a chunk can be read again
// from there, and the recording is closed once the file's end is reached.
class ImportSource final : public SliceSource {
public:
    ImportSource(audio_toolkit::audio::AudioFileDecoder decoder, audio_toolkit::audio::WavFileWriter writer)
        : m_decoder(std::move(decoder))
        , m_writer(std::move(writer))
    {
    }
    Result<void> read_into(std::size_t count, std::vector<float>& out) override
    {
        TRY(m_decoder.read_into(count, out));
        if (auto written = m_writer.append(out); !written)
            return Error::format("Failed to store the audio: {}", written.error().message());
        m_decoded += out.size();
        m_progress = m_decoder.progress();
        if (m_decoder.finished()) {
            if (auto closed = m_writer.finish(); !closed)
                return Error::format("Failed to store the audio: {}", closed.error().message());
            m_at_end = true;
        } else if (auto flushed = m_writer.flush(); !flushed) {
            return Error::format("Failed to store the audio: {}", flushed.error().message());
        }
        return {};
    }
    bool at_end() const override { return m_at_end.load(); }
    std::size_t expected_total() const override
    {
        std::size_t const decoded = m_decoded.load();
        if (m_at_end.load())
            return decoded;
        double const progress = m_progress.load();
        // Until the file's bytes tell, the length is unknown: as long as the file can be. One
        // sample more than decoded keeps the percentage below 100 until the end.
        if (progress <= 0.0)
            return audio_toolkit::audio::kMaxWavSamples;
        return std::max(decoded + 1, std::size_t(double(decoded) / progress));
    }
    std::size_t decoded() const { return m_decoded.load(); }

private:
    audio_toolkit::audio::AudioFileDecoder m_decoder;
    audio_toolkit::audio::WavFileWriter m_writer;
    std::atomic<std::size_t> m_decoded { 0 };
    std::atomic<double> m_progress { 0.0 };
    std::atomic<bool> m_at_end { false };
};

// Cuts one cycle after another: each slice goes to the chunker whole, which keeps it as it came
// until its samples are handed out in chunks. The next slice can be read ahead of its cycle.
class Cutter {
public:
    Cutter(SliceSource& source, audio_toolkit::chunking::VadFactory vad)
        : m_source(source)
        , m_vad(std::move(vad))
        , m_chunker(m_vad)
    {
    }

    // Reads the next slice now, unless it is read already or the recording is all in.
    void read_ahead()
    {
        if (m_last || m_read)
            return;
        std::vector<float> slice;
        auto read = m_source.read_into(slice_samples(), slice);
        if (read)
            m_read.emplace(std::move(slice));
        else
            m_read.emplace(Error::format("Failed to load audio: {}", read.error().message()));
    }

    Result<Cut> next()
    {
        if (m_last)
            return Cut { m_chunker.finish(), true };
        read_ahead();
        auto read = std::move(*m_read);
        m_read.reset();
        auto slice = TRY(std::move(read));
        m_last = m_source.at_end();
        auto chunks = m_chunker.push(std::move(slice));
        // The chunker cuts only where speech reaches the newest audio, so a long pause would be
        // held whole: past a bound, what it holds is cut as at the end of a recording (where
        // the slice ends, in a pause), and the rest of the recording goes to a fresh chunker.
        if (!m_last && m_chunker.total() - m_chunker.base() > kHeldSamples) {
            for (auto& chunk : m_chunker.finish())
                chunks.push_back(std::move(chunk));
            m_chunker = audio_toolkit::chunking::LongFormChunker(m_vad);
        }
        m_cut = m_cut || !chunks.empty();
        return Cut { std::move(chunks), false };
    }

private:
    // The most audio the chunker may hold without a cut: two slices. It holds 45 s or less after a
    // cut; a slice that ends in a pause leaves it holding the whole pause. (One slice would cut
    // at every slice that ends in a pause, and the shorter chunks cost the engine more.)
    static constexpr std::size_t kHeldSamples = 2 * kJobSliceSamples;
    // Until the chunker has cut, slices are short: it can cut once 45 s are in and the audio
    // ends in speech, and a full slice that ends in a pause would keep the first engine run
    // waiting for a second one to be read and scored.
    static constexpr std::size_t kLeadSliceSamples = kJobSliceSamples / 8;
    std::size_t slice_samples() const { return m_cut ? kJobSliceSamples : kLeadSliceSamples; }

    SliceSource& m_source;
    audio_toolkit::chunking::VadFactory m_vad;
    audio_toolkit::chunking::LongFormChunker m_chunker;
    bool m_last { false };
    // Whether a chunk has been cut yet.
    bool m_cut { false };
    // The slice read ahead, or why it could not be read.
    std::optional<Result<std::vector<float>>> m_read;
};

// Reads and cuts the recording on the blocking pool while the job runs the engine, so that this
// work overlaps the engine's runs. The next slice is read once at most a slice of chunks waits for
// the engine, and cut once the job has taken the last chunk: only one cycle's chunks wait beside
// the one in the engine, and the slice after a long pause's many chunks is not read beside them.
// The reader and the chunker are the producer's alone while it runs.
class CutAhead {
public:
    CutAhead(SliceSource& source, audio_toolkit::chunking::VadFactory vad)
        : m_cutter(source, std::move(vad))
    {
        m_task = utils::TaskRunner::blocking_pool().spawn(
            "job-audio", [this](utils::CancelToken const& cancel) { produce(cancel); });
    }
    CutAhead(CutAhead const&) = delete;
    CutAhead& operator=(CutAhead const&) = delete;
    // A job that ends early stops the producer and waits for it: it works on the job's reader and
    // chunker.
    ~CutAhead()
    {
        m_queue.with_locked([](Queue& queue) { queue.stopped = true; });
        m_queue.notify_all();
        m_task.wait();
    }

    // The next chunk in recording order, or none once the recording is cut to its end.
    Result<std::optional<audio_toolkit::chunking::Chunk>> take()
    {
        auto ahead = m_queue.with_locked_when([](Queue const& queue) { return !queue.items.empty(); }, [](Queue& queue) {
            auto front = std::move(queue.items.front());
            queue.items.pop_front();
            if (front.chunk)
                queue.samples -= front.chunk->size();
            return front;
        });
        m_queue.notify_all();
        if (ahead.failure)
            std::rethrow_exception(ahead.failure);
        if (ahead.error)
            return std::move(*ahead.error);
        return std::move(ahead.chunk);
    }

private:
    // A chunk, the end of the recording (no chunk), or what went wrong.
    struct Ahead {
        std::optional<audio_toolkit::chunking::Chunk> chunk;
        std::optional<Error> error;
        std::exception_ptr failure;
    };
    struct Queue {
        std::deque<Ahead> items;
        // The samples of the chunks waiting.
        std::size_t samples { 0 };
        bool stopped { false };
    };

    // Waits until `ready`; false when the job ends first.
    bool wait_until(utils::CancelToken const& cancel, bool (*ready)(Queue const&))
    {
        return m_queue.with_locked_when(
            [&](Queue const& queue) { return queue.stopped || cancel.is_cancelled() || ready(queue); },
            [&](Queue const& queue) { return !queue.stopped && !cancel.is_cancelled(); });
    }

    void produce(utils::CancelToken const& cancel)
    {
        for (bool last = false; !last;) {
            if (!wait_until(cancel, [](Queue const& queue) { return queue.samples <= kJobSliceSamples; }))
                return;
            std::deque<Ahead> items;
            std::size_t samples = 0;
            try {
                m_cutter.read_ahead();
                if (!wait_until(cancel, [](Queue const& queue) { return queue.items.empty(); }))
                    return;
                auto cut = m_cutter.next();
                if (!cut) {
                    items.push_back({ std::nullopt, std::move(cut).error(), nullptr });
                    last = true;
                } else {
                    for (auto& chunk : cut.value().chunks) {
                        samples += chunk.size();
                        items.push_back({ std::move(chunk), std::nullopt, nullptr });
                    }
                    last = cut.value().flushed;
                    if (last)
                        items.push_back({});
                }
            } catch (...) {
                items.push_back({ std::nullopt, std::nullopt, std::current_exception() });
                last = true;
            }
            m_queue.with_locked([&](Queue& queue) {
                for (auto& item : items)
                    queue.items.push_back(std::move(item));
                queue.samples += samples;
            });
            m_queue.notify_all();
        }
    }

    Cutter m_cutter;
    utils::Guarded<Queue> m_queue;
    utils::TaskHandle m_task;
};

// A job's audio passes through buffers of up to a slice, allocated on the blocking pool's threads
// and freed on the job's. With the allocator's sliding threshold, the first such buffer freed
// moves all later ones from their own mappings into the threads' heaps, which keep the freed
// memory: a long file's job then holds several times the audio it has in hand. A fixed threshold
// keeps every buffer of a megabyte or more in a mapping of its own, given back when it is freed.
void keep_large_buffers_mapped()
{
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

// Spoken-language detection walks the recording from its start until it has heard its window of
// speech, wherever that lies: only a plan that detects gets the samples, read whole for it.
Result<std::vector<float>> detection_samples(TranscriptionManager const& manager,
    std::function<Result<std::vector<float>>()> const& read)
{
    manager.wait_for_loading();
    auto const loaded = manager.loaded_model_info();
    if (!loaded)
        return std::vector<float>();
    auto const settings = settings::get_settings(manager.settings_store());
    auto const choice = manager.choose_language_for_model(settings,
        manager.get_current_model().value_or(settings.selected_model), loaded->capabilities.supports_streaming);
    if (!std::holds_alternative<language_detection::choice::Detect>(choice))
        return std::vector<float>();
    return read();
}

// An imported file is heard for its language over its first minutes only, so that the detection
// never holds a long file whole.
constexpr std::size_t kImportDetectionSamples = 2 * kJobSliceSamples;

Result<std::vector<float>> import_detection_samples(std::filesystem::path const& source)
{
    auto decoder = TRY(audio_toolkit::audio::AudioFileDecoder::open(source));
    std::vector<float> samples;
    TRY(decoder.read_into(kImportDetectionSamples, samples));
    if (samples.size() > kImportDetectionSamples)
        samples.resize(kImportDetectionSamples);
    return samples;
}

// The samples of a chunk again, for another try.
Result<std::vector<float>> reread(std::string const& wav, std::size_t start, std::size_t length)
{
    auto reader = TRY(audio_toolkit::audio::SpeechWavReader::open(wav));
    TRY(reader.seek(start));
    return reader.read(length);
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

Result<JobOutcome> run_transcription_job(JobContext const& context, std::int64_t entry_id, utils::CancelToken const& cancel,
    FileImport const* import)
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
    std::string wav = path.value().string();
    // The recording read a slice at a time, or for an import the file decoded a slice at a time
    // into the partial recording, which a retried chunk reads again until the file is in.
    std::optional<audio_toolkit::audio::SpeechWavReader> reader;
    std::unique_ptr<SliceSource> source;
    ImportSource* importing = nullptr;
    if (import) {
        auto decoder = TRY(audio_toolkit::audio::AudioFileDecoder::open(import->source, cancel));
        auto writer = audio_toolkit::audio::WavFileWriter::create(import->partial);
        if (!writer)
            return Error::format("Failed to store the audio: {}", writer.error().message());
        auto owned = std::make_unique<ImportSource>(std::move(decoder), std::move(writer).value());
        importing = owned.get();
        source = std::move(owned);
        wav = import->partial.string();
    } else {
        auto opened = audio_toolkit::audio::SpeechWavReader::open(wav);
        if (!opened)
            return Error::format("Failed to load audio: {}", opened.error().message());
        reader.emplace(std::move(opened).value());
        if (reader->size() == 0)
            return Error("Recording has no audio samples");
        source = std::make_unique<RecordingSource>(*reader);
    }

    keep_large_buffers_mapped();
    auto const started = Clock::now();
    manager.touch();
    (void)manager.initiate_model_load(false);
    auto prepared = TRY(manager.prepare_transcription(TRY(detection_samples(manager, [&]() -> Result<std::vector<float>> {
        auto samples = import ? import_detection_samples(import->source) : audio_toolkit::audio::read_speech_wav(wav);
        if (!samples)
            return Error::format("Failed to load audio: {}", samples.error().message());
        return std::move(samples).value();
    }))));

    CutAhead cutter(
        *source, current_settings_vad_factory(manager.settings_store(), prepared.settings.vad_backend, manager.resource_dir()));
    std::size_t done = 0;
    std::uint32_t last_percent = 0;
    // Each chunk's text is cleaned as soon as it is in and only the paragraph and the language
    // are kept, so that a long file's transcripts (with their words and tokens) are never held.
    std::vector<std::string> paragraphs;
    std::vector<std::optional<std::string>> languages;
    auto wait = [&] { return history::wait_while_dictation_active(cancel, context.dictation_active, context.poll_interval); };

    for (;;) {
        if (!wait())
            return cancelled;
        auto next = TRY(cutter.take());
        if (!next)
            break;
        auto& chunk = *next;
        std::size_t const length = chunk.size();
        for (int retries = 0;;) {
            if (!wait())
                return cancelled;
            auto const generation = manager.engine_state().cancel_generation.load();
            // The chunk goes to the engine without a copy; a retry reads its samples again from
            // the recording, where the chunk begins after the ones already done.
            std::vector<float> input;
            if (retries == 0)
                input = std::move(chunk);
            else if (auto again = reread(wav, done, length))
                input = std::move(again).value();
            else
                return Error::format("Failed to load audio: {}", again.error().message());
            auto const run_started = Clock::now();
            auto result = manager.transcribe_once(generation, std::move(input), prepared.plan, prepared.model_id);
            if (context.on_engine_run)
                context.on_engine_run(Clock::now() - run_started);
            if (result) {
                auto transcript = std::move(result).value();
                languages.push_back(transcript.language);
                std::vector<protocol::Transcript> one;
                one.push_back(std::move(transcript));
                for (auto& paragraph : job_paragraphs(std::move(one), prepared.plan, prepared.settings, context.cleanup))
                    paragraphs.push_back(std::move(paragraph));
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
            auto const total = std::max(done, source->expected_total());
            auto const percent = std::uint32_t(std::min<std::size_t>(100, done * 100 / total));
            if (percent > last_percent) {
                last_percent = percent;
                if (context.on_progress)
                    context.on_progress(percent);
            }
        }
    }
    log::debug(kJobLogTarget, "Transcribed {} chunks in the background", languages.size());
    std::size_t const total = source->expected_total();
    if (importing) {
        if (total == 0)
            return Error("The file has no audio");
        if (import->complete)
            TRY(import->complete());
    }

    auto const recorded = transcript_language(
        RawTranscription { prepared.plan, {}, language_detection::common_chunk_language(languages) });

    double const wall = std::chrono::duration<double>(Clock::now() - started).count();
    double const audio_seconds = double(total) / audio_toolkit::audio::kSpeechSampleRate;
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
