/*
 * Turns recordings into text through an engine that is reached by commands, each carrying a
 * one-shot sender for its answer. Loading picks a path and device, waits for the engine and only
 * then names the current model; transcribing waits for a load under way, plans the language, runs
 * the audio whole or in chunks and cleans the text. Copies of the manager share one State, which a
 * background watcher holds weakly while it unloads an idle model. Loads are marked under
 * loading_mutex, while the loaded model is published under the engine's own mutex.
 */
#include "managers/transcription/transcription_manager.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "audio_toolkit/chunking/chunking.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "language_detection/language_codes.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <cstdlib>

namespace korvid::managers::transcription {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string device_debug(protocol::DeviceSelector const& device)
{
    switch (device.kind) {
    case protocol::DeviceSelector::Kind::Auto: return "Auto";
    case protocol::DeviceSelector::Kind::Key: return fmt::format("Key({:?})", device.key);
    case protocol::DeviceSelector::Kind::Index: return fmt::format("Index({})", device.index);
    }
    return "Auto";
}

// Characters next to which merge_transcripts puts no space when it joins two pieces.
bool is_unspaced(char32_t c) { return audio_toolkit::chunking::is_cjk_char(c); }

// Vocabulary entries found in the transcript's words in their own order, each after the previous.
bool echoes_vocabulary(std::string const& text, std::vector<std::string> const& vocabulary)
{
    auto const words = transcript_words(text);
    std::size_t cursor = 0, entries = 0, matched = 0;
    for (auto const& entry : vocabulary) {
        auto const entry_words = transcript_words(entry);
        // An empty entry would match at every position without using up a word, and so inflate the
        // entry count.
        if (entry_words.empty())
            continue;
        // The bound is written as a sum because words.size() - entry_words.size() would wrap
        // around for an entry longer than the transcript.
        for (std::size_t at = cursor; at + entry_words.size() <= words.size(); ++at) {
            if (std::equal(entry_words.begin(), entry_words.end(), words.begin() + std::ptrdiff_t(at))) {
                ++entries;
                matched += entry_words.size();
                // The next entry is searched after this match, so no word counts twice. An entry
                // that is not found leaves the cursor where it was.
                cursor = at + entry_words.size();
                break;
            }
        }
    }
    // At least three entries must match and cover three quarters of the words. With 4 matched
    // words, a transcript of 5 words counts as an echo (16 >= 15) and one of 6 does not (16 < 18).
    return entries > 2 && 4 * matched >= 3 * words.size();
}

}

bool running_under_arm64_emulation()
{
    return false;
}

std::optional<std::uint64_t> idle_limit_seconds(settings::ModelUnloadTimeout timeout)
{
    using T = settings::ModelUnloadTimeout;
    switch (timeout) {
    case T::Never:
    case T::Immediately: return std::nullopt;
    case T::Min2: return 120;
    case T::Min5: return 300;
    case T::Min10: return 600;
    case T::Min15: return 900;
    case T::Hour1: return 3600;
    case T::Sec15: return 15;
    }
    return std::nullopt;
}

// ---- creation and teardown ----------------------------------------------------------------

TranscriptionManager::State::State(settings::SettingsStore& store, std::shared_ptr<model::ModelManager> model_manager,
    TranscriptionServices transcription_services, TranscriptionManagerOptions manager_options)
    : settings(store)
    , models(std::move(model_manager))
    , services(std::move(transcription_services))
    , options(std::move(manager_options))
    , engine(engine_supervisor::start_engine_supervisor(options.worker, !running_under_arm64_emulation()))
{
    // The engine was already started from options.worker in the initialiser list, so options must
    // stay declared before engine. The clock and runner get their defaults here because the rest
    // of the manager dereferences both without a check.
    if (!options.clock)
        options.clock = utils::system_clock();
    if (!options.runner)
        options.runner = &utils::TaskRunner::blocking_pool();
    // Idle time counts from construction. Left at 0, the first idle pass would see an idle time
    // reaching back to the clock's epoch.
    last_activity_ms = options.clock->unix_ms();
}

