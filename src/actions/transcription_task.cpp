#include "actions/pipeline.hpp"

#include "actions/watched_step.hpp"
#include "korvid/audio_filter/audio_filter.hpp"
#include "korvid/cloud_asr/cloud_asr.hpp"
#include "korvid/selection/selection.hpp"
#include "korvid/training/training.hpp"
#include "managers/audio/recording_files.hpp"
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

// The sample count of a written recording, from its header.
Result<std::uint64_t> wav_sample_count(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Error::format("cannot open {}", path.string());
    std::array<unsigned char, 44> header {};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size()))
        return Error("the header is incomplete");
    std::uint32_t const data_bytes = header[40] | (header[41] << 8) | (header[42] << 16) | (std::uint32_t(header[43]) << 24);
    return data_bytes / 2;
}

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

// A dictation whose entry the database did not take (locked by another program, full): the
// recording is on disk already, the entry waits in the manager for the database to answer again.
void keep_unstored_entry(DictationApp const& app, managers::history::HistoryEntry entry, Error const& error)
{
    auto const path = app.history->recording_path(entry.file_name);
    if (!app.history->keep_unstored_entry(std::move(entry)))
        return;
    raise_notice(app, Notice { NoticeCode::RecordingFailed, NoticeLevel::Warning, NoticeSource::Dictation,
        fmt::format("This dictation could not be stored in the history yet ({}). Its recording is kept at {}, and "
                    "the entry is stored as soon as the history can be written again.",
            error.message(), path.string()) });
}

struct TaskEnd {
    DictationApp const& app;
    void cancelled(char const* message) const
    {
        log::debug(kLogTarget, "{}", message);
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
    }
    // A dictation cancelled before its history entry leaves nothing: no page would list its
    // recording, and nothing would ever remove it.
    void cancelled_before_entry(char const* message, std::optional<std::string> const& wav_name) const
    {
        if (wav_name && app.history) {
            std::error_code error;
            auto const path = app.history->recording_path(*wav_name);
            if (!std::filesystem::remove(path, error) && error)
                log::warn(kLogTarget, "Could not remove the recording of a cancelled dictation {}: {}", path.string(),
                    error.message());
        }
        cancelled(message);
    }
};

}

void spawn_transcription_task(TranscriptionTask task)
{
    auto& pool = task.app->pool();
    // Held by the job: a job dropped before it ran still ends the coordinator's busy state.
    auto guard = std::make_shared<ProcessingFinishedGuard>(task.app);
    pool.spawn("transcription-task", [task = std::move(task), guard](utils::CancelToken const&) mutable {
        auto app = task.app;
        try {
            run_transcription_task(std::move(task));
        } catch (std::exception const& error) {
            // The dictation ends as failed; the coordinator goes back to idle with the guard.
            log::error(kLogTarget, "Transcription task failed: {}", error.what());
            hide_recording_overlay(*app);
            set_tray_state(*app, TrayState::Idle);
        }
        guard->release();
    });
}

