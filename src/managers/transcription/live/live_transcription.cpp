/*
 * Feeds captured audio to the speech engine while a dictation records, and turns what comes back
 * into one LiveOutcome at the end. start_stream claims a token, installs a feed and starts a
 * detached thread; that thread waits for the model to load, picks an engine stream or long-form
 * chunks, then works through the feed's messages in order. finish_live takes the feed, sends
 * LiveFinish and blocks for the answer, while stop_live_sample_feed abandons the work. The token
 * keeps a second worker out until the thread has ended, and a stream's figures are shared with the
 * engine's callback under stats_mutex.
 */
#include "managers/transcription/live/live_transcription.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "events/send.hpp"
#include "managers/transcription/chunked/live_chunks.hpp"
#include "utils/logging.hpp"

#include <thread>

namespace korvid::managers::transcription {

// Lets the free functions here work on the manager's own state, so that a copy of the manager is
// all the live thread has to carry.
struct LiveAccess {
    static auto& state(TranscriptionManager const& manager) { return *manager.m_state; }
};

namespace {

using Clock = std::chrono::steady_clock;
using engine_supervisor::StreamFinal;
using engine_supervisor::StreamProgress;
namespace command = engine_supervisor::command;

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Builds a bracketed list for the log: en and de give ["en", "de"], and an empty list gives [].
std::string quoted_list(std::vector<std::string> const& codes)
{
    std::string text = "[";
    for (std::size_t i = 0; i < codes.size(); ++i)
        text += fmt::format("{}\"{}\"", i ? ", " : "", codes[i]);
    return text + "]";
}

// An open engine stream; an unfinished one is reset when it goes.
class StreamHandle {
public:
    StreamHandle(engine_supervisor::EngineHandle engine, std::shared_ptr<std::atomic<bool>> closed, std::uint64_t id,
        std::uint64_t generation)
        : m_engine(std::move(engine))
        , m_closed(std::move(closed))
        , m_id(id)
        , m_generation(generation)
    {
    }
    // Not copyable, because each copy would cancel the same stream again when it ends.
    StreamHandle(StreamHandle const&) = delete;
    StreamHandle& operator=(StreamHandle const&) = delete;
    ~StreamHandle()
    {
        if (m_finished)
            return;
        // The flag was shared with the engine side in BeginStream, so the closing can be seen
        // there before the queued CancelStream is reached.
        m_closed->store(true);
        (void)m_engine.send(command::CancelStream { m_id });
    }

    // The result of the send is dropped; an engine that has stopped is noticed at finalize, where
    // the missing reply leads to a batch run.
    void feed(std::vector<float> samples) const { (void)m_engine.send(command::FeedStream { std::move(samples), m_id }); }