TranscriptionManager::State::~State()
{
    // Cancelling first keeps the wait short. Without it the watcher would sleep out its interval
    // before it found its weak pointer expired.
    watcher.cancel();
    // The watcher can hold the last reference for a moment; it must not wait for itself.
    if (!watcher.is_running_here()) {
        watcher.wait();
        log::debug(kLogTarget, "Idle watcher thread joined successfully");
    }
}

TranscriptionManager::TranscriptionManager(settings::SettingsStore& store, std::shared_ptr<model::ModelManager> models,
    TranscriptionServices services, TranscriptionManagerOptions options)
    : m_state(std::make_shared<State>(store, std::move(models), std::move(services), std::move(options)))
{
    // The watcher gets a weak pointer because State owns the watcher's handle. A strong one would
    // keep State alive for as long as the watcher ran, and the destructor that cancels the watcher
    // would never start.
    m_state->watcher = m_state->options.runner->spawn("idle-watcher",
        [weak = std::weak_ptr<State>(m_state), interval = m_state->options.idle_pass_interval](
            utils::CancelToken const& shutdown) { idle_watcher(weak, shutdown, interval); });
}

std::uint64_t TranscriptionManager::now_ms() const
{
    return m_state->options.clock->unix_ms();
}

void TranscriptionManager::touch() const
{
    m_state->last_activity_ms = now_ms();
}

std::optional<std::string> TranscriptionManager::get_current_model() const
{
    return m_state->current_model.with_locked([](auto const& model) { return model; });
}

std::optional<protocol::LoadedInfo> TranscriptionManager::loaded_model_info() const
{
    // This is the mutex that request_unload holds while it withdraws the model, so a reader sees
    // the state before or after that step. The copy can be out of date once the lock is released.
    std::lock_guard lock(m_state->engine.shared->published_mutex);
    return m_state->engine.shared->published;
}

bool TranscriptionManager::engine_holds_model() const
{
    return loaded_model_info().has_value();
}

void TranscriptionManager::emit_state(ModelStateEvent const& event) const
{
    if (m_state->services.events)
        (void)events::send<events::ModelStateChanged>(*m_state->services.events, event);
}

DetectionContext TranscriptionManager::detection_context() const
{
    // The detector is passed by address, so the context must not outlive State. The lambda shares
    // ownership of the model manager and asks for the detector's path only when it is called.
    auto models = m_state->models;
    return DetectionContext { &m_state->language_detector, [models] { return models->language_detector_path(); },
        m_state->services.resource_dir };
}

std::optional<std::vector<protocol::DeviceInfo>> TranscriptionManager::list_compute_devices() const
{
    return engine_supervisor::list_devices_via_worker(*m_state->engine.shared);
}

void TranscriptionManager::set_busy(bool busy) const
{
    // While this is set, the idle pass, the immediate unload and the manual unload leave the model
    // alone. unload_model and request_unload do not look at it, so their callers have to.
    m_state->busy = busy;
}

bool TranscriptionManager::is_busy() const { return m_state->busy; }

void TranscriptionManager::request_reload() const
{
    // Loads nothing by itself. The next initiate_model_load then runs even though a model is held.
    m_state->reload_requested = true;
}

LiveSampleSink TranscriptionManager::live_sample_sink() const
{
    // The sink shares ownership of the slot, so it stays usable after the manager is gone.
    return [slot = m_state->live_feed](std::span<float const> chunk) {
        if (!slot->worker_active.load(std::memory_order_acquire))
            return;
        std::lock_guard lock(slot->mutex);
        // The feed is checked again under the lock because it can be taken away after the flag was
        // read. The samples are copied since the span only borrows the caller's buffer.
        if (slot->feed)
            (void)slot->feed->sender.send(LiveSamples { std::vector<float>(chunk.begin(), chunk.end()) });
    };
}

// ---- loading --------------------------------------------------------------------------------

