// The last stage of a dictation, on the thread "paste": back to the start window, the paste,
// the latency line, the notices, the tray and overlay, and "transcription-complete-event".

#include "actions/pipeline.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "clipboard/paste.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/focus/focus.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "actions/events.hpp"
#include "events/send.hpp"
#include "shortcut/keys_up.hpp"
#include "llm_client/llm_client.hpp"
#include "utils/file.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <array>
#include <fstream>

namespace korvid::actions {

namespace coordinator = transcription_coordinator;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t ms_since(Instant since)
{
    auto const elapsed = Clock::now() - since;
    if (elapsed < Clock::duration::zero())
        return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}

void emit_transcription_complete(DictationApp const& app, TranscriptionOutcome outcome, std::uint64_t sample_count, Instant stopped_at)
{
    auto elapsed = Clock::now() - stopped_at;
    if (elapsed < Clock::duration::zero())
        elapsed = Clock::duration::zero();
    TranscriptionCompleteEvent event { outcome, double(sample_count) / audio_toolkit::audio::kSpeechSampleRate, std::chrono::duration<double>(elapsed).count() };
    if (!app.events)
        return;
    if (auto sent = events::send<events::TranscriptionComplete>(*app.events, event); !sent)
        log::warn(kLogTarget, "Failed to emit transcription complete: {}", sent.error().message());
}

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

namespace {

// What the user is told of a language model's answer that was not used, from the reason the
// clean-up gave (llm_grund). The first row that matches wins: `prefixes` are compared with the
// reason byte for byte; `all` and `any` are looked for in its lower-cased form.
// Unused places of a marker list stay empty.
using Markers = std::array<std::string_view, 4>;
struct FailureDetailRow {
    Markers prefixes;
    Markers all;
    Markers any;
    std::string_view detail;
    bool after_reason { false }; // the detail follows the reason itself
};

FailureDetailRow const kFailureDetails[] = {
    { { local_llm::LOCAL_MODEL_MISSING }, {}, {}, "Das lokale Modell ist noch nicht heruntergeladen. Einstellungen → API." },
    { { cleanup::NO_API_KEY, cleanup::NO_MODEL }, {}, {}, ". Einstellungen → API, oder dort das lokale Modell laden.", true },
    { {}, { "429" }, { "quota", "credits", "exceeded" },
        "Kontingent beim KI-Anbieter aufgebraucht. Unter API ein anderes Modell oder einen anderen Anbieter wählen." },
    { {}, {}, { "billing", "balance", "payment" },
        "Der KI-Anbieter sperrt dein Konto wegen der Abrechnung (offener Betrag). Dort bezahlen oder einen anderen Anbieter wählen." },
    { {}, {}, { "401", "api key not valid", "invalid auth", "invalid api key" }, "API-Schlüssel ungültig. Einstellungen → API." },
};

bool matches(FailureDetailRow const& row, std::string_view reason, std::string_view lowered)
{
    auto const given = [](std::string_view marker) { return !marker.empty(); };
    auto const has = [&](std::string_view part) { return !part.empty() && lowered.find(part) != std::string_view::npos; };
    if (std::any_of(row.prefixes.begin(), row.prefixes.end(), given))
        return std::any_of(row.prefixes.begin(), row.prefixes.end(),
            [&](std::string_view prefix) { return !prefix.empty() && reason.starts_with(prefix); });
    return std::all_of(row.all.begin(), row.all.end(), [&](std::string_view part) { return part.empty() || has(part); })
        && (std::none_of(row.any.begin(), row.any.end(), given) || std::any_of(row.any.begin(), row.any.end(), has));
}

}

std::string post_process_failure_detail(std::string_view reason)
{
    auto const lowered = utils::ascii_lower(reason);
    for (auto const& row : kFailureDetails) {
        if (matches(row, reason, lowered))
            return row.after_reason ? std::string(reason) + std::string(row.detail) : std::string(row.detail);
    }
    return llm_client::cut_to_characters(reason, 160);
}

void write_latency_line(DictationApp const& app, cleanup::LatencyLogEntry const& entry)
{
    if (!app.read_settings().korvid.latency_log || !app.data_folder)
        return;
    try {
        auto const line = cleanup::to_json(entry).dump() + "\n";
        utils::create_private_file(*app.data_folder / kLatencyLogFile);
        std::ofstream file(*app.data_folder / kLatencyLogFile, std::ios::binary | std::ios::app);
        file << line;
    } catch (...) {
        // The log is a convenience: the dictation goes on without its line.
    }
}

void finish_transcription_action(PasteHandOver hand_over)
{
    auto& app = *hand_over.app;
    if (app.recording->cancel_generation() != hand_over.operation_generation) {
        log::debug(kLogTarget, "Transcription operation cancelled before paste");
        hide_recording_overlay(app);
        set_tray_state(app, TrayState::Idle);
        return;
    }
    bool const has_output = app.output.windows && app.output.settings;
    // No injected key before the user's hands are off the shortcut (the key input marks its own
    // keys for the key hook). A modifier still down after the bound is let go for the output
    // and put back after it.
    auto const keys_up = shortcut::wait_for_shortcut_release();
    if (has_output)
        focus::return_to_start_window(app.output);
    auto const pasted = has_output ? clipboard::paste_text(hand_over.text, app.output, keys_up.held_keysyms)
                                   : Result<clipboard::PasteOutcome>(Error("no text output"));
    if (has_output)
        focus::return_after_paste(app.output);

    auto const current = [&] { return DICTATION_COUNTER.load() == hand_over.dictation_number; };
    auto outcome = TranscriptionOutcome::Typed;
    std::optional<Notice> notice;
    // A text that did not land stays where the user can take it: in the history when it is
    // there as it was meant, else on the clipboard.
    auto const failed_notice = [&](clipboard::FailedDelivery failed) {
        failed.in_history = hand_over.text_in_history;
        if (!failed.on_clipboard && !hand_over.text_in_history && app.output.clipboard)
            failed.on_clipboard = static_cast<bool>(clipboard::leave_on_clipboard(app.output, hand_over.text));
        return Notice { NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Dictation,
            clipboard::failed_delivery_detail(failed) };
    };
    if (!pasted) {
        log::error(kLogTarget, "Failed to paste transcription: {}", pasted.error().message());
        outcome = TranscriptionOutcome::Failed;
        clipboard::FailedDelivery failed;
        failed.reason = pasted.error().kind<clipboard::PasteFailure>();
        failed.error = pasted.error().message();
        notice = failed_notice(failed);
    } else if (pasted->elevated) {
        outcome = TranscriptionOutcome::Failed;
        notice = Notice { NoticeCode::PasteBlockedElevated, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt };
    } else if (!pasted->confirmed) {
        // The chord went out but the target never took the text; it is left on the clipboard,
        // so the user can paste it by hand.
        if (pasted->held_back)
            log::warn(kLogTarget, "Paste not confirmed: the application held the text back");
        else
            log::warn(kLogTarget, "Paste not confirmed: the application never read the text");
        outcome = TranscriptionOutcome::Failed;
        clipboard::FailedDelivery failed;
        failed.not_read = !pasted->held_back;
        failed.held_back = pasted->held_back;
        failed.on_clipboard = pasted->left_on_clipboard;
        notice = failed_notice(failed);
    } else {
        log::debug(kLogTarget, "Text pasted successfully in {}", coordinator::duration_text(Clock::now() - hand_over.handed_over_at));
        if (hand_over.latency) {
            hand_over.latency->einfuegen_ms = ms_since(hand_over.handed_over_at);
            hand_over.latency->gesamt_ms = ms_since(hand_over.stopped_at);
            write_latency_line(app, *hand_over.latency);
        }
        // A successful dictation withdraws what an earlier one left, never its own notice.
        if (current() && app.notices && !hand_over.own_notice)
            app.notices->clear(NoticeSource::Dictation, notices::NoticeCodeFilter::any());
        if (hand_over.llm_failed) {
            std::optional<std::string> detail;
            if (hand_over.latency && hand_over.latency->llm_grund)
                detail = post_process_failure_detail(*hand_over.latency->llm_grund);
            notice = Notice { NoticeCode::PostProcessFailed, NoticeLevel::Warning, NoticeSource::Dictation, detail };
        }
    }
    if (hand_over.own_notice && (!notice || notice->level == NoticeLevel::Warning)) {
        // What the dictation said of its recording or entry outweighs a clean-up that did not
        // work out; it is shown again, as the overlay has moved on since. A newer dictation's
        // notice is left alone.
        notice = current() ? hand_over.own_notice : std::nullopt;
    }
    if (notice) {
        if (current())
            raise_notice(app, *notice);
        else
            raise_notice_without_overlay(app, *notice);
    } else if (current()) {
        hide_recording_overlay(app);
    }
    if (current())
        set_tray_state(app, TrayState::Idle);
    emit_transcription_complete(app, outcome, hand_over.sample_count, hand_over.stopped_at);
}

}
