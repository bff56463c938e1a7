// Every way a stopped dictation ends, from the transcription task or from the paste thread,
// and what each leaves behind: the overlay, the tray, the notice and "transcription-complete-event".

#include "actions/pipeline.hpp"
#include "audio_toolkit/audio/speech_rate.hpp"

#include "events/send.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "notices/notice_store.hpp"
#include "utils/logging.hpp"

#include <fmt/format.h>

#include <system_error>

namespace korvid::actions {

using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using Clock = std::chrono::steady_clock;

// Compares the generation noted for this dictation with the recorder's present one. Cancelling
// advances it, so a dictation that noted 4 stops being current once the recorder reports 5, and it
// stays that way.
bool StoppedDictation::current() const { return app->recording->cancel_generation() == operation_generation; }

// Separate from being current: with the counter at 7, dictation 6 is no longer the newest even
// though nobody cancelled it. The newest one owns the overlay and the tray.
bool StoppedDictation::newest() const { return start_context().DICTATION_COUNTER.load() == dictation_number; }

namespace {

DictationEnd end_with(DictationEnd::Way way)
{
    DictationEnd end;
    end.way = way;
    return end;
}

}

DictationEnd DictationEnd::nothing_recorded() { return end_with(Way::NothingRecorded); }

// The file name is passed only for a recording that no history entry refers to, because `finish`
// deletes that file.
DictationEnd DictationEnd::cancelled(std::string because, std::optional<std::string> unlisted_recording)
{
    auto end = end_with(Way::Cancelled);
    end.cancelled_because = std::move(because);
    end.unlisted_recording = std::move(unlisted_recording);
    return end;
}

DictationEnd DictationEnd::silence() { return end_with(Way::Silence); }

DictationEnd DictationEnd::failed(std::optional<Notice> notice)
{
    auto end = end_with(Way::Failed);
    end.notice = std::move(notice);
    return end;
}

DictationEnd DictationEnd::typed(std::optional<Notice> warning)
{
    auto end = end_with(Way::Typed);
    end.notice = std::move(warning);
    return end;
}

void emit_transcription_complete(DictationApp const& app, TranscriptionOutcome outcome, std::uint64_t sample_count, Instant stopped_at)
{
    // A stop time later than now would give a negative duration; it is reported as zero instead.
    auto elapsed = Clock::now() - stopped_at;
    if (elapsed < Clock::duration::zero())
        elapsed = Clock::duration::zero();
    // The cast comes before the division so that fractions survive: half of kSpeechSampleRate
    // samples give 0.5 seconds, where an integer division would give 0.
    TranscriptionCompleteEvent event { outcome, double(sample_count) / audio_toolkit::audio::kSpeechSampleRate, std::chrono::duration<double>(elapsed).count() };
    if (!app.events)
        return;
    if (auto sent = events::send<events::TranscriptionComplete>(*app.events, event); !sent)
        log::warn(kLogTarget, "Failed to emit transcription complete: {}", sent.error().message());
}

// Ends a dictation without text in one of two ways. Digital silence raises a warning, which takes
// the place of hiding the overlay, and reports Silent; otherwise the overlay is hidden and the
// outcome is Empty. Both return the tray to idle before the event is sent.
void report_digital_silence(DictationApp const& app, bool only_digital_silence, std::uint64_t sample_count, Instant stopped_at)
{
    auto outcome = TranscriptionOutcome::Empty;
    if (only_digital_silence) {
        log::warn(kLogTarget, "The microphone sent only digital silence; nothing was transcribed");
        raise_notice(app, Notice { NoticeCode::MicrophoneSilent, NoticeLevel::Warning, NoticeSource::Dictation, std::nullopt });
        outcome = TranscriptionOutcome::Silent;
    } else {
        hide_recording_overlay(app);
    }
    set_tray_state(app, TrayState::Idle);
    emit_transcription_complete(app, outcome, sample_count, stopped_at);
}

std::optional<Notice> keep_unstored_entry(DictationApp const& app, managers::history::HistoryEntry entry, Error const& error,
    bool with_recording)
{
    // The path is worked out first because the entry, file name included, is moved away in the
    // next step.
    auto const path = app.history->recording_path(entry.file_name);
    // When the history does not take the entry, no notice is raised, since its text promises a
    // later store; the caller gets an empty result.
    if (!app.history->keep_unstored_entry(std::move(entry)))
        return std::nullopt;
    Notice notice { NoticeCode::RecordingFailed, NoticeLevel::Warning, NoticeSource::Dictation,
        with_recording
            ? fmt::format("This dictation could not be stored in the history yet ({}). Its recording is kept at {}, and "
                          "the entry is stored as soon as the history can be written again.",
                  error.message(), path.string())
            : fmt::format("This dictation could not be stored in the history yet ({}), and its recording could not be "
                          "saved. Its text is kept and stored as soon as the history can be written again; it is lost "
                          "if Korvid quits before.",
                  error.message()) };
    // Without a recording the kept text is the only copy and is lost on quitting, so this is more
    // than a warning.
    if (!with_recording)
        notice.level = NoticeLevel::Error;
    raise_notice(app, notice);
    return notice;
}

namespace {

// A dictation cancelled before its history entry leaves nothing: no page would list its
// recording, and nothing would ever remove it.
void remove_unlisted_recording(DictationApp const& app, std::optional<std::string> const& file_name)
{
    if (!file_name || !app.history)
        return;
    std::error_code error;
    auto const path = app.history->recording_path(*file_name);
    // Removing a file that does not exist returns false without setting an error, so only a real
    // failure is logged.
    if (!std::filesystem::remove(path, error) && error)
        log::warn(kLogTarget, "Could not remove the recording of a cancelled dictation {}: {}", path.string(), error.message());
}

// What the dictation said of its recording or entry outweighs a clean-up that did not work out;
// it is shown again, as the overlay has moved on since. A newer dictation's notice is left alone.
std::optional<Notice> notice_to_leave(StoppedDictation const& dictation, std::optional<Notice> notice)
{
    // An own notice wins over no notice and over a warning, but an ending that brings an error
    // keeps that error. For an older dictation the result is empty when the own notice wins, so
    // the ending's warning is dropped as well.
    if (dictation.own_notice && (!notice || notice->level == NoticeLevel::Warning))
        return dictation.newest() ? dictation.own_notice : std::nullopt;
    return notice;
}

// Only the newest dictation touches the overlay; an older one still stores its notice.
void show_end(StoppedDictation const& dictation, std::optional<Notice> const& notice)
{
    auto const& app = *dictation.app;
    if (notice) {
        if (dictation.newest())
            raise_notice(app, *notice);
        else
            raise_notice_without_overlay(app, *notice);
    } else if (dictation.newest()) {
        hide_recording_overlay(app);
    }
}

void keep_for_retry(DictationApp const& app, std::optional<managers::history::HistoryEntry> entry)
{
    if (!entry)
        return;
    // The entry is passed as it is and moved only after a failed save, so the fallback still has
    // its full contents.
    if (auto stored = app.history->save_entry(*entry); !stored) {
        log::error(kLogTarget, "Failed to save failed history entry: {}", stored.error().message());
        keep_unstored_entry(app, std::move(*entry), stored.error());
    }
}

}

// Runs the closing steps for one ending. The first three ways return early with a fixed clean-up;
// Failed and Typed share a path that also weighs notices, stores a retry entry and checks whether
// a newer dictation has begun.
void finish(StoppedDictation const& dictation, DictationEnd end)
{
    auto const& app = *dictation.app;
    switch (end.way) {
    case DictationEnd::Way::NothingRecorded:
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
        // A dictation cancelled in the meantime still resets the overlay and tray, but sends no
        // completion event, just like the Cancelled way below.
        if (dictation.current())
            emit_transcription_complete(app, TranscriptionOutcome::Empty, 0, dictation.stopped_at);
        return;
    case DictationEnd::Way::Cancelled:
        remove_unlisted_recording(app, end.unlisted_recording);
        log::debug(kLogTarget, "{}", end.cancelled_because);
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
        return;
    case DictationEnd::Way::Silence:
        report_digital_silence(app, dictation.digital_silence, dictation.sample_count, dictation.stopped_at);
        return;
    case DictationEnd::Way::Failed:
    case DictationEnd::Way::Typed: {
        bool const typed = end.way == DictationEnd::Way::Typed;
        // A successful dictation withdraws what an earlier one left, never its own notice.
        if (typed && dictation.newest() && app.notices && !dictation.own_notice)
            app.notices->clear(NoticeSource::Dictation, notices::NoticeCodeFilter::any());
        // Comes after the clearing above, otherwise the warning of a typed dictation would be
        // wiped as soon as it was raised.
        show_end(dictation, notice_to_leave(dictation, std::move(end.notice)));
        // Follows the ending's notice, so if the save fails too, the notice about the unstored
        // entry is raised last and is not covered by the earlier one.
        keep_for_retry(app, std::move(end.retry_entry));
        // If dictation 7 is already recording when 6 ends, the tray has to keep showing the state
        // of 7.
        if (dictation.newest())
            set_tray_state(app, TrayState::Idle);
        // Sent for older dictations too, unlike the tray change, so a Typed or Failed ending is
        // reported even after a newer dictation has started.
        emit_transcription_complete(app, typed ? TranscriptionOutcome::Typed : TranscriptionOutcome::Failed,
            dictation.sample_count, dictation.stopped_at);
        return;
    }
    }
}

}