void run_transcription_task(TranscriptionTask task)
{
    auto& app = *task.app;
    auto& recording = *app.recording;
    auto& manager = *app.transcription;
    TaskEnd const end { app };
    auto const current = [&] { return recording.cancel_generation() == task.operation_generation; };

    log::debug(kLogTarget, "Starting async transcription task for binding: {}", task.binding_id);
    auto const task_started = Clock::now();
    auto stopped = recording.stop_recording(task.binding_id, task.operation_generation);
    if (!stopped) {
        log::debug(kLogTarget, "No samples retrieved from recording stop");
        manager.stop_live_sample_feed();
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
        if (current())
            emit_transcription_complete(app, TranscriptionOutcome::Empty, 0, task.stopped_at);
        return;
    }
    auto samples = std::move(*stopped);
    std::uint64_t const sample_count = samples.size();
    log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
        coordinator::duration_text(Clock::now() - task_started), sample_count);
    if (!current()) {
        manager.stop_live_sample_feed();
        end.cancelled("Transcription operation cancelled after recording stop");
        return;
    }
    bool const silent = recording.last_recording_silent();
    if (samples.empty()) {
        log::debug(kLogTarget, "Recording produced no audio samples; skipping persistence");
        manager.stop_live_sample_feed();
        report_digital_silence(app, silent, 0, task.stopped_at);
        return;
    }
    if (silent) {
        // Exact zeros hold no speech, whatever a model makes of them: nothing is recognised.
        manager.stop_live_sample_feed();
        report_digital_silence(app, true, sample_count, task.stopped_at);
        return;
    }

    // The recording is kept from a copy while the filter and the recognition run.
    using WavSaved = Result<std::string>;
    auto [wav_tx, wav_rx] = utils::OneShot<WavSaved>::make();
    if (app.history) {
        auto const unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        app.pool().spawn("wav-save", [history = *app.history, copy = samples, unix_seconds,
                                         tx = std::make_shared<utils::OneShot<WavSaved>::Sender>(std::move(wav_tx))](
                                         utils::CancelToken const&) {
            tx->send(managers::audio::save_recording_file(history, managers::audio::RecordingOrigin::Dictation, unix_seconds, copy));
        });
    }
    SelectionFuture selection;
    if (task.command_mode) {
        auto [tx, rx] = utils::OneShot<std::optional<std::string>>::make();
        selection = std::make_shared<utils::OneShot<std::optional<std::string>>::Receiver>(std::move(rx));
        app.pool().spawn("selection-copy", [output = app.output, tx = std::make_shared<decltype(tx)>(std::move(tx))](utils::CancelToken const&) {
            tx->send(output.windows ? selection::copy_selection(output) : std::nullopt);
        });
    }

    auto const transcription_started = Clock::now();
    auto const settings = app.read_settings();
    std::vector<float> filtered;
    {
        float const strength = float(std::min<int>(settings.korvid.noise_filter_strength, 100)) / 100.0f;
        float const focus = float(std::min<int>(settings.korvid.voice_focus, 100)) / 100.0f;
        try {
            filtered = korvid::audio_filter::process(samples, strength, focus);
        } catch (std::exception const& error) {
            // A failed filter costs only the filtering, never the recording.
            log::error(kLogTarget, "Audio filter failed, using the unfiltered recording: {}", error.what());
            filtered = samples;
        }
    }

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
    std::uint64_t const asr_ms = whole_ms(Clock::now() - transcription_started);

    std::optional<std::string> wav_name;
    if (app.history) {
        if (auto saved = wav_rx.receive(); !saved) {
            log::error(kLogTarget, "WAV save task panicked: {}", "the task ended without a result");
        } else if (!*saved) {
            log::error(kLogTarget, "Failed to save WAV file: {}", saved->error().message());
            // A full disk or a folder gone read-only: the user hears of it, the text still goes out.
            raise_notice(app, Notice { NoticeCode::RecordingFailed, NoticeLevel::Error, NoticeSource::Dictation,
                fmt::format("The recording could not be saved ({}); the text is still pasted, but this dictation "
                            "is not kept in the history.",
                    saved->error().message()) });
        } else {
            auto const count = wav_sample_count(app.history->recording_path(saved->value()));
            if (!count)
                log::error(kLogTarget, "WAV verification failed: {}", count.error().message());
            else if (*count != sample_count)
                log::error(kLogTarget, "WAV verification failed: {}",
                    fmt::format("WAV sample count mismatch: expected {}, got {}", sample_count, *count));
            else
                wav_name = saved->value();
        }
    }
    if (!current()) {
        end.cancelled_before_entry("Transcription operation cancelled before output handling", wav_name);
        return;
    }
    if (!recognised) {
        auto const& failure = recognised.error();
        log::error(kLogTarget, "Transcription failed: {}", failure);
        raise_notice(app, Notice { NoticeCode::TranscriptionFailed, NoticeLevel::Error, NoticeSource::Dictation, failure });
        if (wav_name) {
            // The entry keeps the recording for a retry; an empty text makes no training sample.
            managers::history::HistoryEntry entry;
            entry.file_name = *wav_name;
            entry.timestamp = utils::system_clock()->unix_seconds();
            entry.post_process_requested = task.post_process_requested;
            if (auto stored = app.history->save_entry(entry); !stored) {
                log::error(kLogTarget, "Failed to save failed history entry: {}", stored.error().message());
                keep_unstored_entry(app, std::move(entry), stored.error());
            }
        }
        set_tray_state(app, TrayState::Idle);
        emit_transcription_complete(app, TranscriptionOutcome::Failed, sample_count, task.stopped_at);
        return;
    }
    auto output_text = std::move(recognised).value();
    log::debug(kLogTarget, "Transcription completed in {}: '{}'", coordinator::duration_text(Clock::now() - transcription_started),
        output_text.text.empty() ? "" : "[REDACTED]");

    {
        auto const fresh = app.read_settings();
        bool const polishing = task.post_process_requested || task.command_mode
            || (fresh.korvid.enabled && fresh.korvid.cleanup_level != settings::CleanupLevel::None);
        if (polishing) {
            if (task.streaming_card)
                emit_stream_phase(app, StreamWorkKind::Polishing);
            else
                show_overlay_state(app, "processing");
        }
    }

    auto handled = run_watched<DictationOutput>(app.pool(), "dictation-output",
        [&task, output_text, selection](utils::CancelToken const& cancel) {
            return handle_dictation_output(task, output_text, selection, cancel);
        },
        [&] { return !current(); }, app.timings.cancel_watch_slice);
    if (handled.gave_up) {
        end.cancelled_before_entry("Transcription operation cancelled during output handling", wav_name);
        return;
    }
    DictationOutput output;
    if (handled.value) {
        output = std::move(*handled.value);
    } else {
        // A step that failed unexpectedly still pastes what was recognised.
        log::error(kLogTarget, "Output handling failed, pasting the recognised text: {}", handled.failure);
        output.text = output_text.text;
        output.llm_failed = true;
    }
    if (!current()) {
        end.cancelled_before_entry("Transcription operation cancelled before paste", wav_name);
        return;
    }
    if (output.latency) {
        output.latency->audio_s = double(sample_count) / 16000.0;
        output.latency->asr_ms = asr_ms;
    }
    if (output.error) {
        raise_notice(app, Notice { NoticeCode::CommandFailed, NoticeLevel::Error, NoticeSource::Dictation, *output.error });
        set_tray_state(app, TrayState::Idle);
        emit_transcription_complete(app, TranscriptionOutcome::Failed, sample_count, task.stopped_at);
        return;
    }
    if (wav_name) {
        training::DictationToSave entry;
        entry.file_name = *wav_name;
        entry.transcription_text = output_text.text;
        entry.post_processed_text = output.post_processed_text;
        entry.post_process_prompt = output.prompt;
        entry.post_process_requested = output.post_processed_text.has_value() || task.post_process_requested;
        entry.language = output_text.language;
        if (output_text.language_source)
            entry.language_source = static_cast<managers::history::LanguageSource>(*output_text.language_source);
        if (auto saved = training::save_dictation(*app.history, *app.settings, training::TrainingApp { app.data_folder, {} }, entry); !saved) {
            log::error(kLogTarget, "Failed to save history entry: {}", saved.error().message());
            managers::history::HistoryEntry kept;
            kept.file_name = entry.file_name;
            kept.timestamp = utils::system_clock()->unix_seconds();
            kept.transcription_text = entry.transcription_text;
            kept.post_processed_text = entry.post_processed_text;
            kept.post_process_prompt = entry.post_process_prompt;
            kept.post_process_requested = entry.post_process_requested;
            kept.language = entry.language;
            kept.language_source = entry.language_source;
            keep_unstored_entry(app, std::move(kept), saved.error());
        }
    }

    auto hooked = run_watched<std::string>(app.pool(), "transcription-hook",
        [&app, text = output.text](utils::CancelToken const& cancel) {
            return transcription_hook::run_transcription_hook(app.data_folder, text, app.timings.hook_limit, cancel);
        },
        [&] { return !current(); }, app.timings.cancel_watch_slice);
    if (hooked.gave_up) {
        end.cancelled("Transcription operation cancelled during hook");
        return;
    }
    auto final_text = hooked.value ? std::move(*hooked.value) : output.text;

    if (final_text.empty()) {
        report_digital_silence(app, silent, sample_count, task.stopped_at);
        return;
    }
    PasteHandOver hand_over;
    hand_over.app = task.app;
    hand_over.operation_generation = task.operation_generation;
    hand_over.text = std::move(final_text);
    hand_over.latency = std::move(output.latency);
    hand_over.stopped_at = task.stopped_at;
    hand_over.dictation_number = DICTATION_COUNTER.load();
    hand_over.sample_count = sample_count;
    hand_over.llm_failed = output.llm_failed;
    hand_over.handed_over_at = Clock::now();
    try {
        utils::spawn_named_thread("paste", [hand_over = std::move(hand_over)]() mutable {
            finish_transcription_action(std::move(hand_over));
        }).detach();
    } catch (std::system_error const& error) {
        log::error(kLogTarget, "Failed to start the paste thread: {}", error.what());
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
        emit_transcription_complete(app, TranscriptionOutcome::Failed, sample_count, task.stopped_at);
    }
}

}