Result<void> TranscriptionManager::load_model(std::string const& model_id, std::optional<std::size_t> device_index)
{
    // Blocks until the engine answers. It neither checks nor sets is_loading, so a caller that
    // wants transcriptions to wait for this load must mark it first, as begin_loading and
    // initiate_model_load do.
    auto const started = Clock::now();
    log::debug(kLogTarget, "Starting to load model: {}", model_id);
    emit_state({ "loading_started", model_id, std::nullopt, std::nullopt });

    auto const info = m_state->models->get_model_info(model_id);
    if (!info) {
        auto const text = fmt::format("Model not found: {}", model_id);
        emit_state({ "loading_failed", model_id, std::nullopt, text });
        return Error(text);
    }
    // Every failure from here on sends a loading_failed event with the same text that the caller
    // gets back.
    auto fail = [&](std::string const& text) -> Result<void> {
        emit_state({ "loading_failed", model_id, info->name, text });
        return Error(text);
    };
    if (!info->is_downloaded)
        return fail("Model not downloaded");
    auto path = m_state->models->get_model_path(model_id);
    if (!path)
        return fail(path.error().message());

    // The checks above leave the previous model's name in place. After this point a failed load
    // leaves no current model, because the name is set again only once the engine has confirmed.
    m_state->current_model.with_locked([](auto& model) { model.reset(); });

    engine_supervisor::LoadSpec spec;
    spec.path = path.value().string();
    // An explicit device index overrides the accelerator settings altogether, including a choice
    // of Cpu.
    if (device_index) {
        spec.device = protocol::DeviceSelector::by_index(*device_index);
    } else {
        auto const settings = settings::get_settings(m_state->settings);
        bool const gpu_disabled = running_under_arm64_emulation();
        using Accelerator = settings::TranscribeAcceleratorSetting;
        // Gpu without a stored device matches neither branch, so the spec keeps its default device
        // and backend, as it does for any setting other than Gpu and Cpu.
        if (settings.transcribe_accelerator == Accelerator::Gpu && settings.transcribe_gpu_device && !gpu_disabled) {
            spec.device = protocol::DeviceSelector::by_key(*settings.transcribe_gpu_device);
        } else if (settings.transcribe_accelerator == Accelerator::Cpu || gpu_disabled) {
            spec.backend = protocol::Backend::Cpu;
        }
    }
    spec.cpu_only = !m_state->engine.shared->gpu_possible;

    auto [sender, receiver] = utils::OneShot<engine_supervisor::Reply<protocol::LoadedInfo>>::make();
    auto const backend = spec.backend;
    auto const device = spec.device;
    if (!m_state->engine.send(engine_supervisor::command::LoadModel { std::move(sender), spec }))
        return fail(kEngineStoppedText);
    // A missing answer is reported just like a refused command: in both cases the engine has
    // stopped.
    auto reply = receiver.receive();
    if (!reply)
        return fail(kEngineStoppedText);
    if (auto* error = reply->is_error() ? &reply->error() : nullptr)
        return fail(run_error_text(*error));
    auto const& loaded = reply->value();

    // The capabilities the engine reported are handed over before loading_completed goes out, so a
    // listener that asks the model manager on that event comes after this update.
    m_state->models->apply_loaded_capabilities(model_id,
        { .supports_streaming = loaded.capabilities.supports_streaming,
            .supports_translation = loaded.capabilities.supports_translate,
            .supports_language_detection = loaded.capabilities.supports_language_detect,
            .languages = loaded.capabilities.languages });
    log::info(kLogTarget,
        "Loaded zidurododa-daz model '{}' (requested {}, requested device {}, bound backend '{}', bound device '{}', "
        "supports_streaming={}, supports_translate={}, supports_language_detect={})",
        model_id, backend == protocol::Backend::Cpu ? "Cpu" : "Auto", device_debug(device), loaded.backend, loaded.device,
        loaded.capabilities.supports_streaming, loaded.capabilities.supports_translate,
        loaded.capabilities.supports_language_detect);
    m_state->current_model.with_locked([&](auto& model) { model = model_id; });
    // Idle time restarts when the load ends; otherwise a slow load would count towards the unload
    // limit.
    touch();
    emit_state({ "loading_completed", model_id, info->name, std::nullopt });
    // A successful load settles both the failed-load and the no-model notices, whether they came
    // from dictation or from model handling. The filters leave notices with other codes standing.
    if (auto const& notices = m_state->services.notices) {
        notices->clear(NoticeSource::Dictation, korvid::notices::NoticeCodeFilter::only(NoticeCode::ModelLoadFailed));
        notices->clear(NoticeSource::Dictation, korvid::notices::NoticeCodeFilter::only(NoticeCode::NoModelSelected));
        notices->clear(NoticeSource::Model, korvid::notices::NoticeCodeFilter::only(NoticeCode::ModelLoadFailed));
        notices->clear(NoticeSource::Model, korvid::notices::NoticeCodeFilter::only(NoticeCode::NoModelSelected));
    }
    log::debug(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id, elapsed_ms(started));
    return {};
}

