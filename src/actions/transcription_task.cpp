#include "actions/pipeline.hpp"

#include "actions/watched_step.hpp"
#include "audio_toolkit/audio/speech_rate.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "korvid/audio_filter/audio_filter.hpp"
#include "korvid/cloud_asr/cloud_asr.hpp"
#include "korvid/selection/selection.hpp"
#include "shortcut/keys_up.hpp"
#include "korvid/training/training.hpp"
#include "managers/audio/recording_files.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "utils/task_runner.hpp"
#include "transcription_hook/transcription_hook.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

namespace korvid::actions {

namespace coordinator = transcription_coordinator;
namespace transcription = managers::transcription;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using Clock = std::chrono::steady_clock;

void notify_processing_finished(DictationApp const& app)
{
    if (app.transcription) {
        auto manager = *app.transcription; // a clone shares the state
        manager.maybe_unload_immediately("transcription session");
    }
    if (app.coordinator)
        app.coordinator->processing_finished();
}

void ProcessingFinishedGuard::release()
{
    if (auto app = std::move(m_app))
        notify_processing_finished(*app);
}

namespace {

std::uint64_t whole_ms(Clock::duration d) { return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The recognition of a stopped dictation on the local engine: the live stream's result when
// one ran, otherwise one batch run.
Result<TranscriptionOutput, std::string> transcribe_locally(transcription::TranscriptionManager& manager, std::vector<float> samples)
{
    auto const start = Clock::now();
    auto outcome = manager.finish_live(samples.size());
    std::optional<transcription::RawTranscription> live;
    if (auto* finished = std::get_if<transcription::LiveOutcome::Finished>(&outcome.value))
        live = std::move(finished->raw);
    else if (auto* stopped = std::get_if<transcription::LiveOutcome::Stopped>(&outcome.value))
        return unexpected(transcription::run_error_text(stopped->error));
    auto result = manager.transcribe(start, std::move(samples), std::move(live));
    if (!result)
        return unexpected(result.error().text);
    return std::move(result).value();
}

// What one task has learnt of its dictation so far; each step below reads and adds to it.
struct DictationRun {
    explicit DictationRun(TranscriptionTask const& task) : task(task), app(*task.app)
    {
        dictation.app = task.app;
        dictation.operation_generation = task.operation_generation;
        dictation.dictation_number = start_context().DICTATION_COUNTER.load();
        dictation.stopped_at = task.stopped_at;
    }

    TranscriptionTask const& task;
    DictationApp& app;
    StoppedDictation dictation;               // what its ending reads
    std::optional<std::string> wav_name;      // the kept and verified recording
    bool wav_failed { false };                // the recording could not be written
    Instant transcription_started {};
    std::uint64_t asr_ms { 0 };

    bool current() const { return dictation.current(); }
};

template<typename T>
using Step = Result<T, DictationEnd>;

// A dictation cancelled before its history entry also drops its recording.
Step<void> still_current(DictationRun const& run, char const* cancelled_because)
{
    if (run.current())
        return {};
    return DictationEnd::cancelled(cancelled_because, run.wav_name);
}

// The recording's samples, padded when short; a recording without speech ends here.
Step<std::vector<float>> stop_recording(DictationRun& run)
{
    auto& app = run.app;
    auto const task_started = Clock::now();
    auto stopped = app.recording->stop_recording(run.task.binding_id, run.task.operation_generation);
    if (!stopped) {
        log::debug(kLogTarget, "No samples retrieved from recording stop");
        app.transcription->stop_live_sample_feed();
        return DictationEnd::nothing_recorded();
    }
    auto samples = std::move(*stopped);
    run.dictation.sample_count = samples.size();
    log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
        coordinator::duration_text(Clock::now() - task_started), run.dictation.sample_count);
    if (!run.current()) {
        app.transcription->stop_live_sample_feed();
        return DictationEnd::cancelled("Transcription operation cancelled after recording stop");
    }
    run.dictation.digital_silence = app.recording->last_recording_silent();
    if (samples.empty()) {
        log::debug(kLogTarget, "Recording produced no audio samples; skipping persistence");
        app.transcription->stop_live_sample_feed();
        return DictationEnd::silence();
    }
    if (run.dictation.digital_silence) {
        // Exact zeros hold no speech, whatever a model makes of them: nothing is recognised.
        app.transcription->stop_live_sample_feed();
        return DictationEnd::silence();
    }
    return samples;
}

using WavSaved = Result<std::string>;
using WavFuture = std::optional<utils::OneShot<WavSaved>::Receiver>;

// The recording is kept from a copy while the filter and the recognition run.
WavFuture start_wav_save(DictationApp& app, std::vector<float> const& samples)
{
    if (!app.history)
        return std::nullopt;
    auto [tx, rx] = utils::OneShot<WavSaved>::make();
    auto const unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    app.pool().spawn("wav-save", [history = *app.history, copy = samples, unix_seconds,
                                     tx = std::make_shared<utils::OneShot<WavSaved>::Sender>(std::move(tx))](
                                     utils::CancelToken const&) {
        tx->send(managers::audio::save_recording_file(history, managers::audio::RecordingOrigin::Dictation, unix_seconds, copy));
    });
    return std::move(rx);
}

// Command mode copies the marked text while the recognition runs.
SelectionFuture start_selection_copy(DictationApp& app)
{
    auto [tx, rx] = utils::OneShot<std::optional<std::string>>::make();
    auto selection = std::make_shared<utils::OneShot<std::optional<std::string>>::Receiver>(std::move(rx));
    app.pool().spawn("selection-copy", [output = app.output, tx = std::make_shared<decltype(tx)>(std::move(tx))](utils::CancelToken const&) {
        (void)shortcut::wait_for_shortcut_release(); // the copy chord is injected too
        tx->send(output.windows ? selection::copy_selection(output) : std::nullopt);
    });
    return selection;
}

std::vector<float> filter_audio(std::vector<float> const& samples, settings::AppSettings const& settings)
{
    float const strength = float(std::min<int>(settings.korvid.noise_filter_strength, 100)) / 100.0f;
    float const focus = float(std::min<int>(settings.korvid.voice_focus, 100)) / 100.0f;
    try {
        return korvid::audio_filter::process(samples, strength, focus);
    } catch (std::exception const& error) {
        // A failed filter costs only the filtering, never the recording.
        log::error(kLogTarget, "Audio filter failed, using the unfiltered recording: {}", error.what());
        return samples;
    }
}

// The cloud service when it is configured (the local engine steps in when it has a model),
// else the local engine.
Result<TranscriptionOutput, std::string> recognise(DictationRun& run, std::vector<float> const& samples)
{
    auto& app = run.app;
    auto& manager = *app.transcription;
    run.transcription_started = Clock::now();
    auto const settings = app.read_settings();
    auto filtered = filter_audio(samples, settings);
    Result<TranscriptionOutput, std::string> recognised = unexpected(std::string());
    if (cloud_asr::is_configured(settings, *app.settings)) {
        auto cloud = cloud_asr::transcribe(filtered, settings, *app.settings);
        if (cloud) {
            recognised = TranscriptionOutput { std::move(cloud).value(), std::nullopt, std::nullopt };
        } else if (manager.loaded_model_info()) {
            log::warn(kLogTarget, "Korvid: {}; lokale Erkennung springt ein", cloud.error().message());
            recognised = transcribe_locally(manager, std::move(filtered));
        } else {
            recognised = unexpected(cloud.error().message());
        }
    } else {
        recognised = transcribe_locally(manager, std::move(filtered));
    }
    run.asr_ms = whole_ms(Clock::now() - run.transcription_started);
    return recognised;
}

// The saved recording's name once its header shows every sample; a failed save is reported
// and costs only the history entry.
void await_wav(DictationRun& run, WavFuture& pending)
{
    auto& app = run.app;
    if (!pending)
        return;
    auto saved = pending->receive();
    if (!saved) {
        log::error(kLogTarget, "WAV save task panicked: {}", "the task ended without a result");
        return;
    }
    if (!*saved) {
        log::error(kLogTarget, "Failed to save WAV file: {}", saved->error().message());
        // A full disk or a folder gone read-only: the user hears of it, the text still goes out
        // and its entry is kept without the recording.
        run.wav_failed = true;
        run.dictation.own_notice = Notice { NoticeCode::RecordingFailed, NoticeLevel::Error, NoticeSource::Dictation,
            fmt::format("The recording could not be saved ({}); the text is pasted and kept in the history without "
                        "its recording.",
                saved->error().message()) };
        raise_notice(app, *run.dictation.own_notice);
        return;
    }
    auto const count = audio_toolkit::audio::wav_header_sample_count(app.history->recording_path(saved->value()));
    if (!count)
        log::error(kLogTarget, "WAV verification failed: {}", count.error().message());
    else if (*count != run.dictation.sample_count)
        log::error(kLogTarget, "WAV verification failed: {}",
            fmt::format("WAV sample count mismatch: expected {}, got {}", run.dictation.sample_count, *count));
    else
        run.wav_name = saved->value();
}

Step<TranscriptionOutput> accept_recognition(DictationRun const& run, Result<TranscriptionOutput, std::string> recognised)
{
    if (!recognised) {
        auto const& failure = recognised.error();
        log::error(kLogTarget, "Transcription failed: {}", failure);
        auto end = DictationEnd::failed(Notice { NoticeCode::TranscriptionFailed, NoticeLevel::Error, NoticeSource::Dictation, failure });
        if (run.wav_name) {
            // An empty text makes no training sample.
            managers::history::HistoryEntry entry;
            entry.file_name = *run.wav_name;
            entry.timestamp = utils::system_clock()->unix_seconds();
            entry.post_process_requested = run.task.post_process_requested;
            end.retry_entry = std::move(entry);
        }
        return end;
    }
    log::debug(kLogTarget, "Transcription completed in {}: '{}'", coordinator::duration_text(Clock::now() - run.transcription_started),
        recognised->text.empty() ? "" : "[REDACTED]");
    return std::move(recognised).value();
}

// The overlay shows the polishing phase when a language model may be asked.
void show_polishing(DictationRun const& run)
{
    auto const settings = run.app.read_settings();
    bool const polishing = run.task.post_process_requested || run.task.command_mode
        || (settings.korvid.enabled && settings.korvid.cleanup_level != settings::CleanupLevel::None);
    if (!polishing)
        return;
    if (run.task.streaming_card)
        emit_stream_phase(run.app, StreamWorkKind::Polishing);
    else
        show_overlay_for_state(run.app, overlay::OverlayMode::Processing);
}

// Post-processing, the clean-up pipeline or command mode, abandoned when the dictation is
// cancelled; a failed command with a selection ends the dictation.
Step<DictationOutput> handle_output(DictationRun const& run, TranscriptionOutput const& recognised, SelectionFuture selection)
{
    auto& app = run.app;
    auto handled = run_watched<DictationOutput>(app.pool(), "dictation-output",
        [&task = run.task, recognised, selection](utils::CancelToken const& cancel) {
            return handle_dictation_output(task, recognised, selection, cancel);
        },
        [&] { return !run.current(); }, app.timings.cancel_watch_slice);
    if (handled.gave_up)
        return DictationEnd::cancelled("Transcription operation cancelled during output handling", run.wav_name);
    DictationOutput output;
    if (handled.value) {
        output = std::move(*handled.value);
    } else {
        // A step that failed unexpectedly still pastes what was recognised.
        log::error(kLogTarget, "Output handling failed, pasting the recognised text: {}", handled.failure);
        output.text = recognised.text;
        output.llm_failed = true;
    }
    TRY(still_current(run, "Transcription operation cancelled before paste"));
    if (output.latency) {
        output.latency->audio_s = double(run.dictation.sample_count) / audio_toolkit::audio::kSpeechSampleRate;
        output.latency->asr_ms = run.asr_ms;
    }
    if (output.error)
        return DictationEnd::failed(Notice { NoticeCode::CommandFailed, NoticeLevel::Error, NoticeSource::Dictation, *output.error });
    return output;
}

// The history sees the recognised and the post-processed text, never what the hook makes of it.
void save_history_entry(DictationRun& run, TranscriptionOutput const& recognised, DictationOutput const& output)
{
    auto& app = run.app;
    if (!run.wav_name && !run.wav_failed)
        return;
    training::DictationToSave entry;
    if (run.wav_name) {
        entry.file_name = *run.wav_name;
    } else {
        auto name = app.history->recordingless_file_name(managers::history::kDictationFilePrefix,
            utils::system_clock()->unix_seconds());
        if (!name) {
            log::error(kLogTarget, "Failed to name the history entry of a dictation without its recording: {}",
                name.error().message());
            return;
        }
        entry.file_name = std::move(name).value();
    }
    entry.transcription_text = recognised.text;
    entry.post_processed_text = output.post_processed_text;
    entry.post_process_prompt = output.prompt;
    entry.post_process_requested = output.post_processed_text.has_value() || run.task.post_process_requested;
    entry.language = recognised.language;
    if (recognised.language_source)
        entry.language_source = static_cast<managers::history::LanguageSource>(*recognised.language_source);
    if (auto saved = training::save_dictation(*app.history, *app.settings, training::TrainingApp { app.data_folder, {} }, entry); !saved) {
        log::error(kLogTarget, "Failed to save history entry: {}", saved.error().message());
        if (auto notice = keep_unstored_entry(app, training::history_entry(entry), saved.error(), run.wav_name.has_value()))
            run.dictation.own_notice = std::move(notice);
    }
}

// The user's hook may rewrite the text; a failed hook keeps it. An empty text ends here.
Step<std::string> run_hook(DictationRun const& run, std::string const& text)
{
    auto& app = run.app;
    auto hooked = run_watched<std::string>(app.pool(), "transcription-hook",
        [&app, text](utils::CancelToken const& cancel) {
            return transcription_hook::run_transcription_hook(app.data_folder, text, app.timings.hook_limit, cancel);
        },
        [&] { return !run.current(); }, app.timings.cancel_watch_slice);
    if (hooked.gave_up)
        return DictationEnd::cancelled("Transcription operation cancelled during hook");
    auto final_text = hooked.value ? std::move(*hooked.value) : text;
    if (final_text.empty())
        return DictationEnd::silence();
    return final_text;
}

// From here on the thread "paste" ends the dictation.
Step<void> hand_to_paste(DictationRun const& run, std::string text, DictationOutput output, std::string const& recognised)
{
    PasteHandOver hand_over;
    hand_over.text_in_history = run.wav_name
        && (text == recognised || (output.post_processed_text && text == *output.post_processed_text));
    hand_over.dictation = run.dictation;
    hand_over.text = std::move(text);
    hand_over.latency = std::move(output.latency);
    hand_over.llm_failed = output.llm_failed;
    hand_over.handed_over_at = Clock::now();
    try {
        utils::spawn_named_thread("paste", [hand_over = std::move(hand_over)]() mutable {
            finish_transcription_action(std::move(hand_over));
        }).detach();
    } catch (std::system_error const& error) {
        log::error(kLogTarget, "Failed to start the paste thread: {}", error.what());
        return DictationEnd::failed();
    }
    return {};
}

// The dictation from the stop to the paste thread; every way out short of it is an end.
Step<void> carry_to_paste(DictationRun& run)
{
    auto samples = TRY(stop_recording(run));
    auto wav = start_wav_save(run.app, samples);
    SelectionFuture selection;
    if (run.task.command_mode)
        selection = start_selection_copy(run.app);
    auto recognised = recognise(run, samples);
    await_wav(run, wav);
    TRY(still_current(run, "Transcription operation cancelled before output handling"));
    auto const text = TRY(accept_recognition(run, std::move(recognised)));
    show_polishing(run);
    auto output = TRY(handle_output(run, text, std::move(selection)));
    save_history_entry(run, text, output);
    auto final_text = TRY(run_hook(run, output.text));
    return hand_to_paste(run, std::move(final_text), std::move(output), text.text);
}

// A step that throws ends the dictation as a failed one: the user is told, as of any failure.
Step<void> carry_to_paste_or_fail(DictationRun& run)
{
    std::string failure;
    try {
        return carry_to_paste(run);
    } catch (std::exception const& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    log::error(kLogTarget, "Transcription task failed: {}", failure);
    // Its recording stays: the failure may have come after its entry was stored.
    if (!run.current())
        return DictationEnd::cancelled("Transcription operation cancelled after a failure");
    return DictationEnd::failed(Notice { NoticeCode::TranscriptionFailed, NoticeLevel::Error, NoticeSource::Dictation, failure });
}

}

void spawn_transcription_task(TranscriptionTask task)
{
    auto& pool = task.app->pool();
    // Held by the job: a job dropped before it ran still ends the coordinator's busy state.
    auto guard = std::make_shared<ProcessingFinishedGuard>(task.app);
    pool.spawn("transcription-task", [task = std::move(task), guard](utils::CancelToken const&) mutable {
        run_transcription_task(std::move(task));
        guard->release();
    });
}

void run_transcription_task(TranscriptionTask task)
{
    log::debug(kLogTarget, "Starting async transcription task for binding: {}", task.binding_id);
    DictationRun run(task);
    if (auto carried = carry_to_paste_or_fail(run); !carried)
        finish(run.dictation, std::move(carried).error());
}

}