    // Has three layers of result: nothing when the command could not be sent or no answer came, an
    // error reply, or a value that may itself hold no StreamFinal. The caller has to tell them
    // apart before reading the text.
    std::optional<engine_supervisor::Reply<std::optional<StreamFinal>>> finalize(bool want_language)
    {
        // Set before the send, so the destructor sends no CancelStream after this call, whether or
        // not the send succeeds.
        m_finished = true;
        auto [sender, receiver] = utils::OneShot<engine_supervisor::Reply<std::optional<StreamFinal>>>::make();
        if (!m_engine.send(command::FinalizeStream { std::move(sender), m_id, m_generation, want_language }))
            return std::nullopt;
        return receiver.receive();
    }

private:
    engine_supervisor::EngineHandle m_engine;
    std::shared_ptr<std::atomic<bool>> m_closed;
    std::uint64_t m_id;
    std::uint64_t m_generation;
    bool m_finished { false };
};

// Everything an open stream needs until its end. The handle sits behind a pointer because it can't
// be moved itself, while this struct has to move into the LiveMode variant.
struct Streaming {
    std::unique_ptr<StreamHandle> handle;
    std::string model_id;
    // Shared ownership, since the engine's callback holds the same mutex and figures and may still
    // run after this struct is gone.
    std::shared_ptr<std::mutex> stats_mutex;
    std::shared_ptr<LiveStats> stats;
    // True when the language was still unknown at the start, so the engine is asked for it at
    // finalize.
    bool want_language { false };
    RunPlan plan;
};

// Reads the figures without locking, so the caller must hold the stats mutex. At 16000 samples a
// second, 480000 samples are 30 s of audio; with 6 s of compute that logs 5.00x real-time, and
// zero compute logs 0.00x instead of dividing by zero.
void log_perf_line(char const* prefix, LiveStats const& stats)
{
    double const compute = seconds_of(stats.compute);
    double const streamed = double(stats.samples_fed) / 16000.0;
    log::debug(kLogTarget,
        "{}: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), input_received={:.2f}s, "
        "committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} updates emitted",
        prefix, streamed, compute, compute > 0 ? streamed / compute : 0.0, double(stats.input_received_ms) / 1000.0,
        double(stats.audio_committed_ms) / 1000.0, stats.buffered_ms, stats.revision, stats.frames_fed,
        stats.updates_emitted);
}

// Opens the engine stream and waits for the engine to accept it; returns nothing when it refuses
// or can't be reached, and the caller then clears the feed.
std::optional<Streaming> begin_stream(TranscriptionManager const& manager, protocol::LoadedInfo const& loaded,
    settings::AppSettings const& settings, LanguageChoice const& choice, std::string const& model_id)
{
    auto& state = LiveAccess::state(manager);
    // No audio exists yet, so the sample span is empty: a Detect choice finds less than the
    // minimum of speech and ends in its fallback.
    auto plan = detect_spoken_language(manager.detection_context(), loaded, settings, choice, {});
    auto const evidence = resolve_language_source(RawTranscription { plan, {}, std::nullopt }, settings.selected_language,
        std::nullopt);
    bool const want_language = evidence.kind == OutputLanguageEvidence::Kind::Unknown;

    auto stats_mutex = std::make_shared<std::mutex>();
    auto stats = std::make_shared<LiveStats>();
    // Starts the five-second clock of the performance line; left at its default, the first update
    // could already log one.
    stats->perf_stamp = Clock::now();
    StreamTextCallback callback { state.services.events, evidence, settings.chinese_script, stats_mutex, stats };

    auto& shared = *state.engine.shared;
    // fetch_add returns the old value, so the id is the counter's new value: a counter at 4 gives
    // stream 5.
    std::uint64_t const stream_id = shared.next_stream_id.fetch_add(1) + 1;
    // Read once here and sent with both BeginStream and FinalizeStream, so the finalize carries
    // the generation the stream began under, not a later one.
    std::uint64_t const generation = shared.cancel_generation.load();
    auto closed = std::make_shared<std::atomic<bool>>(false);

    auto [sender, receiver] = utils::OneShot<engine_supervisor::Reply<std::monostate>>::make();
    command::BeginStream begin { std::move(sender), plan.options, protocol::StreamOptions {}, closed,
        [callback = std::move(callback)](StreamProgress const& update) { emit_stream_text(callback, update); }, stream_id,
        generation, 0 };
    std::optional<engine_supervisor::Reply<std::monostate>> reply;
    if (state.engine.send(std::move(begin)))
        reply = receiver.receive();
    // A failed send and an unanswered command both leave the reply empty; turning them into an
    // ordinary error lets one branch below handle every failure.
    if (!reply)
        reply = engine_supervisor::Reply<std::monostate>(ReplyError::failed(kEngineStoppedText));
    if (reply->is_error()) {
        auto const text = run_error_text(reply->error());
        log::error(kLiveLogTarget, "Failed to begin stream: {}", text);
        // The engine may have lost the model on the way; a later load starts afresh then.
        TranscriptionManager(manager).forget_lost_model(model_id, text);
        return std::nullopt;
    }
    // Made only after the engine accepted the stream, so a failed begin sends no CancelStream.
    auto handle = std::make_unique<StreamHandle>(state.engine, std::move(closed), stream_id, generation);
    state.live_running = true;
    log::info(kLiveLogTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id, loaded.backend);
    return Streaming { std::move(handle), model_id, std::move(stats_mutex), std::move(stats), want_language,
        std::move(plan) };
}

// Ends the stream and sorts the reply: text gives Finished, an error reply gives Stopped, and a
// missing or blank result leaves the outcome at its default for the batch run.
LiveOutcome finalize_stream(TranscriptionManager& manager, Streaming& stream)
{
    auto reply = stream.handle->finalize(stream.want_language);
    LiveOutcome outcome;
    std::size_t chars = 0;
    // Covers both a missing reply and a reply without a result; it has to come first, since the
    // last branch dereferences both layers.
    if (!reply || (reply->has_value() && !reply->value())) {
        log::error(kLiveLogTarget, "Live transcription could not be finalized; falling back to batch transcription");
        manager.forget_lost_model(stream.model_id, "live transcription failed and the model could not be restarted");
    } else if (reply->is_error()) {
        log::info(kLiveLogTarget, "Live transcription finalize stopped: {}", run_error_text(reply->error()));
        outcome.value = LiveOutcome::Stopped { reply->error() };
    } else {
        auto& final = *reply->value();
        {
            // An update callback on the supervisor's thread may be writing the same figures.
            std::lock_guard lock(*stream.stats_mutex);
            auto& stats = *stream.stats;
            // Compute time is per update and is summed, while the fields below are running totals
            // from the engine and are overwritten.
            stats.compute += final.elapsed;
            stats.revision = final.update.revision;
            stats.input_received_ms = final.update.input_received_ms;
            stats.audio_committed_ms = final.update.audio_committed_ms;
            stats.buffered_ms = final.update.buffered_ms;
        }
        if (audio_toolkit::text::trim_white_space(final.text.full).empty()) {
            log::info(kLiveLogTarget, "Live transcription produced no text; retrying in batch");
        } else {
            // Taken before the text is moved out in the next statement.
            chars = final.text.full.size();
            outcome.value = LiveOutcome::Finished { RawTranscription { stream.plan, std::move(final.text.full),
                std::move(final.language) } };
        }
    }
    // The mutex is locked a second time here, which works only because the lock above ended with
    // its own block.
    std::lock_guard lock(*stream.stats_mutex);
    auto const& stats = *stream.stats;
    double const compute = seconds_of(stats.compute);
    double const streamed = double(stats.samples_fed) / 16000.0;
    log::info(kLogTarget,
        "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
        "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} updates "
        "emitted, {} chars",
        compute, streamed, compute > 0 ? streamed / compute : 0.0, double(stats.input_received_ms) / 1000.0,
        double(stats.audio_committed_ms) / 1000.0, stats.buffered_ms, stats.revision, stats.frames_fed,
        stats.updates_emitted, chars);
    return outcome;
}

using LiveMode = std::variant<Streaming, LiveChunks>;

// Set-up and message loop; the mode goes (resetting an open stream) before the thread's end.
void run_live(TranscriptionManager& manager, utils::Channel<LiveFeedMessage>::Receiver& receiver,
    std::atomic<bool> const& stop)
{
    // Without this wait, a model that is still loading would look like one that isn't loaded, and
    // the dictation would lose its live run.
    manager.wait_for_loading();
    auto const model_id = manager.get_current_model().value_or("");
    auto loaded = manager.loaded_model_info();
    if (!loaded) {
        log::info(kLogTarget,
            "Live streaming is unavailable for model '{}': it is not loaded in the speech engine; batch "
            "transcription is used",
            model_id);
        // With the feed gone, finish_live finds nothing to take and answers Fallback at once.
        manager.clear_live_feed();
        return;
    }
    auto const& capabilities = loaded->capabilities;
    log::info(kLogTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
        model_id, loaded->arch, loaded->variant, capabilities.supports_streaming, capabilities.supports_translate,
        quoted_list(capabilities.languages));

    bool const streaming = capabilities.supports_streaming;
    // A model that can't stream goes on only when it has no long-form support of its own and the
    // chunking setting is on; a streaming model skips both tests.
    if (!streaming && (loaded->supports_long_form || !settings::get_settings(manager.settings_store()).long_form_chunking)) {
        manager.clear_live_feed();
        return;
    }
    auto settings = settings::get_settings(manager.settings_store());
    auto choice = manager.choose_language_for_model(settings, model_id, streaming);

    std::optional<LiveMode> mode;
    if (streaming) {
        auto stream = begin_stream(manager, *loaded, settings, choice, model_id);
        if (!stream) {
            manager.clear_live_feed();
            return;
        }
        mode.emplace(std::in_place_type<Streaming>, std::move(*stream));
    } else {
        mode.emplace(std::in_place_type<LiveChunks>, manager, std::move(*loaded), std::move(settings), std::move(choice),
            model_id);
    }
    manager.touch();

    // Messages arrive in the order they were sent, so a LiveFinish is reached only after the audio
    // queued before it. Returning from the loop destroys the mode, which cancels a stream that
    // wasn't finalized.
    while (auto message = receiver.recv()) {
        if (auto* samples = std::get_if<LiveSamples>(&*message)) {
            // After a stop the queued audio is only drained, not decoded, so the loop soon reaches
            // the LiveStop behind it.
            if (stop.load())
                continue;
            manager.touch();
            if (auto* stream = std::get_if<Streaming>(&*mode)) {
                {
                    // The lock covers just the counters and ends before the feed; the size must be
                    // read before the samples are moved.
                    std::lock_guard lock(*stream->stats_mutex);
                    ++stream->stats->frames_fed;
                    stream->stats->samples_fed += samples->samples.size();
                }
                stream->handle->feed(std::move(samples->samples));
            } else {
                std::get<LiveChunks>(*mode).push(std::move(samples->samples));
            }
            continue;
        }
        if (auto* finish = std::get_if<LiveFinish>(&*message)) {
            LiveOutcome outcome;
            if (auto* stream = std::get_if<Streaming>(&*mode))
                outcome = finalize_stream(manager, *stream);
            else
                outcome = std::move(std::get<LiveChunks>(*mode)).finish(finish->recording_samples);
            (void)finish->reply.send(std::move(outcome));
        }
        return; // Finish, or Stop
    }
}

}

void emit_stream_text(StreamTextCallback const& callback, StreamProgress const& update)
{
    // Held for the whole call, event included, so the figures and the log line below stay
    // consistent with each other.
    std::lock_guard lock(*callback.stats_mutex);
    auto& stats = *callback.stats;
    stats.compute += update.elapsed;
    stats.revision = update.update.revision;
    stats.input_received_ms = update.update.input_received_ms;
    stats.audio_committed_ms = update.update.audio_committed_ms;
    stats.buffered_ms = update.update.buffered_ms;
    // An update without text refreshes the figures but sends no event.
    if (update.text) {
        ++stats.updates_emitted;
        auto [committed, tentative] = live_text_in_script(update.text->committed, update.text->tentative,
            callback.evidence, callback.chinese_script);
        if (callback.events) {
            if (auto sent = events::send<events::StreamText>(*callback.events, StreamTextEvent { committed, tentative }); !sent)
                log::debug(kLiveLogTarget, "Failed to emit stream text: {}", sent.error().message());
        }
    }
    // At most one line in five seconds: with the stamp at 0 s, an update at 3 s logs nothing, one
    // at 6 s logs and moves the stamp, and the next line comes at 11 s or later. The stamp also
    // moves when debug mode is off.
    auto const now = Clock::now();
    if (now - stats.perf_stamp >= std::chrono::seconds(5)) {
        if (log::debug_mode())
            log_perf_line("Live preview perf", stats);
        stats.perf_stamp = now;
    }
}

// Takes the manager by value, because the thread is detached and can't rely on the caller's
// object.
void live_transcription_thread(TranscriptionManager manager, utils::Channel<LiveFeedMessage>::Receiver receiver,
    std::shared_ptr<std::atomic<bool>> stop, std::uint64_t token)
{
    run_live(manager, receiver, *stop);
    auto& state = LiveAccess::state(manager);
    // If the token has changed, live_running may belong to another stream and must be left alone.
    if (state.active_stream_token.load() == token)
        state.live_running = false;
    std::uint64_t expected = token;
    // Frees the slot only if it still holds this thread's token. A failed exchange overwrites its
    // first argument, hence the separate copy.
    state.active_stream_token.compare_exchange_strong(expected, 0);
    receiver.release();
}

// ---- the manager's side of the live feed ----------------------------------------------------

void TranscriptionManager::start_stream()
{
    auto& state = *m_state;
    if (state.live_feed->worker_active.load() || state.active_stream_token.load() != 0) {
        log::warn(kLogTarget, "start_stream called while a stream worker is already active");
        return;
    }
    // Zero marks a free slot, so the counter must never hand out 0 as a token.
    std::uint64_t const token = state.next_stream_token.fetch_add(1);
    std::uint64_t expected = 0;
    // Two callers can both pass the check above; the exchange from 0 lets just one of them
    // through.
    if (!state.active_stream_token.compare_exchange_strong(expected, token)) {
        log::warn(kLogTarget, "start_stream lost a race with another stream worker");
        return;
    }
    auto [sender, receiver] = utils::Channel<LiveFeedMessage>::make();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Receives the replaced feed, so that it is destroyed after the lock is released rather than
    // under it.
    std::optional<LiveFeed> older;
    {
        std::lock_guard lock(state.live_feed->mutex);
        older = std::exchange(state.live_feed->feed, LiveFeed { std::move(sender), stop });
        state.live_feed->worker_active = true;
    }
    older.reset();
    state.live_running = false;
    std::thread(live_transcription_thread, *this, std::move(receiver), std::move(stop), token).detach();
}

// Abandons the live run without waiting for the thread. The token stays taken until the thread
// ends, so start_stream refuses a new worker until then.
void TranscriptionManager::stop_live_sample_feed()
{
    std::optional<LiveFeed> feed;
    {
        std::lock_guard lock(m_state->live_feed->mutex);
        m_state->live_feed->worker_active = false;
        feed = std::exchange(m_state->live_feed->feed, std::nullopt);
    }
    if (feed) {
        // The flag goes first so that audio already queued is skipped; the message then wakes the
        // loop and ends it.
        feed->stop->store(true);
        (void)feed->sender.send(LiveStop {});
    }
    m_state->live_running = false;
}

// Drops the feed without sending a message; the live thread calls this itself when it can't serve
// the dictation.
void TranscriptionManager::clear_live_feed()
{
    m_state->live_feed->worker_active = false;
    (void)take_live_feed();
}

// Whoever calls first gets the feed and its sender; later callers get nothing, so a feed is
// finished or dropped once.
std::optional<LiveFeed> TranscriptionManager::take_live_feed()
{
    m_state->live_feed->worker_active = false;
    std::lock_guard lock(m_state->live_feed->mutex);
    return std::exchange(m_state->live_feed->feed, std::nullopt);
}

// Blocks until the live thread has worked through the queued audio and answered. A missing feed, a
// failed send and a missing answer all become Fallback.
LiveOutcome TranscriptionManager::finish_live(std::size_t recording_samples)
{
    auto feed = take_live_feed();
    if (!feed)
        return { LiveOutcome::Fallback {} };
    auto [sender, receiver] = utils::OneShot<LiveOutcome>::make();
    if (!feed->sender.send(LiveFinish { recording_samples, std::move(sender) }))
        return { LiveOutcome::Fallback {} };
    // Gives up the sending end before the wait, as LiveFinish is the last message of this feed.
    feed.reset();
    auto outcome = receiver.receive();
    if (!outcome)
        return { LiveOutcome::Fallback {} };
    return std::move(*outcome);
}

}