Result<LoadingGuard> TranscriptionManager::begin_loading()
{
    // The check and the set share one lock, so of two simultaneous callers only one gets the guard
    // and the other gets an error.
    std::lock_guard lock(m_state->loading_mutex);
    if (m_state->is_loading)
        return Error(kLoadInProgressText);
    m_state->is_loading = true;
    // The guard's callback holds a copy of the manager, which keeps State alive until the load has
    // been marked as ended.
    return LoadingGuard([manager = *this] { manager.end_loading(); });
}

void TranscriptionManager::end_loading() const
{
    {
        // The flag must change under the mutex, or a waiter that has just tested it could miss the
        // wake-up and sleep on. The notification follows the unlock so that woken threads need not
        // queue for the mutex.
        std::lock_guard lock(m_state->loading_mutex);
        m_state->is_loading = false;
    }
    m_state->loading_done.notify_all();
}

bool TranscriptionManager::is_loading() const
{
    std::lock_guard lock(m_state->loading_mutex);
    return m_state->is_loading;
}

void TranscriptionManager::wait_for_loading() const
{
    std::unique_lock lock(m_state->loading_mutex);
    // Returns at once when no load is marked. It says nothing about whether the load succeeded, so
    // callers check loaded_model_info afterwards.
    m_state->loading_done.wait(lock, [&] { return !m_state->is_loading; });
}

bool TranscriptionManager::initiate_model_load(bool raise_notice)
{
    // Returns true only when a job was started; false means a load is under way or a model is
    // already held and no reload was asked for. engine_holds_model takes published_mutex inside
    // this lock, so code holding published_mutex must not ask for loading_mutex.
    std::lock_guard lock(m_state->loading_mutex);
    if (m_state->is_loading)
        return false;
    if (!m_state->reload_requested && engine_holds_model())
        return false;
    // Set before the job is spawned, so a transcription that starts right after this call already
    // waits for the new model.
    m_state->is_loading = true;
    bool const reload = m_state->reload_requested;
    // The load itself cannot stop half-way; the job ends when the load does.
    m_state->options.runner->spawn("model-loader", [manager = *this, reload, raise_notice](utils::CancelToken const&) mutable {
        // Cleared before the settings are read. A request made earlier is served by this load, and
        // one made later stays set for the next.
        if (reload)
            manager.m_state->reload_requested = false;
        auto const model_id = settings::get_settings(manager.m_state->settings).selected_model;
        if (auto loaded = manager.load_model(model_id); !loaded) {
            log::error(kLogTarget, "Failed to load model {}: {}", model_id, loaded.error().message());
            auto const& notices = manager.m_state->services.notices;
            if (raise_notice && notices) {
                auto notice = model::model_load_failed_notice(*manager.m_state->models, model_id,
                    loaded.error().message(), NoticeSource::Dictation);
                auto const& overlay = manager.m_state->services.overlay_active;
                // While the overlay shows a dictation state, the notice is raised through the
                // variant that leaves the overlay out.
                if (overlay && overlay())
                    notices->raise_notice_without_overlay(notice);
                else
                    notices->raise_notice(notice);
            }
        }
        // Runs after success and failure alike; without it wait_for_loading would block forever
        // and no further load could start.
        manager.end_loading();
    });
    return true;
}

std::optional<utils::OneShot<std::monostate>::Receiver> TranscriptionManager::request_unload()
{
    auto [sender, receiver] = utils::OneShot<std::monostate>::make();
    bool sent;
    {
        auto& shared = *m_state->engine.shared;
        // The model is withdrawn and the command sent under one lock, so nobody can read the
        // published state between the two. From then on engine_holds_model is false, even though
        // the engine may still be working on the unload.
        std::lock_guard lock(shared.published_mutex);
        ++shared.unload_generation;
        shared.published.reset();
        // Forgotten under the same lock: whoever reads that nothing is loaded any more must not
        // still find the model named as the current one.
        m_state->current_model.with_locked([](auto& model) { model.reset(); });
        sent = m_state->engine.send(engine_supervisor::command::UnloadModel { std::move(sender) });
    }
    m_state->language_detector.unload();
    emit_state({ "unloaded", std::nullopt, std::nullopt, std::nullopt });
    // No receiver means that the engine did not accept the command. The local state is cleared and
    // the unloaded event sent all the same.
    if (!sent)
        return std::nullopt;
    return std::move(receiver);
}

void TranscriptionManager::unload_model()
{
    auto const started = Clock::now();
    log::debug(kLogTarget, "Starting to unload model");
    // Unlike request_unload, this waits for the engine's answer, unless the command was refused.
    if (auto receiver = request_unload())
        (void)receiver->receive();
    log::debug(kLogTarget, "Model unloaded manually (took {}ms)", elapsed_ms(started));
}

void TranscriptionManager::forget_lost_model(std::string const& model_id, std::string const& error)
{
    // A failed run does not by itself mean that the model is gone. As long as the engine still
    // publishes one, the name stays.
    if (engine_holds_model())
        return;
    bool const forgotten = m_state->current_model.with_locked([&](auto& model) {
        // Another model may have become current since the failed run began, and its name must
        // survive. When two runs of the same model fail, only the one that clears the name sends
        // the event.
        if (model != model_id)
            return false;
        model.reset();
        return true;
    });
    if (!forgotten)
        return;
    log::warn(kLogTarget, "Transcription model '{}' is no longer loaded: {}", model_id, error);
    emit_state({ "unloaded", std::nullopt, std::nullopt, error });
}

// ---- idle and immediate unloading -----------------------------------------------------------

void TranscriptionManager::idle_watcher(std::weak_ptr<State> weak, utils::CancelToken const& shutdown,
    std::chrono::milliseconds interval)
{
    log::debug(kLogTarget, "Idle watcher thread started");
    while (!shutdown.is_cancelled()) {
        // Sleeping comes first, so the first pass runs one interval after the start.
        if (shutdown.wait_for(interval))
            break;
        auto state = weak.lock();
        if (!state)
            break;
        // The temporary manager owns State only for this one pass. If it is the last owner, State
        // is destroyed on this very thread, which is the case its destructor checks for.
        TranscriptionManager(std::move(state)).idle_pass();
    }
    log::debug(kLogTarget, "Idle watcher thread shutting down gracefully");
}

void TranscriptionManager::idle_pass()
{
    auto const settings = settings::get_settings(m_state->settings);
    // This setting is served by maybe_unload_immediately after each transcription, not by the
    // clock.
    if (settings.model_unload_timeout == settings::ModelUnloadTimeout::Immediately)
        return;
    auto const& recording = m_state->services.is_recording;
    // A short dictation can start and stop between two passes; its transcription follows.
    bool recorded_since_last_pass = false;
    if (auto const& generation = m_state->services.recording_generation) {
        auto const now_generation = generation();
        auto& seen = m_state->idle_seen_recording_generation;
        // The first pass only stores the number, having nothing to compare it with. If 4 was seen
        // and it is now 6, a recording came and went in between, and the model is kept for its
        // transcription.
        recorded_since_last_pass = seen && *seen != now_generation;
        seen = now_generation;
    }
    if ((recording && recording()) || recorded_since_last_pass || m_state->busy) {
        touch();
        return;
    }
    auto const limit = idle_limit_seconds(settings.model_unload_timeout);
    if (!limit)
        return;
    auto const now = now_ms();
    auto const last = m_state->last_activity_ms.load();
    // The activity time comes from a wall clock that can be set back. The unsigned subtraction
    // would then wrap to a huge idle time and unload a model in use.
    auto const idle = now > last ? now - last : 0;
    // The limit itself still counts as in use: for Min2 an idle time of 120000 ms keeps the model
    // and 120001 ms unloads it. The unload can come up to one pass interval later than that.
    if (idle <= *limit * 1000)
        return;
    if (!engine_holds_model())
        return;
    log::info(kLogTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
    auto const started = Clock::now();
    unload_model();
    log::info(kLogTarget, "Model unloaded due to inactivity (took {}ms)", elapsed_ms(started));
}

void TranscriptionManager::maybe_unload_immediately(std::string_view context)
{
    // A background file job still needs the model. The unload is not remembered here, so it takes
    // a later call to make up for it.
    if (m_state->busy)
        return;
    if (settings::get_settings(m_state->settings).model_unload_timeout != settings::ModelUnloadTimeout::Immediately)
        return;
    if (!engine_holds_model())
        return;
    // The receiver is dropped, so the finished transcript is not held up while the engine unloads.
    log::info(kLogTarget, "Immediately unloading model after {}", context);
    (void)request_unload();
}

Result<void> TranscriptionManager::unload_model_manually()
{
    if (m_state->busy)
        return Error(kFileTranscribingText);
    (void)request_unload();
    // Success means that the unload was requested, not that the engine has finished it.
    return {};
}

// ---- transcription --------------------------------------------------------------------------

TranscriptionError run_error_to_transcription_error(ReplyError const& error)
{
    // The original error is kept in both cases, since is_cancellation reads the flag from it and
    // not from the text.
    if (error.cancelled)
        return TranscriptionError { kCancelledText, error };
    return TranscriptionError { fmt::format("zidurododa-daz transcription failed: {}", error.text), error };
}

MergedTranscript merge_transcripts(std::vector<protocol::Transcript> const& transcripts)
{
    std::vector<std::optional<std::string>> languages;
    for (auto const& transcript : transcripts)
        languages.push_back(transcript.language);
    MergedTranscript merged { {}, language_detection::common_chunk_language(languages) };
    // A lone transcript keeps its text exactly as the engine returned it, with no trimming.
    if (transcripts.size() == 1) {
        merged.text = transcripts.front().text;
        return merged;
    }
    for (auto const& transcript : transcripts) {
        // Pieces are trimmed because the join decides about spaces itself, and one that is only
        // white space adds nothing.
        auto const piece = audio_toolkit::text::trim_white_space(transcript.text);
        if (piece.empty())
            continue;
        if (!merged.text.empty()) {
            auto const last = audio_toolkit::text::decode_before(merged.text, merged.text.size()).code_point;
            auto const first = audio_toolkit::text::decode_at(piece, 0).code_point;
            // One unspaced character at either side of the seam is enough to leave the space out.
            // "hello" and "world" become "hello world", while two Chinese pieces are joined
            // directly.
            if (!is_unspaced(last) && !is_unspaced(first))
                merged.text.push_back(' ');
        }
        merged.text.append(piece);
    }
    return merged;
}

RecordedLanguage transcript_language(RawTranscription const& raw)
{
    // The language fixed by the plan outranks the one the engine returned. An empty code or "auto"
    // names no language and is recorded as none.
    if (raw.plan.language)
        return { raw.plan.language, raw.plan.source };
    auto const& returned = raw.returned_language;
    if (!returned || returned->empty() || *returned == "auto")
        return { std::nullopt, raw.plan.source };
    return { returned, raw.plan.source };
}

OutputLanguageEvidence resolve_language_source(RawTranscription const& raw, std::string_view selected_language,
    std::optional<std::string> const& returned_language)
{
    using Kind = OutputLanguageEvidence::Kind;
    auto const& plan = raw.plan;
    // The order of the cases is a ranking. Translation comes first because the text is then
    // English, whatever was spoken or selected.
    if (plan.translating_to_english)
        return OutputLanguageEvidence::translated();
    if (plan.run_language && !plan.run_language->empty() && *plan.run_language != "auto") {
        auto const& run = *plan.run_language;
        if (plan.source == LanguageSource::Detected)
            return OutputLanguageEvidence::of(Kind::Detected, run);
        // The run had a fixed language that was neither detected nor picked by the user, so it is
        // put down to the model.
        if (selected_language == "auto")
            return OutputLanguageEvidence::of(Kind::ModelConstrained, run);
        // Codes are compared through their aliases, so different spellings of one language still
        // count as the user's choice. If the user selected "fr" but the run used "en", the result
        // is ModelConstrained.
        if (language_detection::language_code_alias(selected_language) == language_detection::language_code_alias(run))
            return OutputLanguageEvidence::of(Kind::UserSelected, run);
        return OutputLanguageEvidence::of(Kind::ModelConstrained, run);
    }
    // With a single supported language the answer is known, so it outranks whatever the engine
    // returned.
    if (plan.model_languages.size() == 1)
        return OutputLanguageEvidence::of(Kind::ModelConstrained, plan.model_languages.front());
    if (returned_language && !returned_language->empty() && *returned_language != "auto")
        return OutputLanguageEvidence::of(Kind::ModelDetected, *returned_language);
    return OutputLanguageEvidence::unknown();
}

LanguageChoice TranscriptionManager::choose_language_for_model(settings::AppSettings const& settings,
    std::string const& model_id, bool streams) const
{
    language_detection::PolicyModel policy_model;
    // For an unknown model the policy keeps its default languages and detection flag.
    if (auto info = m_state->models->get_model_info(model_id)) {
        policy_model.languages = info->supported_languages;
        policy_model.detects_language = info->supports_language_detection;
    }
    policy_model.streams = streams;
    return language_detection::choose_language(settings.selected_language, settings.spoken_languages, policy_model,
        settings.language_detection == settings::LanguageDetectionMode::Always, detector_languages());
}

Result<TranscriptionManager::PreparedTranscription> TranscriptionManager::prepare_transcription(
    std::span<float const> samples)
{
    // Must come before loaded_model_info is read; otherwise a recording that ends during a load
    // would fail as not loaded.
    wait_for_loading();
    auto loaded = loaded_model_info();
    if (!loaded)
        return Error(kModelNotLoadedText);
    auto settings = settings::get_settings(m_state->settings);
    // The current name can be empty although the engine holds a model, for instance between its
    // answer and the end of load_model. The selected model stands in then.
    auto model_id = get_current_model().value_or(settings.selected_model);

    auto const choice = choose_language_for_model(settings, model_id, loaded->capabilities.supports_streaming);
    auto plan = detect_spoken_language(detection_context(), *loaded, settings, choice, samples);
    return PreparedTranscription { std::move(*loaded), std::move(settings), std::move(model_id), std::move(plan) };
}

// Sends one run and blocks for its answer; transcribe calls it directly for audio that is not
// chunked.
Result<protocol::Transcript, ReplyError> TranscriptionManager::transcribe_once(std::uint64_t cancel_generation,
    std::vector<float> samples, RunPlan const& plan, std::string const& model_id)
{
    touch();
    auto [sender, receiver] = utils::OneShot<engine_supervisor::Reply<protocol::Transcript>>::make();
    std::optional<engine_supervisor::Reply<protocol::Transcript>> reply;
    if (m_state->engine.send(engine_supervisor::command::TranscribeSamples { std::move(sender), std::move(samples),
            plan.options, cancel_generation }))
        reply = receiver.receive();
    // Used as it stands when the command was refused or no answer came; an engine error replaces
    // it below.
    ReplyError failure = ReplyError::failed(kEngineStoppedText);
    if (reply) {
        if (auto* transcript = reply->has_value() ? &reply->value() : nullptr) {
            // Given a vocabulary, the model can repeat it instead of the speech. The run still
            // counts as successful, with empty text, so nothing is retried.
            if (echoes_vocabulary(transcript->text, plan.options.vocabulary)) {
                log::info(kLogTarget, "The model returned the custom words, not speech; dropping them");
                transcript->text.clear();
            }
            return std::move(*transcript);
        }
        // A cancellation says nothing about the model, so it returns before forget_lost_model is
        // reached.
        if (reply->error().cancelled)
            return ReplyError::cancellation();
        failure = std::move(*reply).error();
    }
    forget_lost_model(model_id, failure.text);
    return failure;
}

Result<TranscriptionOutput, TranscriptionError> TranscriptionManager::transcribe(Clock::time_point start,
    std::vector<float> samples, std::optional<RawTranscription> live)
{
    log::debug(kLogTarget, "Audio vector length: {}", samples.size());
    // Taken now because the samples are moved into the engine run, and the speed figure at the end
    // still needs their number.
    std::size_t const sample_count = samples.size();
    // An empty recording is a success with no text and no language. It still triggers the
    // immediate unload, since a model may have been loaded for it.
    if (samples.empty()) {
        log::debug(kLogTarget, "Empty audio vector");
        maybe_unload_immediately("empty audio");
        return TranscriptionOutput {};
    }

    RawTranscription raw;
    if (live) {
        // A live transcript skips the engine but goes through the same language evidence and
        // clean-up as a batch result.
        raw = std::move(*live);
    } else {
        // Read before the wait for a load and the language detection, so the run carries the
        // number from the start of the request and a later change of the counter can be told
        // apart.
        auto const generation = m_state->engine.shared->cancel_generation.load();
        touch();
        auto prepared = prepare_transcription(samples);
        if (!prepared)
            return TranscriptionError { prepared.error().message(), std::nullopt };
        auto& ready = prepared.value();
        // Audio is cut up only when the engine offers neither long-form nor streaming support and
        // the setting allows it.
        if (!ready.loaded.supports_long_form && !ready.loaded.capabilities.supports_streaming
            && ready.settings.long_form_chunking) {
            audio_toolkit::vad::VadEnvironment const environment { ready.settings.korvid.mic_sensitivity,
                m_state->services.resource_dir };
            ChunkedTranscription chunked(*this, generation, ready.plan, ready.model_id,
                chunker_vad_factory(ready.settings.vad_backend, environment));
            chunked.push(std::move(samples));
            auto finished = std::move(chunked).finish();
            if (!finished)
                return run_error_to_transcription_error(finished.error());
            auto& done = finished.value();
            auto merged = merge_transcripts(done.transcripts);
            raw = RawTranscription { std::move(done.plan), std::move(merged.text), std::move(merged.language) };
        } else {
            auto result = transcribe_once(generation, std::move(samples), ready.plan, ready.model_id);
            if (!result)
                return run_error_to_transcription_error(result.error());
            // A single transcript takes the same route so that its language is settled by the same
            // rule as that of several.
            auto merged = merge_transcripts({ result.value() });
            raw = RawTranscription { std::move(ready.plan), std::move(merged.text), std::move(merged.language) };
        }
    }

    // Read again because the settings may have changed during the run; the clean-up follows the
    // newest ones.
    auto const settings = settings::get_settings(m_state->settings);
    auto const recorded = transcript_language(raw);
    auto const evidence = resolve_language_source(raw, settings.selected_language, raw.returned_language);
    log::debug(kLogTarget, "Output language evidence: {}", debug_text(evidence));
    auto text = postprocess_transcript(raw.text, settings, !raw.plan.options.vocabulary.empty(), evidence,
        raw.plan.model_languages);

    double const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double const audio_seconds = double(sample_count) / audio_toolkit::audio::kSpeechSampleRate;
    // 30 seconds of audio finished in 6 seconds gives 5.00x. The test avoids dividing by zero when
    // no time has been measured.
    double const speed = elapsed > 0 ? audio_seconds / elapsed : 0.0;
    log::info(kLogTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
        audio_seconds, speed, settings.translate_to_english ? " (translated)" : "");
    // Only a placeholder is logged, so dictated text stays out of the log.
    if (!text.empty())
        log::info(kLogTarget, "Transcription result: {}", log::kRedacted);
    else
        log::info(kLogTarget, "Transcription result is empty");
    // Comes after the last use of the engine for this recording.
    maybe_unload_immediately("transcription");
    return TranscriptionOutput { std::move(text), recorded.language, recorded.source };
}

}
